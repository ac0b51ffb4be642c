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

// Shared by the group and its threads, so that a thread left to end by
// itself (see the header) still has its bookkeeping after the group is gone.
struct TaskGroup::State {
  struct Task {
    std::thread thread;
    bool finished = false;
  };

  explicit State(Logger l) : log(std::move(l)) {}

  // Joins the threads whose bodies have returned.
  void ReapLocked() REQUIRES(mu) {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (!it->finished) {
        ++it;
        continue;
      }
      it->thread.join();  // its body returned; the thread is at its last instruction
      it = tasks.erase(it);
    }
  }

  // 1 when the calling thread is one of the group's unfinished tasks: a
  // wait from there must not wait for itself.
  int SelfLocked() const REQUIRES(mu) {
    const auto me = std::this_thread::get_id();
    for (const Task& t : tasks) {
      if (!t.finished && t.thread.get_id() == me) return 1;
    }
    return 0;
  }

  const Logger log;
  mutable Mutex mu;
  CondVar idle;  // a task finished
  std::list<Task> tasks GUARDED_BY(mu);
  int running GUARDED_BY(mu) = 0;
};

TaskGroup::TaskGroup(Logger log) : state_(std::make_shared<State>(std::move(log))) {}

TaskGroup::~TaskGroup() {
  Wait();
  MutexLock l(&state_->mu);
  const auto me = std::this_thread::get_id();
  for (auto it = state_->tasks.begin(); it != state_->tasks.end();) {
    if (it->thread.get_id() == me) {
      // The group is destroyed by what this very task released: its thread
      // cannot join itself. It holds the shared state and ends right after.
      it->thread.detach();
      ++it;
      continue;
    }
    it->thread.join();
    it = state_->tasks.erase(it);
  }
}

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  MutexLock l(&state_->mu);
  state_->ReapLocked();
  auto it = state_->tasks.emplace(state_->tasks.end());
  // The thread only touches its own list entry, under mu, after its body.
  // Its entry is complete before the thread can take mu.
  try {
    it->thread = std::thread([state = state_, it, name = std::move(name), fn = std::move(fn)]() mutable {
      RunGuarded(state->log, name, fn);
      fn = nullptr;  // the captures go while the task still counts as running
      MutexLock done(&state->mu);
      it->finished = true;
      --state->running;
      state->idle.SignalAll();
    });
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
