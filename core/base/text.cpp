/*
 * Converts between raw bytes and their readable or transport forms, keeping no state between
 * calls. DecodeRune carries the Unicode side: counting, validity, quoting, blank tests and word
 * splitting all step through the input by the length it reports, so a bad byte that counts as one
 * step keeps those loops moving. Float formatting first reduces the value to a digit string and a
 * decimal exponent, then lays that out plainly or in exponent form. The hex and base64 decoders
 * give nullopt for input they reject instead of a partial result.
 */
#include "core/base/text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kavo {

// The caller must keep i below s.size(), since the lead byte is read before any bounds check. *len
// starts at 1, so each failure return below moves the caller on by one byte.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  const auto ByteAt = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = ByteAt(i);
  *len = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t r;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    // Continuation bytes in lead position, C0 and C1 (which could start only overlong ASCII) and
    // F5 upwards end here.
    return 0xFFFD;
  }
  // A truncated tail fails at its lead byte: in E1 BA, E1 needs three bytes and has two, then BA
  // fails as a lead, which makes two steps.
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    if ((ByteAt(i + k) & 0xC0) != 0x80) return 0xFFFD;
    // Each continuation byte adds six bits: E1 BA BF goes 1, 0x7A, 0x1EBF.
    r = (r << 6) | (ByteAt(i + k) & 0x3F);
  }
  // min catches overlong forms: E0 80 80 passes the byte checks but yields 0, below 0x800. ED A0
  // 80 yields the surrogate D800 and is refused too.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  *len = n;
  return r;
}

size_t Utf8Count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    DecodeRune(s, i, &len);
    i += len;
    ++count;
  }
  return count;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    // A U+FFFD really present in the text takes three bytes, so the length tells it apart from a
    // decoding failure.
    if (r == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

// r is not checked here; Quote passes values that DecodeRune has already accepted.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// Approximates Go's unicode.IsPrint: graphic characters and the ASCII
// space; the other spaces, controls, format characters, surrogates and
// non-characters are escaped.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  switch (r) {
    case 0xA0: case 0xAD: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000: case 0xFEFF: case 0xFFFE: case 0xFFFF:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and marks
  if (r >= 0x202A && r <= 0x202E) return false;  // bidi embedding
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void AppendHexEscape(std::string& out, char prefix, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    // Escapes the source byte itself, since the decoded U+FFFD no longer tells which byte it was.
    // A genuine U+FFFD has length 3 and is kept as printable.
    if (r == 0xFFFD && len == 1) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += len;
    // Comes before the printable test because the quote and the backslash are printable and would
    // pass unescaped. `continue` here moves on to the next code point.
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      AppendHexEscape(out, 'x', r, 2);
    } else if (r < 0x10000) {
      AppendHexEscape(out, 'u', r, 4);
    } else {
      AppendHexEscape(out, 'U', r, 8);
    }
  }
  out += '"';
  return out;
}

namespace {

// Shortest round-trip digits and decimal exponent: v = 0.d1d2... × 10^dp.
struct Digits {
  bool neg = false;
  std::string d;  // significant digits, no leading zeros
  int dp = 0;     // position of the decimal point relative to the digits
};

// v must be finite: the parsing relies on the 'e' that scientific form has for finite values, and
// both callers handle NaN and infinities first. -3.25 arrives as "-3.25e+00" and becomes neg,
// "325", dp 1.
Digits ShortestDigits(double v) {
  Digits out;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  if (!s.empty() && s[0] == '-') {
    out.neg = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant) {
    if (c != '.') out.d += c;
  }
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  // Scientific form puts the point after the first digit, Digits puts it before, hence one more.
  out.dp = exp + 1;
  // Zero gets dp 0 so that FormatFixed takes its first branch and prints a bare "0".
  if (out.d == "0") out.dp = 0;
  return out;
}

// Places the point in one of three ways. 1e-05 has "1" and dp -4: four zeros go between the point
// and the digit, giving 0.00001. 1e21 has "1" and dp 22: 21 zeros follow. 3.25 has "325" and dp 1:
// the point falls inside the digits.
std::string FormatFixed(const Digits& g) {
  std::string out = g.neg ? "-" : "";
  if (g.dp <= 0) {
    out += "0";
    if (g.d != "0") {
      out += '.';
      out.append(static_cast<size_t>(-g.dp), '0');
      out += g.d;
    }
    return out;
  }
  const size_t dp = static_cast<size_t>(g.dp);
  if (g.d.size() <= dp) {
    out += g.d;
    out.append(dp - g.d.size(), '0');
    return out;
  }
  out += g.d.substr(0, dp);
  out += '.';
  out += g.d.substr(dp);
  return out;
}

}  // namespace

std::string FormatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  Digits g = ShortestDigits(v);
  int eprec = 6;
  const int nd = static_cast<int>(g.d.size());
  if (eprec > nd && nd >= g.dp) eprec = nd;
  const int exp = g.dp - 1;
  // Plain form covers exponents from -4 to 5: 0.0001 has exp -4 and stays plain, 1e-05 does not;
  // 100000 has exp 5 and stays plain, 1000000 becomes 1e+06.
  if (g.d == "0" || !(exp < -4 || exp >= eprec)) return FormatFixed(g);
  std::string out = g.neg ? "-" : "";
  out += g.d[0];
  if (g.d.size() > 1) {
    out += '.';
    out += g.d.substr(1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int ax = exp < 0 ? -exp : exp;
  // The exponent has at least two digits, so 6 is written as 06 while 21 stays as it is.
  if (ax < 10) out += '0';
  out += std::to_string(ax);
  return out;
}

std::string FormatFloatPlain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return FormatFixed(ShortestDigits(v));
}

// Works on bytes, which is sound for UTF-8 because bytes of multi-byte characters are 0x80 or
// above and match none of these. A no-break space therefore stays.
std::string TrimSpace(std::string_view s) {
  auto IsSpace = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && IsSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    // An invalid byte decodes to U+FFFD, which is not a space, so it makes the text non-blank.
    if (!IsSpaceRune(DecodeRune(s, i, &len))) return false;
    i += len;
  }
  return true;
}

std::vector<std::string> SplitWords(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(s, i, &len);
    if (IsSpaceRune(r)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      cur.clear();
    } else {
      // Copies the source bytes instead of re-encoding r, so an invalid byte survives unchanged in
      // its word.
      cur.append(s.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Folds ASCII letters only, which keeps lengths equal and lets the size test reject first;
// accented letters must match byte for byte.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first, as the unsigned subtraction would wrap for a suffix longer than
  // s.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The result has at least one element: empty input gives one empty string, and adjacent or
// trailing separators give empty pieces. An empty separator returns the text whole, since a search
// for it would match without advancing.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The search resumes after the match in s, so inserted text is not scanned again: replacing "aa"
// with "b" in "aaa" gives "ba".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

namespace {

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string PercentEncode(std::string_view s, bool path_segment) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // strchr also finds the terminating zero of its list, so without the c != 0 test a NUL byte
    // would pass unescaped.
    if (Unreserved(c) || (path_segment && std::strchr("$&+,:;=@", c) != nullptr && c != 0)) {
      out.push_back(static_cast<char>(c));
    } else if (!path_segment && c == ' ') {
      // A literal plus in a query becomes %2B below, which keeps it distinct from an encoded
      // space.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return PercentEncode(s, true); }
std::string QueryEscape(std::string_view s) { return PercentEncode(s, false); }

std::string HexEncode(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto DigitValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = DigitValue(hex[i]), lo = DigitValue(hex[i + 1]);
    // One bad digit rejects the whole input, and the bytes gathered so far are dropped.
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

namespace {
// The index of a character is its six-bit value. Decoding searches this same table with strchr,
// which needs the terminating zero.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for each group of three bytes, a partial group included.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto ByteAt = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = ByteAt(i) << 16 | ByteAt(i + 1) << 8 | ByteAt(i + 2);
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += kB64[v & 63];
  }
  // Leftover bytes sit at the top of the 24-bit group with zero bits below. For "kavo" the last
  // byte 6F gives the values 27 and 48, so the text ends in "bw==".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = ByteAt(i) << 16;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = ByteAt(i) << 16 | ByteAt(i + 1) << 8;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto DigitValue = [](char c) -> int {
    const char* p = std::strchr(kB64, c);
    // strchr would find the table's terminator for a NUL and return index 64, hence the separate
    // test.
    return (c == '\0' || p == nullptr) ? -1 : static_cast<int>(p - kB64);
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group; an '=' elsewhere reaches DigitValue
    // and rejects the input.
    if (last && text[i + 3] == '=') pad = (text[i + 2] == '=') ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k < 4 - pad) {
        d = DigitValue(text[i + k]);
        if (d < 0) return std::nullopt;
      }
      // Padded places shift in zeros so the real digits keep their positions; the group then
      // yields 3 - pad bytes.
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16 & 0xFF);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace kavo
