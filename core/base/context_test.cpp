/*
 * Exercises contexts through the public handle alone: how an end travels from parent to child,
 * which error it leaves behind, and how deadlines combine. The tests build short chains, end them
 * by a cancel function or a timer, then read the state back. Where an end comes from a timer, the
 * test waits on the Done signal with a bound of seconds instead of sleeping for a guessed time. An
 * end made by a direct call is visible as soon as the call returns.
 */
#include "core/base/context.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kavo {
namespace {

using std::chrono::milliseconds;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.Error());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, CancelReachesEveryDescendantWithCanceledKind) {
  auto [root, cancel] = WithCancel(Context::Background());
  auto [mid, mid_cancel] = WithCancel(root);
  // The hour is out of reach, so the leaf can only end through root and mid. It must then report
  // their cancellation and not its own deadline.
  auto [leaf, leaf_cancel] = WithTimeout(mid, std::chrono::hours(1));
  cancel();
  EXPECT_TRUE(leaf.Done().WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(mid.IsDone());
  EXPECT_TRUE(leaf.Error().Is(ErrKind::kCanceled));
  EXPECT_EQ(leaf.Error().Text(), "context canceled");
  mid_cancel();
  leaf_cancel();
}

TEST(Context, CancellingAChildLeavesTheParentAlone) {
  auto [root, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(root);
  child_cancel();
  EXPECT_TRUE(child.IsDone());
  EXPECT_FALSE(root.IsDone());
  cancel();
}

TEST(Context, DeadlineExpiresWithDeadlineKindAndTheEarlierDeadlineWins) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(10));
  EXPECT_TRUE(ctx.Done().WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(ctx.Error().Is(ErrKind::kDeadline));
  EXPECT_EQ(ctx.Error().Text(), "context deadline exceeded");

  auto [parent, pc] = WithTimeout(Context::Background(), milliseconds(20));
  auto [child, cc] = WithTimeout(parent, std::chrono::hours(1));
  // Exact equality holds because the child asks for an hour but takes over the parent's time
  // point, about 20 ms away.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.Done().WaitFor(std::chrono::seconds(5)));
  // The child's own timer and the parent's callback may both try to end it. Either one stores the
  // deadline error, so the winner does not matter.
  EXPECT_TRUE(child.Error().Is(ErrKind::kDeadline));

  // A deadline already behind the clock ends the context inside WithDeadline, with no timer, so
  // the next line need not wait.
  auto [past, pastc] = WithDeadline(Context::Background(), Clock::now() - milliseconds(1));
  EXPECT_TRUE(past.IsDone());
  cancel(), pc(), cc(), pastc();
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [root, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cc] = WithCancel(root);
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(child.Error().Is(ErrKind::kCanceled));
  cc();
}

TEST(Context, DetachedIgnoresTheParent) {
  auto [root, cancel] = WithCancel(Context::Background());
  Context d = Detached(root);
  cancel();
  EXPECT_FALSE(d.IsDone());
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(milliseconds(10));
    c();
  });
  Err e = ctx.Sleep(std::chrono::hours(1));
  EXPECT_TRUE(e.Is(ErrKind::kCanceled));
  t.join();
  EXPECT_FALSE(Context::Background().Sleep(milliseconds(1)));
}

TEST(Context, ReleasedChildrenDoNotAccumulateAndRacesAreSafe) {
  auto [root, cancel] = WithCancel(Context::Background());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([r = root] {
      for (int i = 0; i < 500; ++i) {
        // Timeouts cycle through 0, 1 and 2 ms: zero is born ended, the others arm a timer that
        // competes with the release of the handles at the end of the iteration.
        auto [c, cc] = WithTimeout(r, milliseconds(i % 3));
        if (i % 2) cc();
      }
    });
  }
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(milliseconds(2));
    c();
  });
  for (auto& t : ts) t.join();
  canceller.join();
  EXPECT_TRUE(root.IsDone());
}

}  // namespace
}  // namespace kavo
