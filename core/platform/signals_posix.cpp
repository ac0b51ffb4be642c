#include <signal.h>

#include <atomic>
#include <thread>

#include "core/platform/signals.h"

namespace kavo::platform {

namespace {

sigset_t InterruptSignals() {
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGTERM);
  return both;
}

}  // namespace

// The two signals are blocked in the constructing thread before anything
// else starts, so every thread it starts later inherits the block, and one
// watcher takes them synchronously with sigwait. No handler runs on an
// arbitrary thread: a handler can be deferred for good by a sanitizer's
// runtime when it lands on a thread parked in a wait it does not treat as
// interruptible. Children start with an empty mask (the spawner resets it).
struct InterruptContext::State {
  sigset_t old_mask {};
  std::atomic<bool> releasing{false};
  std::thread watcher;
  CancelFunc cancel;
};

InterruptContext::InterruptContext(const Context& parent)
    : s_(std::make_unique<State>()), ctx_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  s_->cancel = cancel;
  const sigset_t both = InterruptSignals();
  if (::pthread_sigmask(SIG_BLOCK, &both, &s_->old_mask) != 0) return;  // no delivery; the context still works
  State* st = s_.get();
  s_->watcher = std::thread([st, both] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&both, &sig) != 0) continue;
      if (st->releasing.load()) return;
      st->cancel();
    }
  });
}

InterruptContext::~InterruptContext() {
  if (s_->watcher.joinable()) {
    s_->releasing.store(true);
    ::pthread_kill(s_->watcher.native_handle(), SIGINT);
    s_->watcher.join();
    ::pthread_sigmask(SIG_SETMASK, &s_->old_mask, nullptr);
  }
  s_->cancel();
}

}  // namespace kavo::platform
