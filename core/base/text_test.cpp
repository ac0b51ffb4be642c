/*
 * Pins the exact output of the text helpers, mostly through tables of input and expected text run
 * in a loop. The cases sit on the edges where behaviour changes: broken UTF-8, the magnitudes
 * where floats switch to an exponent, embedded NUL bytes, and characters that look blank but are
 * not spaces. Tests share no state and may run in any order.
 */
#include "core/base/text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kavo {
namespace {

TEST(Text, Utf8CountAndValidity) {
  EXPECT_EQ(Utf8Count("Tiếng Việt"), 10u);
  // The literal is split because a hex escape takes every hex digit that follows, and 'a' is one.
  EXPECT_EQ(Utf8Count("\xFF\xFE" "a"), 3u);  // invalid bytes count one each
  EXPECT_EQ(Utf8Count("\xE1\xBA"), 2u);      // truncated sequence
  EXPECT_TRUE(ValidUtf8("ảnh 🎨"));
  EXPECT_FALSE(ValidUtf8("\xC0\x80"));  // overlong
  EXPECT_FALSE(ValidUtf8("\xED\xA0\x80"));  // surrogate
}

TEST(Text, QuoteMatchesGo) {
  // The entry with NUL passes an explicit length, as construction from a plain literal would stop
  // at the first zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\n", R"("a\"b\n")"},
      {"back\\slash\t", R"("back\\slash\t")"},
      {"Tiếng Việt", "\"Tiếng Việt\""},
      {std::string("\x00\x07\x1b\x7f", 4), R"("\x00\a\x1b\x7f")"},
      {"\xFF", R"("\xff")"},
      {"\u2028\u00a0\ufeff", R"("\u2028\u00a0\ufeff")"},
      {"", R"("")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

TEST(Text, FloatForms) {
  // 100000 and 1000000 lie on either side of the switch to an exponent, as do 0.0001 and 1e-05;
  // the plain column must show no exponent for the same values.
  const std::tuple<double, const char*, const char*> cases[] = {
      {1000000, "1e+06", "1000000"}, {0.5, "0.5", "0.5"},     {2, "2", "2"},
      {100000, "100000", "100000"},  {1e-05, "1e-05", "0.00001"}, {0.0001, "0.0001", "0.0001"},
      {-3.25, "-3.25", "-3.25"},     {1e21, "1e+21", "1000000000000000000000"}, {0, "0", "0"},
      {123456789, "1.23456789e+08", "123456789"}, {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& [v, g, plain] : cases) {
    EXPECT_EQ(FormatFloatG(v), g) << v;
    EXPECT_EQ(FormatFloatPlain(v), plain) << v;
  }
}

TEST(Text, PercentEncodingMatchesGo) {
  struct Case {
    std::string in, path, query;
  };
  // The third entry shows how the two escapers differ: the path form keeps its punctuation, the
  // query form encodes it.
  const std::vector<Case> cases = {
      {"kavo-echo", "kavo-echo", "kavo-echo"},
      {"a b/c?d#e", "a%20b%2Fc%3Fd%23e", "a+b%2Fc%3Fd%23e"},
      {"x=1&y+z@h:p;$,", "x=1&y+z@h:p;$,", "x%3D1%26y%2Bz%40h%3Ap%3B%24%2C"},
      {"~_.-", "~_.-", "~_.-"},
      {std::string("\0\xc3\xa1%", 4), "%00%C3%A1%25", "%00%C3%A1%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

TEST(Text, HexAndBase64RoundTripAndRejectGarbage) {
  const std::string bytes("\x00\xff\x10kavo", 7);
  EXPECT_EQ(HexEncode(bytes), "00ff106b61766f");
  EXPECT_EQ(*HexDecode("00FF106B61766F"), bytes);
  EXPECT_FALSE(HexDecode("0").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
  // Lengths 0 to 6 reach each remainder modulo three, so unpadded, one-pad and two-pad endings are
  // all covered, and so is empty input.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::string part = bytes.substr(0, n);
    EXPECT_EQ(*Base64Decode(Base64Encode(part)), part);
  }
  EXPECT_EQ(Base64Encode("kavo"), "a2F2bw==");
  // Seven characters fail the length test; the next case has a valid length but a character
  // outside the alphabet.
  EXPECT_FALSE(Base64Decode("a2F2bw=").has_value());
  EXPECT_FALSE(Base64Decode("a2F*bw==").has_value());
}

TEST(Text, SplitTrimAndFold) {
  EXPECT_EQ(Split(" a, ,b", ","), (std::vector<std::string>{" a", " ", "b"}));
  // Empty text still gives one empty piece, unlike SplitWords, which gives none.
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_TRUE(EqualFold("BaseURL", "baseurl"));
  EXPECT_FALSE(EqualFold("base", "bases"));
  EXPECT_EQ(ReplaceAll("a\\b\\c", "\\", "/"), "a/b/c");
}

// Unicode white space as manifests' required texts are judged by: the
// zero-width space and the byte-order mark look empty but are no space, and
// an invalid byte is a word of its own.
TEST(Text, UnicodeSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsSpaceRune(r)) << static_cast<uint32_t>(r);
  }
  // U+FFFD belongs here because invalid bytes decode to it, and they must count as content.
  for (char32_t r : {U'a', U'\0', U'\u200B', U'\uFEFF', U'\u00AD', U'\u2060', U'\uFFFD'}) {
    EXPECT_FALSE(IsSpaceRune(r)) << static_cast<uint32_t>(r);
  }

  const struct {
    std::string text;
    bool blank;
    std::vector<std::string> words;
  } cases[] = {
      {"", true, {}},
      {" \t\r\n", true, {}},
      {"\u00A0\u3000\u2028", true, {}},
      {"\u200B", false, {"\u200B"}},
      {"  ảnh  đẹp ", false, {"ảnh", "đẹp"}},
      {"a\u00A0b\u3000\u3000c", false, {"a", "b", "c"}},
      {"x\xFF y", false, {"x\xFF", "y"}},
  };
  for (const auto& c : cases) {
    // Quote makes invisible characters and bad bytes readable in a failure message.
    EXPECT_EQ(IsBlank(c.text), c.blank) << Quote(c.text);
    EXPECT_EQ(SplitWords(c.text), c.words) << Quote(c.text);
  }
}

}  // namespace
}  // namespace kavo
