// Text helpers: UTF-8, Go-compatible quoting and number forms, hex, base64,
// trimming and splitting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo {

// Number of code points; each byte of an invalid sequence counts as one.
size_t Utf8Count(std::string_view s);
bool ValidUtf8(std::string_view s);
// Decodes one code point at s[i]; returns it and sets *len (1 for invalid
// bytes, which decode as U+FFFD).
char32_t DecodeRune(std::string_view s, size_t i, size_t* len);
void AppendRune(std::string& out, char32_t r);

// Double-quoted with Go's escapes (strconv.Quote): quotes, backslashes and
// control characters escaped, printable Unicode kept as is.
std::string Quote(std::string_view s);

// Shortest text that reads back the same value, with an exponent for large
// or tiny magnitudes (Go's 'g' with precision -1): 1e+06, 0.5, 2, 1e-05.
std::string FormatFloatG(double v);
// Shortest plain decimal, never an exponent (Go's 'f' with precision -1).
std::string FormatFloatPlain(double v);

// Drops ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string TrimSpace(std::string_view s);
// Unicode white space: the ASCII set, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (not U+200B or U+FEFF).
bool IsSpaceRune(char32_t r);
// True when the text holds nothing but Unicode white space (or nothing).
bool IsBlank(std::string_view s);
// The text split at runs of Unicode white space, with no empty words.
std::vector<std::string> SplitWords(std::string_view s);
std::string ToLowerAscii(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Percent-encoding for URLs (Go's url.PathEscape and url.QueryEscape):
// letters, digits and "-_.~" stay; a path segment also keeps "$&+,:;=@";
// a query value turns a space into "+".
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

std::string HexEncode(std::string_view bytes);
std::optional<std::string> HexDecode(std::string_view hex);  // either case
std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding; nullopt for malformed input.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace kavo
