#include "core/base/task_group.h"

#include <exception>

namespace kavo {

void RunGuarded(const Logger& log, const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    log.Error("panic in " + name, {{"panic", PanicText(std::current_exception())}});
  }
}

namespace {

// A thread whose body returned waits this long for the next body of its
// group before it ends: a group that starts a task per request (a job, an
// upload) reuses its threads instead of creating one each time.
constexpr Duration kParkTime = std::chrono::seconds(2);
// At most this many threads of a group wait for work; the others end.
constexpr size_t kMaxParked = 8;

}  // namespace

// Shared by the group and its threads, so that a thread left to end by
// itself (see the header) still has its bookkeeping after the group is gone.
struct TaskGroup::State {
  struct Task {
    std::thread thread;
    bool busy = true;        // running a body
    bool finished = false;   // the thread is at its last instruction
    std::string next_name;   // the body handed to this parked thread
    std::function<void()> next;
    // This thread, parked, was handed a body or the group stops. One per
    // thread: handing a body wakes only the thread that takes it, not every
    // parked one.
    CondVar wake;
  };
  using TaskIt = std::list<Task>::iterator;

  explicit State(Logger l) : log(std::move(l)) {}

  // Joins the threads that ended.
  void ReapLocked() REQUIRES(mu) {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (!it->finished) {
        ++it;
        continue;
      }
      it->thread.join();  // it is at its last instruction
      it = tasks.erase(it);
    }
  }

  // 1 when the calling thread runs one of the group's bodies: a wait from
  // there must not wait for itself.
  int SelfLocked() const REQUIRES(mu) {
    const auto me = std::this_thread::get_id();
    for (const Task& t : tasks) {
      if (t.busy && t.thread.get_id() == me) return 1;
    }
    return 0;
  }

  // The loop of one thread: its first body, then every body handed to it
  // while parked.
  static void Work(const std::shared_ptr<State>& state, TaskIt it, std::string name, std::function<void()> fn) {
    for (;;) {
      RunGuarded(state->log, name, fn);
      fn = nullptr;  // the captures go while the task still counts as running
      MutexLock l(&state->mu);
      it->busy = false;
      --state->running;
      state->idle.SignalAll();
      if (!state->stopping && state->parked.size() < kMaxParked) {
        state->parked.push_back(it);
        const TimePoint until = Clock::now() + kParkTime;
        while (!it->next && !state->stopping && it->wake.WaitUntil(&state->mu, until)) {
        }
        if (!it->next) state->parked.remove(it);
      }
      if (!it->next) {
        it->finished = true;
        return;
      }
      name = std::move(it->next_name);
      fn = std::move(it->next);
      it->next = nullptr;
    }
  }

  const Logger log;
  mutable Mutex mu;
  CondVar idle;  // a body returned
  std::list<Task> tasks GUARDED_BY(mu);
  std::list<TaskIt> parked GUARDED_BY(mu);  // threads waiting for a body
  int running GUARDED_BY(mu) = 0;           // bodies started and not returned
  bool stopping GUARDED_BY(mu) = false;
};

TaskGroup::TaskGroup(Logger log) : state_(std::make_shared<State>(std::move(log))) {}

TaskGroup::~TaskGroup() {
  Wait();
  MutexLock l(&state_->mu);
  state_->stopping = true;
  for (State::TaskIt it : state_->parked) it->wake.Signal();  // parked threads end
  const auto me = std::this_thread::get_id();
  for (auto it = state_->tasks.begin(); it != state_->tasks.end();) {
    if (it->thread.get_id() == me) {
      // The group is destroyed by what this very task released: its thread
      // cannot join itself. It holds the shared state and ends right after.
      it->thread.detach();
      ++it;
      continue;
    }
    std::thread t = std::move(it->thread);
    state_->mu.Unlock();  // a parked thread takes the lock to end
    t.join();
    state_->mu.Lock();
    it = state_->tasks.erase(it);
  }
}

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  MutexLock l(&state_->mu);
  state_->ReapLocked();
  if (!state_->parked.empty()) {
    auto it = state_->parked.back();
    state_->parked.pop_back();
    it->busy = true;
    it->next_name = std::move(name);
    it->next = std::move(fn);
    ++state_->running;
    it->wake.Signal();
    return;
  }
  auto it = state_->tasks.emplace(state_->tasks.end());
  // The thread touches its own list entry only under mu, after its body.
  // Its entry is complete before the thread can take mu.
  try {
    it->thread = std::thread(&State::Work, state_, it, std::move(name), std::move(fn));
  } catch (...) {
    state_->tasks.erase(it);
    throw;
  }
  ++state_->running;
}

void TaskGroup::Wait() {
  MutexLock l(&state_->mu);
  const int self = state_->SelfLocked();
  while (state_->running > self) state_->idle.Wait(&state_->mu);
  state_->ReapLocked();
}

bool TaskGroup::Wait(TimePoint deadline) {
  MutexLock l(&state_->mu);
  const int self = state_->SelfLocked();
  while (state_->running > self) {
    if (!state_->idle.WaitUntil(&state_->mu, deadline) && state_->running > self) return false;
  }
  state_->ReapLocked();
  return true;
}

int TaskGroup::Running() const {
  MutexLock l(&state_->mu);
  return state_->running;
}

}  // namespace kavo
