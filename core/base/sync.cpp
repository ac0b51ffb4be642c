#include "core/base/sync.h"

#include <set>
#include <utility>

namespace kavo {

// ---------------------------------------------------------------- Signal

struct Signal::State {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  // Set while Fire runs the callbacks outside the lock; Remove waits for it
  // so that a callback never outlives what it captured.
  bool running_callbacks = false;
  std::thread::id firing_thread;
  uint64_t next_id = 1;
  std::map<CallbackId, std::function<void()>> callbacks;
};

Signal::Signal() : s_(std::make_shared<State>()) {}

bool Signal::Fire() const {
  std::map<CallbackId, std::function<void()>> cbs;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->fired) return false;
    s_->fired = true;
    cbs.swap(s_->callbacks);
    s_->running_callbacks = !cbs.empty();
    s_->firing_thread = std::this_thread::get_id();
  }
  s_->cv.notify_all();
  if (cbs.empty()) return true;
  for (auto& [id, cb] : cbs) cb();
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->running_callbacks = false;
  }
  s_->cv.notify_all();
  return true;
}

bool Signal::Fired() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->fired;
}

void Signal::Wait() const {
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait(l, [&] { return s_->fired; });
}

bool Signal::WaitFor(Duration timeout) const {
  if (timeout < Duration::zero()) {
    Wait();
    return true;
  }
  return WaitUntil(Clock::now() + timeout);
}

bool Signal::WaitUntil(TimePoint deadline) const {
  std::unique_lock<std::mutex> l(s_->mu);
  return s_->cv.wait_until(l, deadline, [&] { return s_->fired; });
}

Signal::CallbackId Signal::OnFire(std::function<void()> cb) const {
  {
    std::lock_guard<std::mutex> l(s_->mu);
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
  std::unique_lock<std::mutex> l(s_->mu);
  if (s_->callbacks.erase(id) > 0) return;
  // Already taken by Fire: wait until the callbacks have run, unless we are
  // inside one of them.
  if (s_->running_callbacks && s_->firing_thread != std::this_thread::get_id()) {
    s_->cv.wait(l, [&] { return !s_->running_callbacks; });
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
// and lives until the process exits (never joined: static destruction order
// would otherwise race with late timers).
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* s = new TimerService();
    return *s;
  }

  uint64_t Schedule(TimePoint when, std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    uint64_t id = next_id_++;
    auto it = by_time_.emplace(when, Entry{id, std::move(fn)});
    by_id_.emplace(id, it);
    cv_.notify_one();
    return id;
  }

  bool Cancel(uint64_t id) {
    std::unique_lock<std::mutex> l(mu_);
    auto it = by_id_.find(id);
    if (it != by_id_.end()) {
      by_time_.erase(it->second);
      by_id_.erase(it);
      return true;
    }
    if (running_ == id && std::this_thread::get_id() != thread_id_) {
      done_cv_.wait(l, [&] { return running_ != id; });
    }
    return false;
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };
  using TimeMap = std::multimap<TimePoint, Entry>;

  TimerService() {
    std::thread t([this] { Loop(); });
    thread_id_ = t.get_id();
    t.detach();
  }

  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (by_time_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto first = by_time_.begin();
      // Copied: Cancel may erase the entry while this thread waits.
      const TimePoint when = first->first;
      if (when > Clock::now()) {
        cv_.wait_until(l, when);
        continue;
      }
      Entry e = std::move(first->second);
      by_id_.erase(e.id);
      by_time_.erase(first);
      running_ = e.id;
      l.unlock();
      try {
        e.fn();
      } catch (...) {
        // A timer callback must not take the timer thread down.
      }
      e.fn = nullptr;
      l.lock();
      running_ = 0;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  TimeMap by_time_;
  std::map<uint64_t, TimeMap::iterator> by_id_;
  uint64_t next_id_ = 1;
  uint64_t running_ = 0;
  std::thread::id thread_id_;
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
  std::lock_guard<std::mutex> l(mu_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return count_ == 0; });
}

bool WaitGroup::WaitUntil(TimePoint deadline) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_until(l, deadline, [&] { return count_ == 0; });
}

bool WaitGroup::WaitSignal(const Signal& give_up) {
  auto id = give_up.OnFire([this] {
    { std::lock_guard<std::mutex> l(mu_); }
    cv_.notify_all();
  });
  bool zero;
  {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return count_ == 0 || give_up.Fired(); });
    zero = count_ == 0;
  }
  give_up.Remove(id);
  return zero;
}

int WaitGroup::Count() const {
  std::lock_guard<std::mutex> l(mu_);
  return count_;
}

}  // namespace kavo
