// Go-like waiting without goroutines: a one-shot Signal (any number of
// waiters and callbacks), WaitAny, a bounded Queue with close, a OneShot
// result slot, a WaitGroup and a cancellable Timer. Subsystems use these
// rather than raw condition variables.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/mutex.h"

namespace kavo {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// Signal is a copyable handle to a one-shot event. Fire is idempotent.
class Signal {
 public:
  using CallbackId = uint64_t;

  Signal();

  // Fires the signal; returns true for the call that fired it. Registered
  // callbacks run on the firing thread, outside any lock, before Fire returns.
  bool Fire() const;
  bool Fired() const;

  void Wait() const;
  // True when the signal fired before the timeout / deadline.
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(TimePoint deadline) const;

  // Registers a callback run once when the signal fires. If the signal has
  // fired already the callback runs now, on the caller, and 0 is returned.
  CallbackId OnFire(std::function<void()> cb) const;
  // Unregisters a callback. After Remove returns the callback is not running
  // (unless Remove is called from inside it) and will not run.
  void Remove(CallbackId id) const;

  bool SameAs(const Signal& other) const { return s_ == other.s_; }

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Waits until any of the signals fires or the timeout passes. Returns the
// index of the first fired signal in list order, or -1 on timeout. A negative
// timeout waits forever.
int WaitAny(const std::vector<Signal>& signals, Duration timeout = Duration(-1));

// Process-wide timer thread. Callbacks must be short: they run on the timer
// thread (firing a signal, cancelling a context).
class Timer {
 public:
  Timer() = default;
  // Runs `fn` once after `delay` unless stopped first.
  Timer(Duration delay, std::function<void()> fn);
  static Timer At(TimePoint when, std::function<void()> fn);
  Timer(Timer&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Stop(); }

  // Stops the timer; true when this prevented `fn` from running. When false
  // and `fn` is running on the timer thread, Stop waits for it to finish.
  bool Stop();

 private:
  uint64_t id_ = 0;
};

// WaitGroup counts outstanding tasks.
class WaitGroup {
 public:
  void Add(int n = 1) EXCLUDES(mu_);
  void Done() EXCLUDES(mu_);
  void Wait() EXCLUDES(mu_);
  // True when the count reached zero before the deadline.
  bool WaitUntil(TimePoint deadline) EXCLUDES(mu_);
  bool WaitSignal(const Signal& give_up) EXCLUDES(mu_);
  int Count() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  CondVar zero_;  // signalled when count_ reaches zero (and by WaitSignal's give-up)
  int count_ GUARDED_BY(mu_) = 0;
};

// OneShot<T> is a slot that receives at most one value.
template <typename T>
class OneShot {
 public:
  // Stores the value; false when a value was stored before (the new one is
  // discarded).
  bool Set(T v) EXCLUDES(mu_) {
    {
      MutexLock l(&mu_);
      if (value_) return false;
      value_.emplace(std::move(v));
    }
    ready_.Fire();
    return true;
  }
  const Signal& Ready() const { return ready_; }
  // The value, once Ready has fired.
  std::optional<T> Get() const EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return value_;
  }
  // Waits for the value or for `give_up` to fire.
  std::optional<T> Wait(const Signal& give_up) const EXCLUDES(mu_) {
    WaitAny({ready_, give_up});
    return Get();
  }

 private:
  mutable Mutex mu_;
  std::optional<T> value_ GUARDED_BY(mu_);
  Signal ready_;
};

// Queue<T> is a bounded FIFO with close. Pop drains remaining items after
// Close and then reports the end.
//
// Lock order: a waiting Push or Pop checks its give-up signal with mu_ held,
// so mu_ is taken before the signal's own lock; the signal's wake-up
// callback runs after the signal released its lock and only then takes mu_.
template <typename T>
class Queue {
  using Notify = std::shared_ptr<const std::function<void()>>;

 public:
  explicit Queue(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t Capacity() const { return cap_; }
  size_t Size() const EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return items_.size();
  }
  bool Closed() const EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return closed_;
  }

  // Closes the queue: pushes fail from now on, pops drain then end.
  void Close() EXCLUDES(mu_) {
    Notify notify;
    {
      MutexLock l(&mu_);
      closed_ = true;
      notify = notify_;
    }
    not_empty_.SignalAll();
    not_full_.SignalAll();
    if (notify) (*notify)();
  }

  // For a reader that does not block in Pop (one thread serving many
  // queues): `fn` runs after every push and after Close, on the thread that
  // pushed or closed, outside the queue's lock. It must be short and must not
  // call back into this queue. Replaces an earlier one; empty removes it.
  void SetNotify(std::function<void()> fn) EXCLUDES(mu_) {
    Notify n = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
    MutexLock l(&mu_);
    notify_ = std::move(n);
  }

  // False when the queue is full or closed.
  bool TryPush(T v) EXCLUDES(mu_) {
    Notify notify;
    {
      MutexLock l(&mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
      notify = notify_;
    }
    not_empty_.Signal();
    if (notify) (*notify)();
    return true;
  }

  // Pushes, dropping the oldest item when full. Returns false only when the
  // queue is closed. `dropped` (if given) tells whether an item was dropped.
  bool PushDropOldest(T v, bool* dropped = nullptr) EXCLUDES(mu_) {
    bool drop = false;
    Notify notify;
    {
      MutexLock l(&mu_);
      if (closed_) return false;
      if (items_.size() >= cap_) {
        items_.pop_front();
        drop = true;
      }
      items_.push_back(std::move(v));
      notify = notify_;
    }
    if (dropped) *dropped = drop;
    not_empty_.Signal();
    if (notify) (*notify)();
    return true;
  }

  // Blocks while full. False when the queue closed or `give_up` fired first.
  bool Push(T v, const Signal& give_up) EXCLUDES(mu_) {
    bool fast = false;
    {
      MutexLock l(&mu_);
      if (closed_) return false;
      if (items_.size() < cap_) {
        items_.push_back(std::move(v));
        fast = true;
      }
    }
    if (fast) {
      not_empty_.Signal();
      NotifyReader();
      return true;
    }
    // The wake-up callback is registered without holding mu_: it may run
    // inline when give_up has fired already, and it takes mu_ itself.
    auto id = give_up.OnFire([this] { Wake(); });
    bool pushed = false;
    {
      MutexLock l(&mu_);
      while (!closed_ && items_.size() >= cap_ && !give_up.Fired()) not_full_.Wait(&mu_);
      if (!closed_ && items_.size() < cap_) {
        items_.push_back(std::move(v));
        pushed = true;
      }
    }
    give_up.Remove(id);
    if (pushed) {
      not_empty_.Signal();
      NotifyReader();
    }
    return pushed;
  }

  std::optional<T> TryPop() EXCLUDES(mu_) {
    std::optional<T> out;
    {
      MutexLock l(&mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.Signal();
    return out;
  }

  // Blocks until an item arrives. nullopt when the queue is closed and
  // drained, or when `give_up` fired first.
  std::optional<T> Pop(const Signal& give_up) EXCLUDES(mu_) { return PopImpl(std::nullopt, give_up); }

  // Like Pop, also giving up at the deadline.
  std::optional<T> PopUntil(TimePoint deadline, const Signal& give_up) EXCLUDES(mu_) {
    return PopImpl(deadline, give_up);
  }

  // Takes everything queued now.
  std::deque<T> Drain() EXCLUDES(mu_) {
    std::deque<T> out;
    {
      MutexLock l(&mu_);
      out.swap(items_);
    }
    not_full_.SignalAll();
    return out;
  }

 private:
  std::optional<T> PopImpl(std::optional<TimePoint> deadline, const Signal& give_up) EXCLUDES(mu_) {
    {
      MutexLock l(&mu_);
      if (!items_.empty() || closed_) return TakeLocked();
    }
    auto id = give_up.OnFire([this] { Wake(); });
    std::optional<T> out;
    {
      MutexLock l(&mu_);
      while (!closed_ && items_.empty() && !give_up.Fired()) {
        if (!deadline) {
          not_empty_.Wait(&mu_);
        } else if (!not_empty_.WaitUntil(&mu_, *deadline)) {
          break;
        }
      }
      out = TakeLocked();
    }
    give_up.Remove(id);
    return out;
  }

  // Notifies a blocked pusher when an item is taken.
  std::optional<T> TakeLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    not_full_.Signal();
    return out;
  }

  void NotifyReader() EXCLUDES(mu_) {
    Notify notify;
    {
      MutexLock l(&mu_);
      notify = notify_;
    }
    if (notify) (*notify)();
  }

  // Wakes every waiter so that it checks its give-up signal. Taking mu_
  // first orders the wake-up after a waiter's check of that signal.
  void Wake() EXCLUDES(mu_) {
    { MutexLock l(&mu_); }
    not_empty_.SignalAll();
    not_full_.SignalAll();
  }

  const size_t cap_;
  mutable Mutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  Notify notify_ GUARDED_BY(mu_);
};

}  // namespace kavo
