/*
 * Turns JSON text into a Json value with a bound on nesting, reads typed members out of objects,
 * and writes values back as compact text. Both parse entry points share Parse, which passes the
 * parser's events through a depth counter into the library's DOM builder and hands out the value
 * only on success. The typed readers find a member with FindMember, check its type and assign the
 * output last, so a failed read changes nothing.
 */
#include "core/base/json.h"

#include <cmath>
#include <limits>

#include "core/base/text.h"

namespace kavo {

namespace {

// Builds the value through the library's own DOM builder while counting the
// open arrays and objects; a level past the limit ends the parse before it
// is built, so no value deeper than the limit ever exists.
class DepthLimitedBuilder {
 public:
  using Builder = nlohmann::detail::json_sax_dom_parser<Json>;

  // The `false` turns off the builder's exceptions: a syntax error then ends the parse with a
  // false result and its text stays in error_. `root` must outlive this object, as builder_ writes
  // into it by reference.
  DepthLimitedBuilder(Json* root, int max_depth) : builder_(*root, false), max_depth_(max_depth) {}

  bool null() { return builder_.null(); }
  bool boolean(bool v) { return builder_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return builder_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return builder_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return builder_.number_float(v, s); }
  bool string(Json::string_t& v) { return builder_.string(v); }
  bool binary(Json::binary_t& v) { return builder_.binary(v); }
  bool key(Json::string_t& v) { return builder_.key(v); }
  bool start_object(std::size_t n) { return Open() && builder_.start_object(n); }
  bool end_object() { return Close() && builder_.end_object(); }
  bool start_array(std::size_t n) { return Open() && builder_.start_array(n); }
  bool end_array() { return Close() && builder_.end_array(); }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return builder_.parse_error(position, token, e);
  }

  const std::string& Error() const { return error_; }

 private:
  // Counts the level before comparing: with a limit of 3 the third open array gives 3 <= 3 and
  // passes, the fourth gives 4 and fails. The parser sends no parse_error when a handler returns
  // false, so the message has to be set here.
  bool Open() {
    if (++depth_ <= max_depth_) return true;
    error_ = Sprintf("json: nesting deeper than %d levels", max_depth_);
    return false;
  }
  // Gives the level back, so depth_ follows the current nesting and siblings do not add up:
  // [[1],[2]] peaks at 2.
  bool Close() {
    --depth_;
    return true;
  }

  Builder builder_;
  int max_depth_;
  int depth_ = 0;
  std::string error_;
};

Result<Json> Parse(std::string_view text, int max_depth, bool whole_text) {
  Json root;
  DepthLimitedBuilder builder(&root, max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                         whole_text);
  } catch (const std::exception& e) {
    return Err::New(e.what());
  }
  if (!ok) return Err::New(builder.Error().empty() ? std::string("json: parse failed") : builder.Error());
  return root;
}

}  // namespace

Result<Json> ParseJson(std::string_view text, int max_depth) { return Parse(text, max_depth, true); }

Result<Json> ParseJsonPrefix(std::string_view text, int max_depth) { return Parse(text, max_depth, false); }

std::string Dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string DumpHTMLSafe(const Json& v) {
  // '<', '>', '&' and the two line separators can only occur inside strings
  // of the compact text, so replacing them byte-wise keeps it valid.
  const std::string s = Dump(v);
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 is E2 80 A8 in UTF-8 and U+2029 is E2 80 A9, so the third byte picks the escape.
      // Two bytes are then skipped here and the loop's ++i passes the other one.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The result points into `obj` and is good only while that object lives unchanged. In
// {"Name":1,"name":2} the key "name" gives 2, while "NAME" has no exact match and gives the first
// candidate, 1.
const Json* FindMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    if (EqualFold(m.key(), key)) return &*m;
  }
  return nullptr;
}

bool IsEmptyValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() == 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() == 0;
    // -0.0 compares equal to 0 and so counts as empty; NaN does not.
    case Json::value_t::number_float: return v.get<double>() == 0;
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    default: return false;
  }
}

namespace {

// `key` is the caller's spelling, which may differ in case from the member's. Its length is passed
// along because a string_view need not end in a null byte.
Err TypeError(std::string_view key, const char* want, const Json& got) {
  return Errorf("json: cannot unmarshal %s into field %.*s of type %s", got.type_name(),
                static_cast<int>(key.size()), key.data(), want);
}

}  // namespace

Err ReadString(const Json& obj, std::string_view key, std::string* out) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return Err();
  if (!m->is_string()) return TypeError(key, "string", *m);
  *out = m->get<std::string>();
  return Err();
}

Err ReadBool(const Json& obj, std::string_view key, bool* out) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return Err();
  if (!m->is_boolean()) return TypeError(key, "bool", *m);
  *out = m->get<bool>();
  return Err();
}

namespace {

// The member as a whole number within [lo, hi]; false for anything else
// (fractions, numbers out of range, other types). Doubles are range-checked
// before any conversion: casting one outside the target's range is undefined.
bool WholeNumber(const Json& m, int64_t lo, int64_t hi, int64_t* out) {
  int64_t v = 0;
  // Must come before is_number_integer, which is true for unsigned values too:
  // 18446744073709551615 read there as int64_t would turn into -1.
  if (m.is_number_unsigned()) {
    const uint64_t u = m.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    v = static_cast<int64_t>(u);
  } else if (m.is_number_integer()) {
    v = m.get<int64_t>();
  } else if (m.is_number_float()) {
    const double d = m.get<double>();
    // -2^63 is exact as a double; 2^63 is the first value past the range.
    constexpr double kTwo63 = 9223372036854775808.0;
    // The range test is negated as a whole so that NaN, which fails both comparisons, is refused
    // too. 3.0 passes as 3; 2.5 fails the trunc test.
    if (!(d >= -kTwo63 && d < kTwo63) || std::trunc(d) != d) return false;
    v = static_cast<int64_t>(d);
  } else {
    return false;
  }
  // Guards the narrowing in the int overload: 4294967297 is above 2147483647 and is refused, where
  // a bare cast to 32 bits would give 1.
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

Err ReadInt(const Json& obj, std::string_view key, int64_t* out) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return Err();
  if (!WholeNumber(*m, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), out)) {
    return TypeError(key, "int", *m);
  }
  return Err();
}

Err ReadInt(const Json& obj, std::string_view key, int* out) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return Err();
  int64_t v = 0;
  if (!WholeNumber(*m, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &v)) {
    return TypeError(key, "int", *m);
  }
  *out = static_cast<int>(v);
  return Err();
}

Err ReadDouble(const Json& obj, std::string_view key, double* out) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return Err();
  // Integers are accepted as well, but beyond 2^53 they may round: 9007199254740993 becomes
  // 9007199254740992.
  if (!m->is_number()) return TypeError(key, "float64", *m);
  *out = m->get<double>();
  return Err();
}

Err ReadStringList(const Json& obj, std::string_view key, std::vector<std::string>* out) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return Err();
  if (!m->is_array()) return TypeError(key, "[]string", *m);
  // Collected aside so that a bad item halfway, as in ["a",1], leaves `out` untouched. On success
  // the old contents are replaced, not added to.
  std::vector<std::string> v;
  for (const auto& item : *m) {
    if (!item.is_string()) return TypeError(key, "string", item);
    v.push_back(item.get<std::string>());
  }
  *out = std::move(v);
  return Err();
}

Json StringArray(const std::vector<std::string>& v) {
  // A default Json is null and would stay null for an empty `v`, so the array type is set up
  // front.
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace kavo
