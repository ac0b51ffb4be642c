#include "core/jobs/ulid.h"

#include <gtest/gtest.h>

#include <set>

namespace kavo::jobs {
namespace {

TEST(ULID, FormAndAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewJobID();
    ASSERT_EQ(id.size(), 30u);
    ASSERT_EQ(id.substr(0, 4), "job_");
    for (char c : id.substr(4)) ASSERT_NE(std::string(kULIDAlphabet).find(c), std::string::npos) << id;
    // The first digit carries only 3 bits.
    ASSERT_LE(std::string(kULIDAlphabet).find(id[4]), 7u);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ULID, KnownEncodings) {
  std::array<uint8_t, 10> zero{};
  std::array<uint8_t, 10> ones;
  ones.fill(0xFF);
  EXPECT_EQ(EncodeULID(0, zero), "00000000000000000000000000");
  EXPECT_EQ(EncodeULID(0xFFFFFFFFFFFFULL, ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // Time 1 ms: the lowest time bit is bit 80 of the value -> digit 16 from the right.
  EXPECT_EQ(EncodeULID(1, zero), "00000000010000000000000000");
  // The last entropy byte lands in the last two digits.
  std::array<uint8_t, 10> last{};
  last[9] = 0x21;  // 0b00100001 -> digits ...01 (value 1) and 1 (value 1)
  EXPECT_EQ(EncodeULID(0, last), "00000000000000000000000011");
}

TEST(ULID, LaterTimesSortAfter) {
  auto AllOnes = [](size_t n) { return Result<std::string>(std::string(n, '\xFF')); };
  auto AllZeros = [](size_t n) { return Result<std::string>(std::string(n, '\0')); };
  // Random bits of the earlier ID are all ones, of the later all zeros: time wins.
  int64_t t = 1765780000123LL * 1000000;
  for (int64_t step : {int64_t{1000000}, int64_t{1000000000}, int64_t{86400} * 1000000000}) {
    EXPECT_LT(NewULID(t, AllOnes), NewULID(t + step, AllZeros)) << step;
  }
}

TEST(ULID, RandomFailureFallsBackToTime) {
  int64_t ns = 0x0102030405060708LL;
  auto Failing = [](size_t) { return Result<std::string>(Err::New("no entropy")); };
  std::array<uint8_t, 10> want{0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(NewULID(ns, Failing), EncodeULID(static_cast<uint64_t>(ns) / 1000000, want));
}

}  // namespace
}  // namespace kavo::jobs
