#include "core/brain/sign.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/brain/http.h"

namespace kavo::brain {
namespace {

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), kEmptySha256);
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;  // the incremental form agrees with the one-shot form
  h.Update("a");
  h.Update("");
  h.Update("bc");
  EXPECT_EQ(h.FinishHex(), Sha256Hex("abc"));
}

TEST(HmacTest, Rfc4231Vectors) {
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block size is hashed first.
  EXPECT_EQ(HmacSha256Hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty secret still signs (the key is zero bytes, not absent).
  EXPECT_EQ(HmacSha256Hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(CanonicalTextTest, LayoutAndBodyDigest) {
  EXPECT_EQ(CanonicalText("post", "/v1/x", 1700000000123, "00ff", "{}"),
            "POST\n/v1/x\n1700000000123\n00ff\n" + Sha256Hex("{}"));
  EXPECT_EQ(CanonicalText("GET", "/v1/plugins", 5, "n", ""), "GET\n/v1/plugins\n5\nn\n" + std::string(kEmptySha256));
  EXPECT_EQ(ComputeSignature("k", "get", "/v1/a", 1, "n", ""),
            HmacSha256Hex("k", CanonicalText("GET", "/v1/a", 1, "n", "")));
}

TEST(NonceTest, TwentyFourLowerHexAndFresh) {
  auto a = NewNonce();
  auto b = NewNonce();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 24u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(HTTPDateTest, Forms) {
  using std::chrono::system_clock;
  const auto want = system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sun Nov  6 08:49:37 1994", true},
      {"", false},
      {"garbage", false},
      {"Sun, 06 Nov 1994 08:49:37 UTC", false},
      {"Sun, 6 Nov 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", false},
      {"Sun, 06 Foo 1994 08:49:37 GMT", false},
      {"Sun, 31 Feb 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 25:49:37 GMT", false},
      {"Sun Nov 06 08:49:37 1994x", false},
  };
  for (const auto& c : cases) {
    auto got = ParseHTTPDate(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok && got) {
      EXPECT_EQ(*got, want) << c.text;
    }
  }
  // Two-digit years of the RFC 850 form: 69 and later are the 1900s.
  EXPECT_EQ(ParseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT"), system_clock::from_time_t(0));
  EXPECT_EQ(ParseHTTPDate("Saturday, 01-Jan-00 00:00:00 GMT"), system_clock::from_time_t(946684800));
  EXPECT_EQ(ParseHTTPDate("Tue Dec 15 06:18:31 2026"), ParseHTTPDate("Tue, 15 Dec 2026 06:18:31 GMT"));
}

}  // namespace
}  // namespace kavo::brain
