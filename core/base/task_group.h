// TaskGroup runs background task bodies on threads it owns. Each body runs
// inside a catch-all that logs "panic in <name>" with the fault, so one
// failing task never ends the process. No thread is detached: finished
// threads are joined when the next task starts, by Wait, and by the
// destructor.
#pragma once

#include <functional>
#include <list>
#include <string>
#include <thread>

#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/base/sync.h"

namespace kavo {

class TaskGroup {
 public:
  explicit TaskGroup(Logger log = {}) : log_(std::move(log)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task.
  ~TaskGroup();

  // Starts `fn` on a new thread. `name` names the task in the panic record.
  void Go(std::string name, std::function<void()> fn) EXCLUDES(mu_);

  // Waits for every task started so far. Wait(deadline) is true when they
  // all finished before the deadline; those still running are left to run.
  void Wait() EXCLUDES(mu_);
  bool Wait(TimePoint deadline) EXCLUDES(mu_);

  int Running() const EXCLUDES(mu_);

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void RunBody(const std::string& name, const std::function<void()>& fn) const;
  // Joins the threads whose bodies have returned.
  void ReapLocked() REQUIRES(mu_);

  const Logger log_;
  mutable Mutex mu_;
  CondVar idle_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace kavo
