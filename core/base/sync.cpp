#include "core/base/sync.h"

#include <set>
#include <utility>

#include "core/base/task_group.h"

namespace kavo {

// ---------------------------------------------------------------- Signal

struct Signal::State {
  Mutex mu;
  CondVar cv;  // signalled when the signal fires and when its callbacks end
  bool fired GUARDED_BY(mu) = false;
  // Set while Fire runs the callbacks outside the lock; Remove waits for it
  // so that a callback never outlives what it captured.
  bool running_callbacks GUARDED_BY(mu) = false;
  std::thread::id firing_thread GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<CallbackId, std::function<void()>> callbacks GUARDED_BY(mu);
};

Signal::Signal() : s_(std::make_shared<State>()) {}

bool Signal::Fire() const {
  std::map<CallbackId, std::function<void()>> cbs;
  {
    MutexLock l(&s_->mu);
    if (s_->fired) return false;
    s_->fired = true;
    cbs.swap(s_->callbacks);
    s_->running_callbacks = !cbs.empty();
    s_->firing_thread = std::this_thread::get_id();
  }
  s_->cv.SignalAll();
  if (cbs.empty()) return true;
  for (auto& [id, cb] : cbs) cb();
  {
    MutexLock l(&s_->mu);
    s_->running_callbacks = false;
  }
  s_->cv.SignalAll();
  return true;
}

bool Signal::Fired() const {
  MutexLock l(&s_->mu);
  return s_->fired;
}

void Signal::Wait() const {
  MutexLock l(&s_->mu);
  while (!s_->fired) s_->cv.Wait(&s_->mu);
}

bool Signal::WaitFor(Duration timeout) const {
  if (timeout < Duration::zero()) {
    Wait();
    return true;
  }
  return WaitUntil(Clock::now() + timeout);
}

bool Signal::WaitUntil(TimePoint deadline) const {
  MutexLock l(&s_->mu);
  while (!s_->fired) {
    if (!s_->cv.WaitUntil(&s_->mu, deadline)) return s_->fired;
  }
  return true;
}

Signal::CallbackId Signal::OnFire(std::function<void()> cb) const {
  {
    MutexLock l(&s_->mu);
    if (!s_->fired) {
      CallbackId id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

void Signal::Remove(CallbackId id) const {
  if (id == 0) return;
  MutexLock l(&s_->mu);
  if (s_->callbacks.erase(id) > 0) return;
  // Already taken by Fire: wait until the callbacks have run, unless we are
  // inside one of them.
  if (s_->running_callbacks && s_->firing_thread != std::this_thread::get_id()) {
    while (s_->running_callbacks) s_->cv.Wait(&s_->mu);
  }
}

int WaitAny(const std::vector<Signal>& signals, Duration timeout) {
  for (size_t i = 0; i < signals.size(); ++i) {
    if (signals[i].Fired()) return static_cast<int>(i);
  }
  Signal any;
  std::vector<Signal::CallbackId> ids;
  ids.reserve(signals.size());
  for (const auto& s : signals) ids.push_back(s.OnFire([any] { any.Fire(); }));
  any.WaitFor(timeout);
  for (size_t i = 0; i < signals.size(); ++i) signals[i].Remove(ids[i]);
  for (size_t i = 0; i < signals.size(); ++i) {
    if (signals[i].Fired()) return static_cast<int>(i);
  }
  return -1;
}

// ---------------------------------------------------------------- Timer

namespace {

// One thread serves every timer of the process. It is created on first use
// and lives until the process exits: the service is never destroyed, so its
// task group never joins it (static destruction order would otherwise race
// with late timers).
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* s = new TimerService();
    return *s;
  }

  uint64_t Schedule(TimePoint when, std::function<void()> fn) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    uint64_t id = next_id_++;
    auto it = by_time_.emplace(when, Entry{id, std::move(fn)});
    by_id_.emplace(id, it);
    // Only a timer due before the thread's wake-up needs it woken; a later
    // one (every job's deadline) is found when it wakes, even when the
    // entry it sleeps for was cancelled meanwhile.
    if (when < sleeping_until_) changed_.Signal();
    return id;
  }

  bool Cancel(uint64_t id) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    auto it = by_id_.find(id);
    if (it != by_id_.end()) {
      by_time_.erase(it->second);
      by_id_.erase(it);
      return true;
    }
    if (running_ == id && std::this_thread::get_id() != thread_id_) {
      while (running_ == id) ran_.Wait(&mu_);
    }
    return false;
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };
  using TimeMap = std::multimap<TimePoint, Entry>;

  TimerService() : log_(Logger::Stderr(LogLevel::kError)), loop_(log_) {
    loop_.Go("timer", [this] { Loop(); });
  }

  void Loop() EXCLUDES(mu_) {
    {
      MutexLock l(&mu_);
      thread_id_ = std::this_thread::get_id();
    }
    for (;;) {
      std::function<void()> fn = TakeDue();
      // A timer callback must not take the timer thread down.
      RunGuarded(log_, "timer callback", fn);
      fn = nullptr;
      MutexLock l(&mu_);
      running_ = 0;
      ran_.SignalAll();
    }
  }

  // Waits for the earliest timer to come due, removes it and marks it as
  // running.
  std::function<void()> TakeDue() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    for (;;) {
      if (by_time_.empty()) {
        sleeping_until_ = TimePoint::max();
        changed_.Wait(&mu_);
        sleeping_until_ = TimePoint::min();
        continue;
      }
      auto first = by_time_.begin();
      // Copied: Cancel may erase the entry while this thread waits.
      const TimePoint when = first->first;
      if (when > Clock::now()) {
        sleeping_until_ = when;
        changed_.WaitUntil(&mu_, when);
        sleeping_until_ = TimePoint::min();
        continue;
      }
      Entry e = std::move(first->second);
      by_id_.erase(e.id);
      by_time_.erase(first);
      running_ = e.id;
      return std::move(e.fn);
    }
  }

  Mutex mu_;
  CondVar changed_;  // a timer was added
  CondVar ran_;      // the running callback returned
  TimeMap by_time_ GUARDED_BY(mu_);
  std::map<uint64_t, TimeMap::iterator> by_id_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  uint64_t running_ GUARDED_BY(mu_) = 0;
  // The timer thread's, set before it runs any callback.
  std::thread::id thread_id_ GUARDED_BY(mu_);
  // When the timer thread wakes by itself: the earliest entry's time when
  // it went to sleep, max() when there was none, min() while it is awake
  // (it looks at the entries again before it sleeps).
  TimePoint sleeping_until_ GUARDED_BY(mu_) = TimePoint::min();
  // No owner to hand a fault to: a callback's panic goes to standard error.
  const Logger log_;
  TaskGroup loop_;
};

}  // namespace

Timer::Timer(Duration delay, std::function<void()> fn)
    : id_(TimerService::Get().Schedule(Clock::now() + delay, std::move(fn))) {}

Timer Timer::At(TimePoint when, std::function<void()> fn) {
  Timer t;
  t.id_ = TimerService::Get().Schedule(when, std::move(fn));
  return t;
}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool Timer::Stop() {
  if (id_ == 0) return false;
  uint64_t id = std::exchange(id_, 0);
  return TimerService::Get().Cancel(id);
}

// ---------------------------------------------------------------- WaitGroup

void WaitGroup::Add(int n) {
  MutexLock l(&mu_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    zero_.SignalAll();
  }
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  MutexLock l(&mu_);
  while (count_ != 0) zero_.Wait(&mu_);
}

bool WaitGroup::WaitUntil(TimePoint deadline) {
  MutexLock l(&mu_);
  while (count_ != 0) {
    if (!zero_.WaitUntil(&mu_, deadline)) return count_ == 0;
  }
  return true;
}

bool WaitGroup::WaitSignal(const Signal& give_up) {
  // Taking mu_ orders the wake-up after the waiter's check of give_up.
  auto id = give_up.OnFire([this] {
    { MutexLock l(&mu_); }
    zero_.SignalAll();
  });
  bool zero;
  {
    MutexLock l(&mu_);
    while (count_ != 0 && !give_up.Fired()) zero_.Wait(&mu_);
    zero = count_ == 0;
  }
  give_up.Remove(id);
  return zero;
}

int WaitGroup::Count() const {
  MutexLock l(&mu_);
  return count_;
}

}  // namespace kavo
