#include "core/facade/httpapi/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kavo::httpapi {
namespace {

bool Eventually(const std::function<bool()>& cond) {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Blocked tasks (like open event streams) must not keep others waiting: the
// pool grows past its resident workers, then shrinks back when idle.
TEST(ElasticPoolTest, GrowsForBlockedTasksAndRetiresIdleWorkers) {
  PoolOptions opts;
  opts.min_workers = 2;
  opts.max_workers = 64;
  opts.idle_retire = std::chrono::milliseconds(50);
  ElasticPool pool(opts, Logger());

  Signal release;
  std::atomic<int> started{0};
  for (int i = 0; i < 20; ++i) {
    pool.Enqueue([&] {
      ++started;
      release.Wait();
    });
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == 20; }));
  Signal quick;
  pool.Enqueue([&] { quick.Fire(); });
  EXPECT_TRUE(quick.WaitFor(std::chrono::seconds(20)));
  EXPECT_GE(pool.Workers(), 21);

  release.Fire();
  EXPECT_TRUE(Eventually([&] { return pool.Workers() == opts.min_workers; }));
  pool.Shutdown();
  EXPECT_EQ(pool.Workers(), 0);
}

// A burst of short tasks (a thousand clients connecting at once) is served
// by a few workers: a thread per task would cost each its stack and heap.
TEST(ElasticPoolTest, BurstOfShortTasksStartsFewWorkers) {
  PoolOptions opts;
  opts.min_workers = 1;
  opts.max_workers = 1024;
  ElasticPool pool(opts, Logger());
  std::atomic<int> done{0};
  for (int i = 0; i < 1000; ++i) {
    pool.Enqueue([&] { ++done; });
  }
  ASSERT_TRUE(Eventually([&] { return done.load() == 1000; }));
  // Typically 2; a thread per waiting task gave 44-186 on the same machine.
  EXPECT_LT(pool.Workers(), 32);
}

TEST(ElasticPoolTest, CapQueuesAndShutdownRunsEverything) {
  PoolOptions opts;
  opts.min_workers = 1;
  opts.max_workers = 2;
  ElasticPool pool(opts, Logger());
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    pool.Enqueue([&] { ++done; });
  }
  EXPECT_LE(pool.Workers(), 2);
  pool.Shutdown();
  EXPECT_EQ(done.load(), 50);
  pool.Enqueue([&] { ++done; });  // after shutdown: runs on the caller
  EXPECT_EQ(done.load(), 51);
}

TEST(ElasticPoolTest, FaultInTaskKeepsWorkerAlive) {
  std::vector<std::string> lines;
  std::mutex mu;
  Logger log = Logger::ToSink(
      [&](std::string_view l) {
        std::lock_guard<std::mutex> g(mu);
        lines.emplace_back(l);
      },
      LogLevel::kInfo);
  PoolOptions opts;
  opts.min_workers = 1;
  opts.max_workers = 1;
  ElasticPool pool(opts, log);
  pool.Enqueue([] { throw std::runtime_error("boom"); });
  Signal ran;
  pool.Enqueue([&] { ran.Fire(); });
  EXPECT_TRUE(ran.WaitFor(std::chrono::seconds(20)));
  pool.Shutdown();
  std::lock_guard<std::mutex> g(mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("panic in http worker"), std::string::npos);
}

}  // namespace
}  // namespace kavo::httpapi
