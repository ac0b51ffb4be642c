#include "core/facade/httpapi/multipart.h"

#include <cstring>
#include <vector>

#include "core/base/text.h"

namespace kavo::httpapi::internal {

namespace {

// Position of `needle` in [hay, hay + n), or n.
size_t Find(const char* hay, size_t n, const std::string& needle) {
  const void* at = ::memmem(hay, n, needle.data(), needle.size());
  return at == nullptr ? n : static_cast<size_t>(static_cast<const char*>(at) - hay);
}

// A parameter value: the text between the quotes, or a bare token.
// Backslashes are kept as they are: browsers send Windows paths in file
// names unescaped and encode quotes as %22 instead.
std::string ParamValue(std::string_view raw) {
  std::string trimmed = TrimSpace(raw);
  std::string_view v = trimmed;
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  return std::string(v.substr(1, v.size() - 2));
}

// Splits at ';' outside quoted strings.
std::vector<std::string_view> SplitParams(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') {
      quoted = !quoted;
    } else if (s[i] == ';' && !quoted) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::string MultipartBoundary(std::string_view content_type) {
  auto params = SplitParams(content_type);
  for (size_t i = 1; i < params.size(); ++i) {
    std::string p = TrimSpace(params[i]);
    size_t eq = p.find('=');
    if (eq == std::string::npos) continue;
    if (!EqualFold(TrimSpace(p.substr(0, eq)), "boundary")) continue;
    std::string b = ParamValue(p.substr(eq + 1));
    return b.size() > 70 ? std::string() : b;
  }
  return "";
}

PartHeader ParseContentDisposition(std::string_view value) {
  PartHeader h;
  auto params = SplitParams(value);
  for (size_t i = 1; i < params.size(); ++i) {
    std::string p = TrimSpace(params[i]);
    size_t eq = p.find('=');
    if (eq == std::string::npos) continue;
    std::string key = TrimSpace(p.substr(0, eq));
    if (EqualFold(key, "name")) {
      h.name = ParamValue(p.substr(eq + 1));
    } else if (EqualFold(key, "filename")) {
      h.filename = ParamValue(p.substr(eq + 1));
    }
  }
  return h;
}

MultipartParser::MultipartParser(std::string_view boundary, PartFn on_part, DataFn on_data)
    : delim_("\r\n--" + std::string(boundary)), on_part_(std::move(on_part)), on_data_(std::move(on_data)) {
  // The first delimiter may open the body without a line break before it.
  carry_ = "\r\n";
}

bool MultipartParser::Fail(bool stopped) {
  stopped_ = stopped;
  state_ = State::kFailed;
  carry_.clear();
  return false;
}

bool MultipartParser::Emit(const char* data, size_t n) {
  if (n == 0 || state_ != State::kData) return true;  // the preamble is dropped
  if (!on_data_(data, n)) return Fail(true);
  return true;
}

bool MultipartParser::Feed(const char* data, size_t n) {
  const char* p = data;
  while (state_ != State::kFailed) {
    if (n == 0) return true;
    bool ok = true;
    switch (state_) {
      case State::kPreamble:
      case State::kData:
        ok = Data(&p, &n);
        break;
      case State::kBoundaryTail:
        ok = BoundaryTail(&p, &n);
        break;
      case State::kHeaders:
        ok = Headers(&p, &n);
        break;
      case State::kEpilogue:
        return true;  // ignored
      case State::kFailed:
        break;
    }
    if (!ok) return false;
  }
  return false;
}

// Looks for the delimiter; bytes before it are part data (or preamble).
// Without a match, all but the last delimiter-length - 1 bytes are handed
// out and those are held back in carry_.
bool MultipartParser::Data(const char** pp, size_t* nn) {
  const char* p = *pp;
  size_t n = *nn;
  const size_t d = delim_.size();
  if (!carry_.empty()) {
    const size_t old = carry_.size();
    const size_t k = std::min(n, d);
    carry_.append(p, k);
    size_t at = Find(carry_.data(), carry_.size(), delim_);
    if (at < carry_.size()) {
      if (!Emit(carry_.data(), at)) return false;
      const size_t used = at + d - old;  // input bytes up to the delimiter's end
      carry_.clear();
      *pp = p + used;
      *nn = n - used;
      state_ = State::kBoundaryTail;
      return true;
    }
    if (k < d) {
      // All the input is in carry_ and still undecided: keep its tail.
      const size_t keep = std::min(carry_.size(), d - 1);
      if (!Emit(carry_.data(), carry_.size() - keep)) return false;
      carry_.erase(0, carry_.size() - keep);
      *pp = p + n;
      *nn = 0;
      return true;
    }
    // A delimiter starting in the old carry would have ended in the d bytes
    // appended: the old bytes are data. The input is scanned below.
    if (!Emit(carry_.data(), old)) return false;
    carry_.clear();
  }
  size_t at = Find(p, n, delim_);
  if (at < n) {
    if (!Emit(p, at)) return false;
    *pp = p + at + d;
    *nn = n - at - d;
    state_ = State::kBoundaryTail;
    return true;
  }
  const size_t keep = std::min(n, d - 1);
  if (!Emit(p, n - keep)) return false;
  carry_.assign(p + n - keep, keep);
  *pp = p + n;
  *nn = 0;
  return true;
}

// After a delimiter: "--" closes the body; optional blanks then CRLF open
// the next part's headers.
bool MultipartParser::BoundaryTail(const char** pp, size_t* nn) {
  while (*nn > 0) {
    const char c = **pp;
    ++*pp;
    --*nn;
    if (carry_.empty()) {
      if (c == ' ' || c == '\t') continue;  // transport padding
      if (c == '-' || c == '\r') {
        carry_.push_back(c);
        continue;
      }
      return Fail(false);
    }
    if (carry_ == "-" && c == '-') {
      carry_.clear();
      state_ = State::kEpilogue;
      return true;
    }
    if (carry_ == "\r" && c == '\n') {
      carry_ = "\r\n";  // the header block search starts with this line break
      state_ = State::kHeaders;
      return true;
    }
    return Fail(false);
  }
  return true;
}

// Gathers the header block up to the empty line, then announces the part.
bool MultipartParser::Headers(const char** pp, size_t* nn) {
  const size_t old = carry_.size();
  const size_t take = std::min(*nn, kMaxHeaderBytes + 4 - std::min(old, kMaxHeaderBytes + 4));
  carry_.append(*pp, take);
  size_t end = carry_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (carry_.size() >= kMaxHeaderBytes + 4) return Fail(false);
    *pp += take;
    *nn -= take;
    return true;
  }
  const size_t used = end + 4 - old;
  *pp += used;
  *nn -= used;
  PartHeader part;
  // Lines after the leading line break, up to the empty line.
  std::string_view block(carry_.data() + 2, end >= 2 ? end - 2 : 0);
  for (const std::string& line : Split(block, "\r\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (EqualFold(TrimSpace(line.substr(0, colon)), "Content-Disposition")) {
      part = ParseContentDisposition(line.substr(colon + 1));
    }
  }
  carry_.clear();
  state_ = State::kData;
  if (!on_part_(part)) return Fail(true);
  return true;
}

}  // namespace kavo::httpapi::internal
