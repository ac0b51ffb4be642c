// POSIX implementation of process.h.
//
// Windows facility                               | here (POSIX)
// -----------------------------------------------|----------------------------------------------
// CreatePipe (three anonymous pipes)             | pipe2(O_CLOEXEC); our ends O_NONBLOCK + poll
// CreateProcess, CREATE_NEW_PROCESS_GROUP,       | fork + execve on one long-lived spawner thread;
//   hidden window, working folder, env block     |   setpgid(0,0) in the child, chdir, explicit envp
// job object with KILL_ON_JOB_CLOSE              | PR_SET_PDEATHSIG(SIGKILL) in the child (core dies
//                                                |   -> plugin dies) + SIGKILL to the group at exit
//                                                |   + the guardian (core dies -> the rest of each
//                                                |   child's group dies, grandchildren included)
// TerminateJobObject / "taskkill /F /T /PID n"   | killpg(pgid, SIGKILL)
// "taskkill /T /PID n" (polite)                  | killpg(pgid, SIGTERM)
// WaitForSingleObject + GetExitCodeProcess       | waitid(WEXITED|WNOWAIT), reaped by Release()
// CancelIoEx / CloseHandle to end a blocked read | eventfd polled beside the pipe (Fd::Interrupt)
// SearchPath with PATHEXT                        | PATH walk with access(X_OK)
// exec.CommandContext with a time limit          | RunCaptured: poll until the deadline, killpg
#include "core/platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/base/mutex.h"
#include "core/base/task_group.h"
#include "core/base/text.h"

extern char** environ;

namespace kavo::platform {

namespace {

// ---- Fd helpers -------------------------------------------------------------

void SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Waits until `fd` is ready for `events` or the wake descriptor fires.
// Returns 0 when ready, an errno value otherwise (ECANCELED on wake).
int PollReady(int fd, int wake, short events) {
  for (;;) {
    struct pollfd p[2];
    p[0] = {fd, events, 0};
    p[1] = {wake, POLLIN, 0};
    int n = poll(p, wake >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (wake >= 0 && (p[1].revents & POLLIN)) return ECANCELED;
    if (p[0].revents != 0) return 0;  // ready, hang-up or error: the call will tell
  }
}

// Writing to a pipe whose reader died must be an error (EPIPE), not the end
// of the core. A handler somebody installed is left alone.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigaction(SIGPIPE, nullptr, &sa);
    if (sa.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  });
}

// ---- the spawner thread -----------------------------------------------------

// PR_SET_PDEATHSIG fires when the thread that forked the child ends, not the
// process. All forks therefore run on this thread, which is never stopped.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();  // leaked on purpose: lives as long as the process
    return *s;
  }

  // Runs fn on the spawner thread and waits for it. The signal is a shared
  // handle held by the task too, so firing it never touches our frame.
  void Run(std::function<void()> fn) EXCLUDES(mu_) {
    Signal done;
    {
      MutexLock l(&mu_);
      q_.push_back([this, fn = std::move(fn), done] {
        // The caller waits for `done` whatever fn does.
        RunGuarded(log_, "spawn", fn);
        done.Fire();
      });
    }
    queued_.Signal();
    done.Wait();
  }

 private:
  Spawner() : log_(Logger::Stderr(LogLevel::kError)), loop_(log_) {
    IgnoreSigpipe();
    loop_.Go("spawner", [this] { Loop(); });
  }

  void Loop() EXCLUDES(mu_) {
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock l(&mu_);
        while (q_.empty()) queued_.Wait(&mu_);
        fn = std::move(q_.front());
        q_.pop_front();
      }
      fn();
    }
  }

  Mutex mu_;
  CondVar queued_;
  std::deque<std::function<void()>> q_ GUARDED_BY(mu_);
  // No owner to hand a fault to: a panic goes to standard error.
  const Logger log_;
  // Never destroyed (see Get), so the thread is never joined.
  TaskGroup loop_;
};

// ---- the group guardian ------------------------------------------------------

// A job object with kill-on-close ends a plugin's whole tree however the core
// ends. PR_SET_PDEATHSIG reaches the direct child only, so whatever a plugin
// started in its group would outlive a core that was killed. The guardian is
// a small process forked once, before the first child: it learns the group of
// every child over a pipe that only the core writes to, and when that pipe
// reaches its end (the core exited, crashed or was killed) it sends SIGKILL
// to every group still registered and exits.
//
// A group is registered right after the fork and removed before its leader is
// reaped: while the leader is an unreaped zombie its pid cannot be reused, so
// the guardian never holds the number of a stranger's group while the core
// lives.
struct GuardianMsg {
  int32_t op;  // 1 = add, 2 = remove
  int32_t pgid;
};

constexpr size_t kGuardedMax = 8192;
pid_t g_guarded[kGuardedMax];  // the guardian's own copy after the fork

// Runs in the forked guardian: async-signal-safe calls only.
[[noreturn]] void GuardianMain(int r) {
  // Its own group, deaf to the terminal's and to polite signals: a Ctrl+C
  // meant for the core must not end the one process that cleans up after it.
  setpgid(0, 0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2}) {
    signal(sig, SIG_IGN);
  }
  prctl(PR_SET_NAME, "kavo-guardian");
  // Nothing of the core stays open here (its port, logs, plugin pipes).
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    for (int fd = 0; fd < 3; ++fd) {
      if (fd != r) dup2(null_fd, fd);
    }
  }
  if (r > 3) syscall(SYS_close_range, 3U, static_cast<unsigned>(r - 1), 0U);
  syscall(SYS_close_range, static_cast<unsigned>(r + 1), ~0U, 0U);
  size_t n = 0;
  for (;;) {
    GuardianMsg m;
    // Raw system calls: this process lives on after a fork of a threaded
    // program, so it stays clear of library wrappers that sanitizers hook.
    ssize_t got = syscall(SYS_read, r, &m, sizeof m);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof m)) break;  // the core is gone
    if (m.pgid <= 0) continue;
    if (m.op == 1 && n < kGuardedMax) {
      g_guarded[n++] = m.pgid;
    } else if (m.op == 2) {
      for (size_t i = 0; i < n; ++i) {
        if (g_guarded[i] == m.pgid) {
          g_guarded[i] = g_guarded[--n];
          break;
        }
      }
    }
  }
  for (size_t i = 0; i < n; ++i) syscall(SYS_kill, -g_guarded[i], SIGKILL);
  _exit(0);
}

class Guardian {
 public:
  static Guardian& Get() {
    static Guardian* g = new Guardian();  // leaked on purpose: its pipe must stay open until exit
    return *g;
  }

  // Forks the guardian once; later calls do nothing. Without a guardian
  // (pipe or fork failed) children still die with the core, their
  // grandchildren do not.
  void Start() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    if (started_) return;
    started_ = true;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      close(p[1]);
      GuardianMain(p[0]);
    }
    close(p[0]);
    if (pid < 0) {
      close(p[1]);
      return;
    }
    // Never block the core on the guardian: a full pipe drops the message.
    SetNonBlocking(p[1]);
    w_ = p[1];
  }

  void Add(pid_t pgid) EXCLUDES(mu_) { Send(1, pgid); }
  void Remove(pid_t pgid) EXCLUDES(mu_) { Send(2, pgid); }

 private:
  void Send(int32_t op, pid_t pgid) EXCLUDES(mu_) {
    int w_fd;
    {
      MutexLock l(&mu_);
      w_fd = w_;
    }
    // The descriptor, once set, stays open until the process exits.
    if (w_fd < 0) return;
    GuardianMsg m{op, static_cast<int32_t>(pgid)};
    ssize_t w;
    do {
      w = ::write(w_fd, &m, sizeof m);  // atomic: smaller than PIPE_BUF
    } while (w < 0 && errno == EINTR);
  }

  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  int w_ GUARDED_BY(mu_) = -1;
};

std::string EnvName(const std::string& entry) {
  auto eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

// Later entries win; names compare without regard to letter case (the
// product's environment rules are those of its Windows origin). The kept
// entry sits where its last occurrence was.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string name = ToLowerAscii(EnvName(*it));
    bool dup = false;
    for (const auto& s : seen) {
      if (s == name) {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    seen.push_back(name);
    out.push_back(*it);
  }
  return std::vector<std::string>(out.rbegin(), out.rend());
}

struct ChildFailure {
  int stage;  // 1 = chdir, 2 = exec, 3 = setup
  int err;
};

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ChildMain(const SpawnOptions& opts, char* const* argv, char* const* envp,
                            int in_r, int out_w, int err_w, int report_w, pid_t parent) {
  auto Fail = [&](int stage) {
    ChildFailure f{stage, errno};
    (void)!write(report_w, &f, sizeof f);
    _exit(127);
  };
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  for (int sig = 1; sig < 32; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    signal(sig, SIG_DFL);
  }
  if (setpgid(0, 0) != 0) Fail(3);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) Fail(3);
  if (getppid() != parent) _exit(127);  // the core died before the request took hold
  int fds[3] = {in_r, out_w, err_w};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] == target) {
      int fl = fcntl(target, F_GETFD);
      if (fl < 0 || fcntl(target, F_SETFD, fl & ~FD_CLOEXEC) != 0) Fail(3);
    } else if (dup2(fds[target], target) < 0) {
      Fail(3);
    }
  }
  if (!opts.dir.empty() && chdir(opts.dir.c_str()) != 0) Fail(1);
  // Anything a library opened without O_CLOEXEC stays with the core.
  syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  execve(opts.path.c_str(), argv, envp);
  Fail(2);
  _exit(127);
}

ExitStatus FromSiginfo(const siginfo_t& si) {
  ExitStatus st;
  if (si.si_code == CLD_EXITED) {
    st.exited = true;
    st.code = si.si_status;
  } else {
    st.exited = false;
    st.code = -1;
    st.signal = si.si_status;
  }
  return st;
}

}  // namespace

// ---- Fd ---------------------------------------------------------------------

Result<std::pair<Fd, Fd>> NewPipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Err::FromErrno("pipe", errno);
  return std::pair<Fd, Fd>(Fd(p[0]), Fd(p[1]));
}

Fd::Fd(int fd) : fd_(fd) {
  IgnoreSigpipe();
  if (fd_ >= 0) {
    SetNonBlocking(fd_);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
}

Fd::Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)), wake_(std::exchange(o.wake_, -1)) {}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    wake_ = std::exchange(o.wake_, -1);
  }
  return *this;
}

void Fd::Close() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
  fd_ = -1;
  wake_ = -1;
}

void Fd::Interrupt() const {
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

Result<size_t> Fd::Read(char* buf, size_t n) const {
  if (fd_ < 0) return Err::FromErrno("read", EBADF);
  for (;;) {
    int pe = PollReady(fd_, wake_, POLLIN);
    if (pe == ECANCELED) return Err::New("read: file already closed", ErrKind::kEOF);
    if (pe != 0) return Err::FromErrno("read", pe);
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR || errno == EAGAIN) continue;
    return Err::FromErrno("read", errno);
  }
}

Err Fd::WriteAll(const char* data, size_t n) const {
  if (fd_ < 0) return Err::FromErrno("write", EBADF);
  size_t off = 0;
  while (off < n) {
    int pe = PollReady(fd_, wake_, POLLOUT);
    if (pe == ECANCELED) return Err::New("write: file already closed");
    if (pe != 0) return Err::FromErrno("write", pe);
    ssize_t w = ::write(fd_, data + off, n - off);
    if (w >= 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    return Err::FromErrno("write", errno);
  }
  return Err();
}

Result<size_t> Fd::WriteNow(const char* data, size_t n) const {
  if (fd_ < 0) return Err::FromErrno("write", EBADF);
  for (;;) {
    ssize_t w = ::write(fd_, data, n);
    if (w >= 0) return static_cast<size_t>(w);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    return Err::FromErrno("write", errno);
  }
}

// ---- ExitStatus, Child --------------------------------------------------------

std::string ExitStatus::Text() const {
  if (exited) return Sprintf("exit status %d", code);
  const char* name = sigdescr_np(signal);
  std::string s = name ? ToLowerAscii(name) : Sprintf("signal %d", signal);
  return "signal: " + s;
}

Child::~Child() { Release(); }

ExitStatus Child::WaitExit() {
  siginfo_t si;
  for (;;) {
    memset(&si, 0, sizeof si);
    if (waitid(P_PID, pid_, &si, WEXITED | WNOWAIT) == 0) return FromSiginfo(si);
    if (errno == EINTR) continue;
    // ECHILD: someone else reaped it; report what we can.
    ExitStatus st;
    return st;
  }
}

bool Child::TryWaitExit(ExitStatus* st) {
  siginfo_t si;
  memset(&si, 0, sizeof si);
  if (waitid(P_PID, pid_, &si, WEXITED | WNOWAIT | WNOHANG) != 0) {
    if (errno == ECHILD) {
      *st = ExitStatus{};
      return true;
    }
    return false;
  }
  if (si.si_pid == 0) return false;
  *st = FromSiginfo(si);
  return true;
}

void Child::SignalGroup(int sig) {
  MutexLock l(&mu_);
  // The leader is not reaped before Release, so the group id still names
  // this tree (or no group at all) and can never hit a stranger.
  if (released_ || pid_ <= 0) return;
  ::kill(-pid_, sig);
}

void Child::TermGroup() { SignalGroup(SIGTERM); }
void Child::KillGroup() { SignalGroup(SIGKILL); }

void Child::Release() {
  {
    MutexLock l(&mu_);
    if (released_ || pid_ <= 0) return;
    released_ = true;  // no group signal from here on
  }
  // The wait may be long: it runs without mu_, so that a concurrent
  // TermGroup/KillGroup returns at once instead of blocking behind it.
  Guardian::Get().Remove(pid_);  // before the reap frees the number
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// ---- Spawn ------------------------------------------------------------------

Result<std::unique_ptr<Child>> Spawn(const SpawnOptions& opts) {
  // Everything the child needs is prepared before fork.
  std::vector<std::string> env = DedupEnv(opts.env);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(opts.path.c_str()));
  for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int p_in[2] = {-1, -1}, p_out[2] = {-1, -1}, p_err[2] = {-1, -1}, p_rep[2] = {-1, -1};
  auto CloseAll = [&] {
    for (int* p : {p_in, p_out, p_err, p_rep}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) ::close(p[i]);
        p[i] = -1;
      }
    }
  };
  if (pipe2(p_in, O_CLOEXEC) != 0) return Err::FromErrno("pipe", errno);
  if (pipe2(p_out, O_CLOEXEC) != 0) {
    int e = errno;
    CloseAll();
    return Err::FromErrno("pipe", e);
  }
  if (!opts.merge_stderr && pipe2(p_err, O_CLOEXEC) != 0) {
    int e = errno;
    CloseAll();
    return Err::FromErrno("pipe", e);
  }
  if (pipe2(p_rep, O_CLOEXEC) != 0) {
    int e = errno;
    CloseAll();
    return Err::FromErrno("pipe", e);
  }

  pid_t pid = -1;
  int fork_errno = 0;
  Spawner::Get().Run([&] {
    Guardian::Get().Start();
    pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      ChildMain(opts, argv.data(), envp.data(), p_in[0], p_out[1],
                opts.merge_stderr ? p_out[1] : p_err[1], p_rep[1], parent);
    }
    if (pid < 0) fork_errno = errno;
    if (pid > 0) Guardian::Get().Add(pid);
  });
  if (pid < 0) {
    CloseAll();
    return Err::FromErrno("fork/exec " + opts.path, fork_errno);
  }
  setpgid(pid, pid);  // also from here, so the group exists before we return

  // Close the child's ends, then learn whether exec succeeded: the report
  // pipe closes on exec (nothing read) or carries the failure.
  for (int* fd : {&p_in[0], &p_out[1], &p_err[1], &p_rep[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  ChildFailure f{0, 0};
  ssize_t got;
  do {
    got = ::read(p_rep[0], &f, sizeof f);
  } while (got < 0 && errno == EINTR);
  ::close(p_rep[0]);
  p_rep[0] = -1;
  if (got == static_cast<ssize_t>(sizeof f)) {
    Guardian::Get().Remove(pid);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    CloseAll();
    if (f.stage == 1) return Err::FromErrno("chdir " + opts.dir, f.err);
    return Err::FromErrno("fork/exec " + opts.path, f.err);
  }

  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->stdin_w = Fd(p_in[1]);
  c->stdout_r = Fd(p_out[0]);
  if (!opts.merge_stderr) c->stderr_r = Fd(p_err[0]);
  return c;
}

// ---- LookPath, RunCaptured, environment --------------------------------------

namespace {
bool IsExecutableFile(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return access(p.c_str(), X_OK) == 0;
}
}  // namespace

Result<std::string> LookPath(const std::string& name, const std::string* path_env) {
  if (name.empty()) return Err::New("exec: no command");
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return Err::New(Sprintf("exec: %s: executable file not found", Quote(name).c_str()),
                    ErrKind::kNotExist);
  }
  std::string path = path_env ? *path_env : GetEnv("PATH");
  for (const auto& dir : Split(path, ":")) {
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (IsExecutableFile(cand)) return cand;
  }
  return Err::New(Sprintf("exec: %s: executable file not found in $PATH", Quote(name).c_str()),
                  ErrKind::kNotExist);
}

Err RunCaptured(const SpawnOptions& opts_in, Duration limit, RunResult* out, size_t max_output) {
  SpawnOptions opts = opts_in;
  opts.merge_stderr = true;
  RunResult local;
  RunResult& res = out ? *out : local;
  res = RunResult{};
  auto started = Spawn(opts);
  if (!started.ok()) return started.err();
  std::unique_ptr<Child> child = std::move(started.value());
  child->stdin_w.Close();  // the program reads end of stream

  TimePoint deadline = Clock::now() + limit;
  bool timed_out = false;
  char buf[4096];
  int fd = child->stdout_r.Get();
  // Read until end of stream (every holder of the pipe closed it) or the
  // deadline.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    size_t room = max_output > res.output.size() ? max_output - res.output.size() : 0;
    res.output.append(buf, std::min(room, static_cast<size_t>(r)));
  }
  // The program may close its output and linger: the deadline still holds.
  ExitStatus st;
  while (!timed_out && !child->TryWaitExit(&st)) {
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (timed_out) {
    child->KillGroup();
    st = child->WaitExit();
  } else {
    child->KillGroup();  // whatever the program left behind in its group
  }
  child->Release();
  res.status = st;
  if (timed_out) return Err::New("time limit exceeded: " + st.Text(), ErrKind::kDeadline);
  if (!st.exited || st.code != 0) return Err::New(st.Text());
  return Err();
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

std::string GetEnv(const char* name) {
  const char* v = getenv(name);
  return v ? std::string(v) : std::string();
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace kavo::platform
