// Contexts carry cancellation and deadlines through every blocking call.
// A Context is a cheap copyable handle. Children register with their parent
// and unregister when their last handle is released, so long-lived parents do
// not accumulate children.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/err.h"
#include "core/base/sync.h"

namespace kavo {

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: never cancelled, no deadline.
  static Context Background();

  // Fires when the context is cancelled or its deadline passes.
  const Signal& Done() const;
  // No error while the context lives; afterwards an error of kind kCanceled
  // ("context canceled") or kDeadline ("context deadline exceeded").
  Err Error() const;
  bool IsDone() const { return Done().Fired(); }
  std::optional<TimePoint> Deadline() const;
  // Time left before the deadline (may be negative); nullopt without one.
  std::optional<Duration> Remaining() const;

  // Sleeps for `d` unless the context ends first. Returns the context's error
  // when it ended, otherwise no error.
  Err Sleep(Duration d) const;

  struct Impl;

 private:
  explicit Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  friend Context Detached(const Context&);
  std::shared_ptr<Impl> impl_;
};

// A child cancelled by the returned function or when the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at the deadline (the earlier of its own and the
// parent's).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A context that is never cancelled by its parent and has no deadline: for
// clean-up work that must run even when the caller has given up.
Context Detached(const Context& parent);

// The errors a context reports, for comparison and for callers that must
// produce the same texts.
Err CanceledError();
Err DeadlineError();

}  // namespace kavo
