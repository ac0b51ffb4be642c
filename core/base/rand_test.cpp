#include "core/base/rand.h"

#include <gtest/gtest.h>

#include <set>

namespace kavo {
namespace {

// Lengths that are not a multiple of the source's word fill their tail too,
// and every call draws fresh bytes.
TEST(RandomBytes, LengthsAndFreshness) {
  for (size_t n : {0u, 1u, 3u, 4u, 5u, 10u, 32u, 33u}) {
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
      auto got = RandomBytes(n);
      ASSERT_TRUE(got.ok()) << got.err().Text();
      ASSERT_EQ(got->size(), n);
      seen.insert(*got);
    }
    // Four equal draws of 3 or more bytes would mean a stuck source (a chance
    // of 2^-72 at most); shorter ones may repeat by chance.
    if (n >= 3) {
      EXPECT_EQ(seen.size(), 4u) << n;
    }
  }
  // The last byte of an odd length is drawn, not left at zero.
  int zero_tails = 0;
  for (int i = 0; i < 64; ++i) zero_tails += RandomBytes(5)->back() == '\0';
  EXPECT_LT(zero_tails, 8);
}

}  // namespace
}  // namespace kavo
