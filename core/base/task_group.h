// TaskGroup runs background task bodies on threads it owns. Each body runs
// inside a catch-all that logs "panic in <name>" with the fault, so one
// failing task never ends the process. No caller detaches a thread: finished
// threads are joined when the next task starts, by Wait, and by the
// destructor.
//
// A task may hold the last reference to the object that owns its group (a
// plugin process's reader, a job holding its service). The body and
// everything it captured are released before the task counts as finished,
// so Wait returning means the captures are gone too. When that release
// destroys the group on the task's own thread, the destructor waits for the
// other tasks and leaves that one thread to end by itself: it touches only
// the bookkeeping it shares with the group, never the owner.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/base/sync.h"

namespace kavo {

// Runs `fn` inside the catch-all of background work: an exception is logged
// as "panic in <name>" with its text and goes no further.
void RunGuarded(const Logger& log, const std::string& name, const std::function<void()>& fn);

class TaskGroup {
 public:
  explicit TaskGroup(Logger log = {});
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task (from inside one of them: every other one).
  ~TaskGroup();

  // Starts `fn` on a new thread. `name` names the task in the panic record.
  // Throws std::system_error, with nothing started, when no thread can be
  // created.
  void Go(std::string name, std::function<void()> fn);

  // Waits for every task started so far; called from one of the group's
  // own tasks, for every other one. Wait(deadline) is true when they all
  // finished before the deadline; those still running are left to run.
  void Wait();
  bool Wait(TimePoint deadline);

  // Tasks started and not finished.
  int Running() const;

 private:
  struct State;
  const std::shared_ptr<State> state_;
};

}  // namespace kavo
