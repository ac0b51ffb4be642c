#include "core/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/text.h"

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

// A thread whose body returned waits a while for the group's next body:
// the bodies that follow, on a reused thread or a new one, keep their own
// name in a panic record, count as running until they return, and a group
// destroyed with waiting threads ends them.
TEST(TaskGroup, LaterBodiesKeepTheirNameAndCountWhateverThreadRunsThem) {
  Mutex mu;
  std::string text;
  {
    TaskGroup group(Logger::ToSink(
        [&](std::string_view line) {
          MutexLock l(&mu);
          text.append(line);
        },
        LogLevel::kInfo));
    for (const char* name : {"first", "second", "third"}) {
      group.Go(name, [name] { throw std::runtime_error(std::string("fault of ") + name); });
      group.Wait();
      EXPECT_EQ(group.Running(), 0);
    }
    Signal release;
    group.Go("held", [release] { release.Wait(); });
    EXPECT_EQ(group.Running(), 1);
    EXPECT_FALSE(group.Wait(Clock::now() + std::chrono::milliseconds(1)));
    release.Fire();
    group.Wait();
    EXPECT_EQ(group.Running(), 0);
  }
  MutexLock l(&mu);
  for (const char* name : {"first", "second", "third"}) {
    bool found = false;
    for (const auto& line : Split(text, "\n")) {
      found |= line.find(std::string("msg=\"panic in ") + name + "\"") != std::string::npos &&
               line.find(std::string("fault of ") + name) != std::string::npos;
    }
    EXPECT_TRUE(found) << name << "\n" << text;
  }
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

// A task holding the last reference to its group's owner destroys the group
// on its own thread (a plugin process's reader, a job holding its service):
// the group waits for the other tasks and does not join the thread it runs on.
TEST(TaskGroup, ATaskMayReleaseTheLastOwnerOfItsGroup) {
  struct FireOnDestroy {
    Signal signal;
    ~FireOnDestroy() { signal.Fire(); }
  };
  struct Owner {
    FireOnDestroy gone;  // destroyed after the group
    TaskGroup group;
  };
  Signal release;
  Signal gone;
  std::atomic<bool> sibling_done{false};
  {
    auto owner = std::make_shared<Owner>();
    gone = owner->gone.signal;
    owner->group.Go("sibling", [release, &sibling_done] {
      release.Wait();
      sibling_done = true;
    });
    owner->group.Go("last owner", [owner, release] { release.Wait(); });
  }
  release.Fire();
  ASSERT_TRUE(gone.WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(sibling_done.load());
}

TEST(TaskGroup, WaitFromInsideATaskWaitsForTheOthersOnly) {
  TaskGroup group;
  Signal release;
  std::atomic<bool> other_done{false};
  std::atomic<bool> saw_other_done{false};
  Signal waited;
  group.Go("other", [release, &other_done] {
    release.Wait();
    other_done = true;
  });
  group.Go("waiter", [&group, &other_done, &saw_other_done, waited] {
    group.Wait();  // would never return if it waited for itself
    saw_other_done = other_done.load();
    waited.Fire();
  });
  release.Fire();
  ASSERT_TRUE(waited.WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(saw_other_done.load());
  group.Wait();
}

}  // namespace
}  // namespace kavo
