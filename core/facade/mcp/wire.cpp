/*
 * Reads JSON-RPC requests and writes the lines that answer them. ParseRequest first lets the
 * parser accept or refuse the whole text, then goes back to the raw text for id and params, so
 * those two keep the exact characters the client sent. The raw scanners do not validate: on
 * malformed input they stop and return what they have. ResponseLine and NotificationLine put raw
 * pieces into their output unescaped.
 */
#include "core/facade/mcp/wire.h"

#include <cstring>

#include "core/base/text.h"

namespace kavo::mcp {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// REQUIRES: s[i] is the opening quote. Returns the index after the closing one.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // Steps over the escaped character, so \" does not end the string.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The index after the value that starts at s[i]. Nesting is counted, not
// recursed into, so any depth is safe.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one counter and are not matched by kind. The first character is an
    // opening one, so depth is at least 1 before any decrement. Strings are skipped whole, so in
    // {"a":"}"} the inner brace is not counted.
    size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && std::strchr(",}] \t\r\n", s[i]) == nullptr) ++i;
  return i;
}

// The text of a quoted key; escapes are decoded.
std::string DecodeKey(std::string_view quoted) {
  std::string_view inner = quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  // A key with escapes goes through the parser with its quotes on; if that fails, the undecoded
  // text is used.
  auto j = ParseJson(quoted);
  return j.ok() && j->is_string() ? j->get<std::string>() : std::string(inner);
}

}  // namespace

Result<Json> ParseProtocolJson(std::string_view text) {
  // The one place where client text becomes a JSON value: the parser's own
  // nesting limit protects the encoders (which recurse) from deep input.
  return ParseJson(text);
}

// The values are views into s, so s must outlive them. Duplicate keys are kept in order, and a
// broken member ends the scan with the earlier ones returned.
std::vector<std::pair<std::string, std::string_view>> RawMembers(std::string_view s) {
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  ++i;
  for (;;) {
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return out;
    size_t key_end = SkipString(s, i);
    std::string key = DecodeKey(s.substr(i, key_end - i));
    i = SkipSpace(s, key_end);
    if (i >= s.size() || s[i] != ':') return out;
    i = SkipSpace(s, i + 1);
    size_t value_end = SkipValue(s, i);
    out.emplace_back(std::move(key), s.substr(i, value_end - i));
    i = SkipSpace(s, value_end);
    if (i >= s.size() || s[i] != ',') return out;
    ++i;
  }
}

std::vector<std::string_view> RawElements(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '[') return out;
  ++i;
  for (;;) {
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] == ']') return out;
    size_t end = SkipValue(s, i);
    out.push_back(s.substr(i, end - i));
    i = SkipSpace(s, end);
    if (i >= s.size() || s[i] != ',') return out;
    ++i;
  }
}

// An exact name beats one that differs only in case. Among exact matches the last wins, among the
// others the first: for id, {"ID":1,"id":2,"id":3} gives 3 and {"ID":1,"Id":2} gives 1.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  std::optional<std::string_view> exact;
  std::optional<std::string_view> folded;
  for (const auto& [name, raw] : RawMembers(text)) {
    if (name == key) {
      exact = raw;
    } else if (!folded && EqualFold(name, key)) {
      folded = raw;
    }
  }
  return exact ? exact : folded;
}

Result<Request> ParseRequest(std::string_view text) {
  auto parsed = ParseProtocolJson(text);
  if (!parsed.ok()) return parsed.err();
  const Json& j = *parsed;
  Request req;
  // A JSON null is not an error here; it gives a Request with its default values.
  if (j.is_null()) return req;
  if (!j.is_object()) return Errorf("cannot read a %s as a request", j.type_name());
  std::string version;  // its type is checked, its value is not
  if (Err e = ReadString(j, "jsonrpc", &version)) return e;
  if (Err e = ReadString(j, "method", &req.method)) return e;
  if (auto id = RawMember(text, "id")) req.id = *id;
  if (auto params = RawMember(text, "params")) req.params = *params;
  return req;
}

Answer Fail(int code, std::string message, Json data) {
  Answer a;
  a.error = RpcError{code, std::move(message), std::move(data)};
  return a;
}

// The id is inserted as it is, so it must be valid JSON text; an empty one becomes null. When
// error is set the result is ignored, and a null result is sent as an empty object.
std::string ResponseLine(std::string_view id, const Answer& answer) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line += id.empty() ? std::string_view("null") : id;
  if (answer.error) {
    line += R"(,"error":{"code":)";
    line += std::to_string(answer.error->code);
    line += R"(,"message":)";
    line += Dump(answer.error->message);
    if (!answer.error->data.is_null()) {
      line += R"(,"data":)";
      line += Dump(answer.error->data);
    }
    line += '}';
  } else {
    line += R"(,"result":)";
    line += answer.result.is_null() ? std::string("{}") : Dump(answer.result);
  }
  line += "}\n";
  return line;
}

std::string NotificationLine(std::string_view method, std::string_view params) {
  std::string line = R"({"jsonrpc":"2.0","method":)";
  line += Dump(std::string(method));
  // Empty params leave the member out; otherwise they must be finished JSON without line breaks,
  // since the newline marks the end of the message.
  if (!params.empty()) {
    line += R"(,"params":)";
    line += params;
  }
  line += "}\n";
  return line;
}

}  // namespace kavo::mcp
