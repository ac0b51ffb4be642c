#include "core/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/mutex.h"

namespace kavo {
namespace {

TEST(TaskGroup, RunsEveryTaskAndWaits) {
  TaskGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) group.Go("count", [&] { ran.fetch_add(1); });
  group.Wait();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(group.Running(), 0);
}

TEST(TaskGroup, ThrowingBodyIsLoggedAsPanicAndDoesNotStopOthers) {
  Mutex mu;
  std::vector<std::string> lines;
  TaskGroup group(Logger::ToSink(
      [&](std::string_view line) {
        MutexLock l(&mu);
        lines.emplace_back(line);
      },
      LogLevel::kInfo));
  std::atomic<bool> other_ran{false};
  group.Go("reader", [] { throw std::runtime_error("boom"); });
  group.Go("writer", [] { throw 42; });
  group.Go("fine", [&] { other_ran = true; });
  group.Wait();
  EXPECT_TRUE(other_ran.load());
  MutexLock l(&mu);
  ASSERT_EQ(lines.size(), 2u);
  std::string all = lines[0] + lines[1];
  EXPECT_NE(all.find("msg=\"panic in reader\""), std::string::npos) << all;
  EXPECT_NE(all.find("boom"), std::string::npos) << all;
  EXPECT_NE(all.find("msg=\"panic in writer\""), std::string::npos) << all;
}

TEST(TaskGroup, WaitWithDeadlineLeavesAStragglerRunning) {
  TaskGroup group;
  Signal release;
  group.Go("held", [&] { release.Wait(); });
  EXPECT_FALSE(group.Wait(Clock::now() + std::chrono::milliseconds(30)));
  EXPECT_EQ(group.Running(), 1);
  release.Fire();
  EXPECT_TRUE(group.Wait(Clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(group.Running(), 0);
}

TEST(TaskGroup, TasksMayStartTasks) {
  TaskGroup group;
  std::atomic<int> ran{0};
  Signal inner_done;
  group.Go("outer", [&] {
    group.Go("inner", [&] {
      ran.fetch_add(1);
      inner_done.Fire();
    });
  });
  ASSERT_TRUE(inner_done.WaitFor(std::chrono::seconds(10)));
  group.Wait();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace kavo
