// The channel to one running plugin process: request identifiers, the table
// of requests awaiting an answer, the writer / reader / standard-error tasks,
// and the errors callers receive when the process is gone.
//
// Lock order: a supervisor record's lock may be held while taking mu_, never
// the other way round. mu_ is never held while writing to a pipe, waiting
// (except for a progress call in progress, see generate) or calling a
// progress sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/base/context.h"
#include "core/base/err.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/base/sync.h"
#include "core/base/task_group.h"
#include "core/contract/records.h"
#include "core/platform/process.h"
#include "core/pluginmgr/logfile.h"

namespace kavo::pluginmgr {

// What a response delivers to the waiting request.
struct RpcResult {
  Json result;  // raw result (null when absent)
  Err err;      // the plugin's error, or the dead-process error
};

class Process : public std::enable_shared_from_this<Process> {
 public:
  // `grp` may be null (then group kills do nothing). The pipes belong to
  // the process from now on.
  Process(std::string id, std::string cmd, std::shared_ptr<platform::Child> grp, Logger log,
          int maxGarbage, platform::Fd stdinW, platform::Fd stdoutR, platform::Fd stderrR);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& Id() const { return id_; }
  int Pid() const { return pid_; }

  // Sends a request and waits for its answer or the end of the context.
  Result<Json> Call(const Context& ctx, const std::string& method, const Json& params);
  // Sends "generate"; progress for params.JobID goes to `sink` while the
  // request is outstanding. When the context ends first, "cancel" is sent
  // and the generate's own answer is awaited at most `cancelWait` (progress
  // still flows meanwhile); the context's error is returned either way.
  // Once generate returns, `sink` is not running and is never called again:
  // it may hold references into the caller's frame.
  Result<contract::GenerateResult> Generate(const Context& ctx, contract::ProgressSink sink,
                                            Duration cancelWait,
                                            const contract::GenerateParams& params);

  std::string Fault() const EXCLUDES(mu_);
  void SetFault(const std::string& reason) EXCLUDES(mu_);  // the first fault wins
  void SetKillReason(const std::string& reason) EXCLUDES(mu_);
  std::string ExitReason() const EXCLUDES(mu_);
  Err DeadErr() const EXCLUDES(mu_);
  void FailPending() EXCLUDES(mu_);
  void Forget(const std::string& id) EXCLUDES(mu_);

  void MarkIntentional() { intentional_.store(true); }
  bool Intentional() const { return intentional_.load(); }

  // Group operations (nothing without a group).
  void KillGroup();
  void TermGroup();

  const Signal& Exited() const { return exited_; }
  const Signal& Done() const { return done_; }

  // Starts the writer, reader and standard-error tasks; standard error goes
  // to `errLog` (null = discarded).
  void StartIO(std::shared_ptr<RotWriter> errLog);
  // The exit watcher's body (launch.cpp runs it on its own task).
  // REQUIRES: StartIO was called.
  void Watch(std::shared_ptr<RotWriter> errLog, std::function<void(std::shared_ptr<Process>)> OnExit);
  // Records how the process ended.
  void SetExitStatus(const platform::ExitStatus& st) EXCLUDES(mu_);

 private:
  struct Sent {
    std::string id;
    std::shared_ptr<OneShot<RpcResult>> slot;
  };
  // A progress sink registered by one generate. The entry outlives its place
  // in jobs_ for as long as the reader is inside the sink.
  struct JobSink {
    contract::ProgressSink sink;
    int calling = 0;  // calls in progress on the reader; guarded by mu_
  };
  Result<Sent> Send(const Context& ctx, const std::string& method, const Json& params) EXCLUDES(mu_);
  // Takes the sink out of jobs_ and waits until no call of it is in progress.
  void UnregisterSink(const std::string& jobId, const std::shared_ptr<JobSink>& entry) EXCLUDES(mu_);
  // Sends encoded bytes to the plugin's input, in order with every other
  // message and never interleaved with one: on the caller when nothing waits
  // before them and the pipe takes them whole at once (no thread hand-off),
  // else through the writer task. Waits for room in the writer's queue;
  // false when `giveUp` fired first. True when the process is gone (the
  // bytes are dropped; FailPending tells the caller).
  bool Enqueue(std::string bytes, const Signal* giveUp) EXCLUDES(write_mu_);
  // Wakes whoever waits on write_cv_ (the writer, a caller waiting for room).
  void WakeWriters() EXCLUDES(write_mu_);

  void WriteLoop();
  void ReadLoop();
  void StderrLoop(std::shared_ptr<RotWriter> dest);
  bool HandleLine(const std::string& trimmed);
  void HandleNotification(const std::string& method, const Json& params);
  void HandleResponse(const Json& id, RpcResult res);
  void DiscardStdout();

  const std::string id_;
  const std::string cmd_;
  const std::shared_ptr<platform::Child> grp_;
  const int pid_;
  const Logger log_;
  const int max_garbage_;
  platform::Fd stdin_;
  platform::Fd stdout_reader_;
  platform::Fd stderr_reader_;

  // What the writer task sends, oldest first; bounded by kWriteQueueSize.
  // `writing_`: the writer holds a message taken from the queue and not yet
  // sent whole. A caller writes itself only while both are empty/false.
  Mutex write_mu_;
  CondVar write_cv_;  // a message queued or sent, or the process exited
  std::deque<std::string> writes_ GUARDED_BY(write_mu_);
  bool writing_ GUARDED_BY(write_mu_) = false;

  mutable Mutex mu_;
  CondVar sink_idle_;  // a progress call ended (JobSink::calling dropped)
  std::map<std::string, std::shared_ptr<OneShot<RpcResult>>> pending_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<JobSink>> jobs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::string fault_reason_ GUARDED_BY(mu_);
  std::string kill_reason_ GUARDED_BY(mu_);
  std::optional<platform::ExitStatus> exit_status_ GUARDED_BY(mu_);

  std::atomic<uint64_t> seq_{0};
  std::atomic<bool> intentional_{false};
  Signal exited_, writer_done_, reader_done_, stderr_done_, done_;

  // The writer, reader and standard-error tasks. Last member: destroyed
  // first, while everything the tasks use still exists.
  TaskGroup io_;
};

}  // namespace kavo::pluginmgr
