// Delivery of interrupt and termination as cancellation.
//
// Windows counterpart: SetConsoleCtrlHandler (CTRL_C_EVENT, CTRL_CLOSE_EVENT);
// here SIGINT and SIGTERM.
#pragma once

#include <functional>
#include <memory>

#include "core/base/context.h"

namespace kavo::platform {

// While alive, SIGINT and SIGTERM cancel the context it hands out, and every
// further interrupt is absorbed (a second Ctrl+C during an orderly shutdown
// does not kill the process). Construct it on the main thread before any other
// thread starts: the signals are blocked there and in every thread started
// after it, and taken by its own watcher. Destroying it restores the mask.
// At most one may exist at a time.
class InterruptContext {
 public:
  explicit InterruptContext(const Context& parent);
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const Context& AsContext() const { return ctx_; }

 private:
  struct State;
  std::unique_ptr<State> s_;
  Context ctx_;
};

}  // namespace kavo::platform
