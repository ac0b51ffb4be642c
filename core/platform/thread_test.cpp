#include "core/platform/thread.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace kavo::platform {
namespace {

int ThreadNice() {
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

// Only the thread that asks runs lower: the process's other threads (those
// that serve requests) keep their priority.
TEST(ThreadPriority, LowersOnlyTheCallingThread) {
  const int before = ThreadNice();
  int lowered = 0;
  int sibling = 0;
  std::thread background([&] {
    ASSERT_FALSE(LowerThreadPriority());
    lowered = ThreadNice();
  });
  background.join();
  std::thread other([&] { sibling = ThreadNice(); });
  other.join();
  EXPECT_EQ(lowered, std::min(before + 10, 19));
  EXPECT_EQ(ThreadNice(), before);
  EXPECT_EQ(sibling, before);
}

}  // namespace
}  // namespace kavo::platform
