// Crash arithmetic: the restart back-off and the window's text.
#include <gtest/gtest.h>

#include "core/pluginmgr/pluginmgr.h"

namespace kavo::pluginmgr {
namespace {

TEST(CrashMathTest, BackoffDoublesUpToTheCap) {
  using std::chrono::seconds;
  std::vector<int64_t> got;
  for (int n = 1; n <= 7; ++n) {
    got.push_back(std::chrono::duration_cast<seconds>(BackoffDelay(n, seconds(1), seconds(30))).count());
  }
  // The sixth value would be 32 and is cut to 30.
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30}));
  // Starting from 20, one doubling gives 40, which overshoots the cap and comes back as 30.
  EXPECT_EQ(BackoffDelay(3, seconds(20), seconds(30)), seconds(30));
  // Smaller units are written even when they are zero.
  EXPECT_EQ(WindowText(seconds(600)), "10m0s");
  EXPECT_EQ(WindowText(seconds(90)), "1m30s");
  EXPECT_EQ(WindowText(seconds(3600)), "1h0m0s");
}

}  // namespace
}  // namespace kavo::pluginmgr
