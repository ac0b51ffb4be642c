// Child processes: start with pipes in a new process group, signal the group,
// wait for the exit, locate executables on PATH, run a short program with a
// time limit and captured output.
//
// Every operating-system call of the plugin host lives behind this header;
// process_posix.cpp is the POSIX implementation. A Windows port adds
// process_windows.cpp with the facilities named in the table there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/err.h"
#include "core/base/mutex.h"
#include "core/base/sync.h"

namespace kavo::platform {

// An owned file descriptor. Blocking reads and writes can be interrupted
// from another thread with Interrupt(): on POSIX closing a descriptor does
// not wake a thread blocked on it (and would let the number be reused under
// it), so "closing a pipe to end its reader" is Interrupt() followed by
// Close() once the reader has returned.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd);
  Fd(Fd&& o) noexcept;
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Closes the descriptor. REQUIRES: no other thread is inside Read/WriteAll.
  void Close();
  // Makes every blocked and later Read/WriteAll return an error at once.
  // Safe from any thread, any number of times.
  void Interrupt() const;

  // Reads up to n bytes; 0 = end of stream. Retries on EINTR.
  Result<size_t> Read(char* buf, size_t n) const;
  // Writes all bytes (retrying on EINTR and short writes). A vanished reader
  // gives an error (EPIPE), never a signal: SIGPIPE is ignored once an Fd exists.
  Err WriteAll(const char* data, size_t n) const;
  // Writes what the descriptor takes now, without waiting: the byte count
  // (0 when it is full). On a pipe, n <= 4096 bytes go whole or not at all.
  Result<size_t> WriteNow(const char* data, size_t n) const;

 private:
  int fd_ = -1;
  int wake_ = -1;  // eventfd that Interrupt() makes readable
};

// A new pipe: its read end, then its write end, both close-on-exec.
Result<std::pair<Fd, Fd>> NewPipe();

struct SpawnOptions {
  std::string path;               // executable, absolute or relative to dir
  std::vector<std::string> args;  // argv[1..]; argv[0] is path
  std::vector<std::string> env;   // "NAME=value" entries; later duplicates win
  std::string dir;                // working directory; empty = inherit
  // Merge standard error into standard output (one pipe), for RunCaptured.
  bool merge_stderr = false;
};

// How a process ended.
struct ExitStatus {
  bool exited = false;    // ended through exit(); code is valid
  int code = -1;          // exit code, -1 when ended by a signal
  int signal = 0;         // terminating signal, 0 when exited
  std::string Text() const;  // "exit status 1", "signal: killed"
};

// A started child. The child is the leader of a new process group (pgid ==
// pid) so that its whole tree can be signalled. Its pipe ends are owned here
// and may be moved out.
class Child {
 public:
  ~Child();
  pid_t Pid() const { return pid_; }

  Fd stdin_w;   // write end of the child's standard input
  Fd stdout_r;  // read end of its standard output
  Fd stderr_r;  // read end of its standard error (invalid with merge_stderr)

  // Waits until the process has ended, without reaping it: while it is a
  // zombie its pid and group id cannot be reused, so group signals stay
  // safe until Release. Only one thread may call WaitExit.
  ExitStatus WaitExit();
  // Non-blocking check; true and *st filled when the process has ended.
  bool TryWaitExit(ExitStatus* st);

  // SIGTERM to the group: the polite request to end the process tree.
  void TermGroup() EXCLUDES(mu_);
  // SIGKILL to the group: forced end of the process tree.
  void KillGroup() EXCLUDES(mu_);
  // Reaps the process (waiting for it if needed) and disables further group
  // signals. Idempotent; called by the destructor.
  void Release() EXCLUDES(mu_);

 private:
  friend Result<std::unique_ptr<Child>> Spawn(const SpawnOptions& opts);
  Child() = default;
  void SignalGroup(int sig) EXCLUDES(mu_);

  pid_t pid_ = -1;
  Mutex mu_;
  bool released_ GUARDED_BY(mu_) = false;
};

// Starts a process with three pipes (or two with merge_stderr) in a new
// process group. Every descriptor the core opens is close-on-exec; the child
// gets only its three standard streams. The child is asked to receive
// SIGKILL when the core dies: the request is tied to the spawning thread, so
// all spawns run on one thread that lives as long as the process.
Result<std::unique_ptr<Child>> Spawn(const SpawnOptions& opts);

// Looks an executable name up on the PATH given (the core's own PATH when
// `path_env` is null). A name containing a slash is checked as it is.
Result<std::string> LookPath(const std::string& name, const std::string* path_env = nullptr);

struct RunResult {
  std::string output;  // standard output and standard error together
  ExitStatus status;
};

// Runs a program to completion with a time limit, collecting its output (at
// most `max_output` bytes are kept). Past the limit the process group is
// killed and the error says so ("signal: killed" after "timeout").
// A failure to start or a non-zero exit is an error; *out (when given)
// receives what was collected either way.
Err RunCaptured(const SpawnOptions& opts, Duration limit, RunResult* out,
                size_t max_output = 1 << 20);

// The core's own process ID.
int CurrentProcessId();

// The value of an environment variable of the core, or "" when unset.
std::string GetEnv(const char* name);
// The core's whole environment as "NAME=value" entries, in their order.
std::vector<std::string> Environ();

}  // namespace kavo::platform
