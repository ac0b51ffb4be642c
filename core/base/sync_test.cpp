/*
 * Tests the waiting primitives with real threads and delays of a few milliseconds. Most cases are
 * built so that every thread interleaving gives the same result, with sleeps used mainly to let
 * another thread reach its blocking call first. Signals that nobody fires stand for "no give-up",
 * while fired signals and contexts test the early exits. Threads are joined before the locals they
 * capture go out of scope.
 */
#include "core/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/base/context.h"

namespace kavo {
namespace {

using std::chrono::milliseconds;

TEST(Signal, FireOnceWakesEveryWaiterAndRunsCallbacksOnce) {
  Signal s;
  std::atomic<int> woke{0}, calls{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) waiters.emplace_back([&] { s.Wait(); woke++; });
  // Registered before any firer starts, so it goes through the callback list and not the inline
  // path tested below.
  s.OnFire([&] { calls++; });
  std::atomic<int> firsts{0};
  std::vector<std::thread> firers;
  for (int i = 0; i < 4; ++i) firers.emplace_back([&] { firsts += s.Fire() ? 1 : 0; });
  for (auto& t : firers) t.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(firsts.load(), 1);
  // A waiter that starts after the fire returns at once, so the count is 8 however the threads
  // interleave.
  EXPECT_EQ(woke.load(), 8);
  EXPECT_EQ(calls.load(), 1);
  // A callback registered after the fire runs at once on the caller.
  bool ran = false;
  EXPECT_EQ(s.OnFire([&] { ran = true; }), 0u);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(s.WaitFor(milliseconds(0)));
}

TEST(Signal, RemovedCallbackNeverRunsAndRemoveWaitsForARunningOne) {
  Signal s;
  bool removed_ran = false;
  auto id = s.OnFire([&] { removed_ran = true; });
  s.Remove(id);

  std::atomic<bool> in_cb{false}, release{false}, finished{false};
  auto id2 = s.OnFire([&] {
    in_cb = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread firer([&] { s.Fire(); });
  while (!in_cb) std::this_thread::yield();
  // Fire has already taken the callback out of the map, so Remove finds nothing to erase and must
  // wait for the run to end.
  std::thread remover([&] {
    s.Remove(id2);
    // Remove returned: the callback must have completed.
    EXPECT_TRUE(finished.load());
  });
  // Gives the remover time to block inside Remove while the callback still spins.
  std::this_thread::sleep_for(milliseconds(20));
  release = true;
  remover.join();
  firer.join();
  EXPECT_FALSE(removed_ran);
}

TEST(Signal, CallbackMayRemoveItselfFromInsideFire) {
  Signal s;
  Signal::CallbackId id = 0;
  std::atomic<bool> ran{false};
  id = s.OnFire([&] {
    // Fire recorded this thread as the firing one, which is how Remove knows not to wait for
    // itself.
    s.Remove(id);  // must not deadlock
    ran = true;
  });
  s.Fire();
  EXPECT_TRUE(ran);
}

TEST(WaitAny, ReportsFirstFiredOrTimeout) {
  Signal a, b, c;
  EXPECT_EQ(WaitAny({a, b}, milliseconds(10)), -1);
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(10));
    b.Fire();
  });
  EXPECT_EQ(WaitAny({a, b, c}), 1);
  t.join();
  c.Fire();
  // b fired first, but c stands before it in this list, so the answer is index 1 and not 2.
  EXPECT_EQ(WaitAny({a, c, b}, milliseconds(0)), 1);  // list order among fired ones
}

TEST(Queue, BoundedFifoWithCloseAndDrainAfterClose) {
  Queue<int> q(2);
  Signal never;
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  // Blocks while 1 and 2 fill the queue, or finds room if the pop below came first; 3 ends up
  // behind 2 either way.
  std::thread producer([&] { EXPECT_TRUE(q.Push(3, never)); });
  EXPECT_EQ(*q.Pop(never), 1);
  // The push must be finished before Close, which would make a still waiting one fail.
  producer.join();
  q.Close();
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_FALSE(q.Push(4, never));
  EXPECT_EQ(*q.Pop(never), 2);
  EXPECT_EQ(*q.Pop(never), 3);
  EXPECT_FALSE(q.Pop(never).has_value());
}

TEST(Queue, PushAndPopGiveUpWhenTheContextEnds) {
  Queue<int> q(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread popper([&, c = ctx] { EXPECT_FALSE(q.Pop(c.Done()).has_value()); });
  std::this_thread::sleep_for(milliseconds(10));
  cancel();
  popper.join();

  ASSERT_TRUE(q.TryPush(1));
  auto [tctx, tcancel] = WithTimeout(Context::Background(), milliseconds(20));
  EXPECT_FALSE(q.Push(2, tctx.Done()));  // full until the deadline
  EXPECT_EQ(q.Size(), 1u);
  // The item is already there, so this returns without waiting; the next call finds the queue
  // empty and runs into its deadline.
  EXPECT_EQ(*q.PopUntil(Clock::now() + milliseconds(5), Signal()), 1);
  EXPECT_FALSE(q.PopUntil(Clock::now() + milliseconds(5), Signal()).has_value());
  tcancel();
}

TEST(Queue, DropOldestKeepsTheNewest) {
  Queue<int> q(3);
  int drops = 0;
  for (int i = 0; i < 10; ++i) {
    bool dropped = false;
    ASSERT_TRUE(q.PushDropOldest(i, &dropped));
    drops += dropped;
  }
  // 0, 1 and 2 fit; each of 3 to 9 evicts one item, which makes 7 drops and leaves the last three.
  EXPECT_EQ(drops, 7);
  auto all = q.Drain();
  EXPECT_EQ(std::vector<int>(all.begin(), all.end()), (std::vector<int>{7, 8, 9}));
}

// A reader that never blocks in Pop learns of every successful push and of
// the close, and of nothing that failed.
TEST(Queue, NotifyRunsAfterEveryPushAndClose) {
  Queue<int> q(2);
  int calls = 0;
  q.SetNotify([&] { ++calls; });
  Signal never;
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.Push(2, never));
  EXPECT_FALSE(q.TryPush(3));  // full: no notice
  EXPECT_TRUE(q.PushDropOldest(4));
  // The pushes of 1, 2 and 4 count; 4 evicts 1 but still gives a single notice.
  EXPECT_EQ(calls, 3);
  q.Close();
  EXPECT_EQ(calls, 4);
  EXPECT_FALSE(q.PushDropOldest(5));  // closed: no notice
  EXPECT_EQ(calls, 4);

  Queue<int> quiet(1);
  quiet.SetNotify([&] { ++calls; });
  quiet.SetNotify(nullptr);
  EXPECT_TRUE(quiet.TryPush(1));
  EXPECT_EQ(calls, 4);
}

TEST(Queue, ManyProducersAndConsumersLoseNothing) {
  Queue<int> q(8);
  Signal never;
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::vector<std::thread> threads;
  Mutex mu;
  std::multiset<int> got;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // Producer p sends its own block of 2000 numbers, so together they cover 0 to 7999 without
      // repeats.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(p * kPerProducer + i, never));
    });
  }
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = q.Pop(never)) {
        MutexLock l(&mu);
        got.insert(*v);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Closing after the producers are joined lets the consumers drain the rest and then get nullopt,
  // which ends their loops.
  q.Close();
  for (auto& t : consumers) t.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kProducers * kPerProducer));
  int expect = 0;
  // The multiset iterates in sorted order, so a lost or doubled value breaks the count at that
  // point.
  for (int v : got) EXPECT_EQ(v, expect++);
}

TEST(OneShot, FirstValueWins) {
  OneShot<std::string> slot;
  std::vector<std::thread> setters;
  std::atomic<int> winners{0};
  for (int i = 0; i < 4; ++i) {
    setters.emplace_back([&, i] { winners += slot.Set("v" + std::to_string(i)) ? 1 : 0; });
  }
  // The temporary signal never fires, so this returns only once some setter has stored a value;
  // later setters cannot replace it.
  auto v = slot.Wait(Signal());
  for (auto& t : setters) t.join();
  EXPECT_EQ(winners.load(), 1);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*slot.Get(), *v);

  OneShot<int> empty;
  Signal give_up;
  give_up.Fire();
  EXPECT_FALSE(empty.Wait(give_up).has_value());
}

TEST(WaitGroup, WaitsForEveryTaskAndGivesUpOnSignal) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) {
    // Counted before the thread starts; otherwise Wait could see zero while tasks are still to
    // come.
    wg.Add();
    ts.emplace_back([&] {
      std::this_thread::sleep_for(milliseconds(5));
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 6);
  for (auto& t : ts) t.join();

  wg.Add();
  Signal give_up;
  std::thread t([&] { give_up.Fire(); });
  // The count stays at 1 until Done below, so the result is false whether the signal fires before
  // or during the wait.
  EXPECT_FALSE(wg.WaitSignal(give_up));
  EXPECT_FALSE(wg.WaitUntil(Clock::now() + milliseconds(5)));
  wg.Done();
  EXPECT_TRUE(wg.WaitUntil(Clock::now() + milliseconds(5)));
  t.join();
}

TEST(Timer, FiresOnceAndStopPreventsFiring) {
  Signal fired;
  Timer t(milliseconds(5), [&] { fired.Fire(); });
  EXPECT_TRUE(fired.WaitFor(std::chrono::seconds(5)));
  // The callback has begun, so Stop cannot prevent it; it waits for the callback to return if it
  // is still running.
  EXPECT_FALSE(t.Stop());

  std::atomic<bool> ran{false};
  Timer stopped(milliseconds(50), [&] { ran = true; });
  EXPECT_TRUE(stopped.Stop());
  std::this_thread::sleep_for(milliseconds(80));
  EXPECT_FALSE(ran.load());
}

// The timer thread is not woken for a timer due after the one it sleeps
// for; when that one was stopped meanwhile, the later timer still fires.
TEST(Timer, ALaterTimerFiresAfterTheEarlierWasStopped) {
  Timer first(milliseconds(30), [] {});
  std::this_thread::sleep_for(milliseconds(5));  // the thread sleeps for `first`
  EXPECT_TRUE(first.Stop());
  Signal fired;
  // Due roughly 65 ms after the start, past the 30 ms wake-up, so scheduling it does not wake the
  // thread.
  Timer later(milliseconds(60), [&] { fired.Fire(); });
  EXPECT_TRUE(fired.WaitFor(std::chrono::seconds(5)));
}

TEST(Timer, ManyTimersFireInDeadlineOrder) {
  Mutex mu;
  std::vector<int> order;
  WaitGroup wg;
  // Declared last and so destroyed first: each Timer's destructor waits for its running callback
  // before the mutex and vector it uses go away.
  std::vector<Timer> timers;
  // Created in reverse, from 20 ms down to 0, so firing in creation order would give the wrong
  // sequence.
  for (int i = 4; i >= 0; --i) {
    wg.Add();
    timers.emplace_back(milliseconds(5 * i), [&, i] {
      MutexLock l(&mu);
      order.push_back(i);
      wg.Done();
    });
  }
  ASSERT_TRUE(wg.WaitUntil(Clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace kavo
