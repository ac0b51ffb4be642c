#include "core/base/task_group.h"

#include <exception>

namespace kavo {

TaskGroup::~TaskGroup() {
  Wait();
  MutexLock l(&mu_);
  for (auto& t : tasks_) t.thread.join();
  tasks_.clear();
}

void TaskGroup::RunBody(const std::string& name, const std::function<void()>& fn) const {
  try {
    fn();
  } catch (...) {
    log_.Error("panic in " + name, {{"panic", PanicText(std::current_exception())}});
  }
}

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  MutexLock l(&mu_);
  ReapLocked();
  auto it = tasks_.emplace(tasks_.end());
  ++running_;
  // The thread only touches its own list entry, under mu_, after its body.
  it->thread = std::thread([this, it, name = std::move(name), fn = std::move(fn)] {
    RunBody(name, fn);
    MutexLock done(&mu_);
    it->finished = true;
    if (--running_ == 0) idle_.SignalAll();
  });
}

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->finished) {
      ++it;
      continue;
    }
    it->thread.join();  // its body returned; the thread is at its last instruction
    it = tasks_.erase(it);
  }
}

void TaskGroup::Wait() {
  MutexLock l(&mu_);
  while (running_ > 0) idle_.Wait(&mu_);
  ReapLocked();
}

bool TaskGroup::Wait(TimePoint deadline) {
  MutexLock l(&mu_);
  while (running_ > 0) {
    if (!idle_.WaitUntil(&mu_, deadline) && running_ > 0) return false;
  }
  ReapLocked();
  return true;
}

int TaskGroup::Running() const {
  MutexLock l(&mu_);
  return running_;
}

}  // namespace kavo
