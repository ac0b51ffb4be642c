#include "core/base/context.h"

#include "core/base/mutex.h"

namespace kavo {

struct Context::Impl {
  Signal done;
  std::optional<TimePoint> deadline;

  Mutex mu;
  Err err GUARDED_BY(mu);

  // Registration with the parent's Done signal, removed when this context
  // is released so that the parent does not keep it.
  Signal parent_done;
  Signal::CallbackId parent_cb = 0;
  Timer timer;

  void Cancel(const Err& why) EXCLUDES(mu) {
    {
      MutexLock l(&mu);
      if (err) return;
      err = why;
    }
    done.Fire();
  }

  ~Impl() {
    timer.Stop();
    if (parent_cb != 0) parent_done.Remove(parent_cb);
  }
};

// Never destroyed: the detached timer thread may cancel a context while the
// process runs its exit handlers, after function-local statics are gone.
Err CanceledError() {
  static const Err* const e = new Err(Err::New("context canceled", ErrKind::kCanceled));
  return *e;
}

Err DeadlineError() {
  static const Err* const e = new Err(Err::New("context deadline exceeded", ErrKind::kDeadline));
  return *e;
}

Context Context::Background() {
  static const std::shared_ptr<Impl> bg = std::make_shared<Impl>();
  return Context(bg);
}

const Signal& Context::Done() const { return impl_->done; }

Err Context::Error() const {
  MutexLock l(&impl_->mu);
  return impl_->err;
}

std::optional<TimePoint> Context::Deadline() const { return impl_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!impl_->deadline) return std::nullopt;
  return *impl_->deadline - Clock::now();
}

Err Context::Sleep(Duration d) const {
  if (Done().WaitFor(d < Duration::zero() ? Duration::zero() : d)) return Error();
  return Err();
}

namespace {

// Links a new child to its parent: the parent's end cancels the child with
// the parent's error. The callback holds the child weakly.
void LinkToParent(const std::shared_ptr<Context::Impl>& child, const Context& parent) {
  if (parent.IsDone()) {
    child->Cancel(parent.Error());
    return;
  }
  std::weak_ptr<Context::Impl> weak = child;
  Context p = parent;
  child->parent_done = parent.Done();
  child->parent_cb = parent.Done().OnFire([weak, p] {
    if (auto c = weak.lock()) c->Cancel(p.Error());
  });
}

CancelFunc MakeCancel(const std::shared_ptr<Context::Impl>& impl) {
  return [impl] { impl->Cancel(CanceledError()); };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto impl = std::make_shared<Context::Impl>();
  impl->deadline = parent.Deadline();
  LinkToParent(impl, parent);
  return {Context(impl), MakeCancel(impl)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto impl = std::make_shared<Context::Impl>();
  auto pd = parent.Deadline();
  impl->deadline = (pd && *pd < deadline) ? *pd : deadline;
  LinkToParent(impl, parent);
  if (!impl->done.Fired()) {
    if (*impl->deadline <= Clock::now()) {
      impl->Cancel(DeadlineError());
    } else {
      std::weak_ptr<Context::Impl> weak = impl;
      impl->timer = Timer::At(*impl->deadline, [weak] {
        if (auto c = weak.lock()) c->Cancel(DeadlineError());
      });
    }
  }
  return {Context(impl), MakeCancel(impl)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Detached(const Context& /*parent*/) { return Context::Background(); }

}  // namespace kavo
