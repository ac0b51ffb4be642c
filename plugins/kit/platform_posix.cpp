// POSIX implementation of the kit's operating-system calls.
//
// | here (POSIX)                                  | Windows                                  |
// |-----------------------------------------------|------------------------------------------|
// | fork + setpgid(0, 0) + execvp                 | CreateProcessW into a fresh job object   |
// | PR_SET_PDEATHSIG: child dies with its starter | job object with KILL_ON_JOB_CLOSE        |
// | killpg(SIGKILL)                               | TerminateJobObject                       |
// | rename (atomic within a folder)               | MoveFileExW(MOVEFILE_REPLACE_EXISTING)   |
// | mode 0600                                     | ACL of the owner only                    |
#include "plugins/kit/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kavo::kit::platform {

// Must run before anything prints, since earlier output would land between protocol lines.
int TakeProtocolOutput() {
  ::signal(SIGPIPE, SIG_IGN);  // a vanished core shows up as a failed write
  // The minimum of 3 keeps the copy clear of the standard descriptors, and close-on-exec keeps
  // programs the plugin starts from inheriting the protocol channel.
  int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  // With no copy available, descriptor 1 stays the protocol output and is not redirected.
  if (fd < 0) return 1;
  ::dup2(2, 1);
  return fd;
}

// A short write moves the start forward: if 4 of 10 bytes are taken, the next call offers the
// other 6. A closed pipe comes back as false only because TakeProtocolOutput ignores SIGPIPE,
// which would otherwise end the process.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

long ReadInput(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(0, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

// Returns true only once exec has succeeded. The report pipe tells: a successful exec closes its
// write end and the parent reads 0 bytes, while a failed one sends errno through it. On success
// the caller owns both descriptors and must reap the pid with WaitExit.
bool Spawn(const std::vector<std::string>& argv, Child* child, std::string* error) {
  if (argv.empty()) {
    *error = "empty argument vector";
    return false;
  }
  // Everything the child touches is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  // These pointers lead into argv's own strings, which must stay unchanged until the fork; execvp
  // needs the closing null.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Close-on-exec matters because several workers may spawn at once: a write end inherited by
  // another program would keep this pipe from ever reaching its end. The dup2 copies in the child
  // do not carry the flag, so they survive exec.
  int out[2], err[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    ::close(out[0]), ::close(out[1]);
    return false;
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    return false;
  }
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Taken before fork so the child can notice a parent that died before the death signal was
  // armed; no signal would come for that death.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the starter is already gone
    ::signal(SIGPIPE, SIG_DFL);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execvp(args[0], args.data());
    // Saved first, as the write may change errno.
    int code = errno;
    ssize_t ignored = ::write(report[1], &code, sizeof(code));
    (void)ignored;
    ::_exit(127);
  }
  // The closes that follow may overwrite errno. The parent has to drop its write ends, or the read
  // of the report pipe would never see the end.
  int fork_errno = errno;
  if (null_fd >= 0) ::close(null_fd);
  ::close(out[1]), ::close(err[1]), ::close(report[1]);
  if (pid < 0) {
    ::close(out[0]), ::close(err[0]), ::close(report[0]);
    *error = std::strerror(fork_errno);
    return false;
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before any kill
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_errno, sizeof(exec_errno));
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full int means exec failed. The child is exiting, so it is reaped here and leaves no zombie.
  if (n == sizeof(exec_errno)) {
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]), ::close(err[0]);
    *error = std::string(argv[0]) + ": " + std::strerror(exec_errno);
    return false;
  }
  child->pid = pid;
  child->out_fd = out[0];
  child->err_fd = err[0];
  return true;
}

// A timeout, an error or an interrupting signal leaves both flags false, so the caller can simply
// loop.
void WaitReadable(const int fds[2], bool ready[2], int timeout_ms) {
  pollfd p[2];
  for (int i = 0; i < 2; i++) {
    p[i].fd = fds[i];
    p[i].events = POLLIN;
    p[i].revents = 0;
    ready[i] = false;
  }
  // poll skips negative descriptors, which is what lets -1 mark a closed one.
  int n = ::poll(p, 2, timeout_ms);
  if (n <= 0) return;
  // A hang-up counts as ready so that the caller reads on and gets the 0 that marks the end.
  for (int i = 0; i < 2; i++) ready[i] = fds[i] >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

long ReadSome(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

void KillGroup(long pid) {
  // The child's pid is also its group id. The guard matters because killpg(0) would hit the
  // caller's own group.
  if (pid > 0) ::killpg(static_cast<pid_t>(pid), SIGKILL);
}

// Reaps the pid, so call it once per child and after any KillGroup, as the number may be reused
// afterwards. A program ended by SIGKILL (9) gives 128 + 9 = 137; -1 means that no status could be
// had.
int WaitExit(long pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool CreateExclusive(const std::string& path) {
  // O_EXCL makes the creation itself the reservation: of two jobs trying the same name, one
  // succeeds and the other gets false.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool WriteFileReplace(const std::string& path, const std::string& bytes, bool owner_only) {
  // Written beside the target and renamed over it, so a reader never sees
  // half a file; an owner-only file is created with that mode from the start.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  mode_t mode = owner_only ? 0600 : 0644;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  // fchmod sets the exact mode despite the umask or a leftover temporary file. Syncing before the
  // rename keeps a crash from leaving the new name on unwritten data.
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  // close stands first so that it runs even when an earlier step has failed.
  ok = ::close(fd) == 0 && ok;
  // On failure the target keeps its old content.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool Rename(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

// lstat does not follow links, so a dangling link also counts as a taken name. IsRegularFile uses
// stat and judges what the link points to.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

bool ReadFile(const std::string& path, std::string* out, size_t max_bytes) {
  // Non-blocking open: a FIFO put where a file was checked never hangs us.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  // The type is checked on the open descriptor, so it describes the very file that is read,
  // whatever happens to the path.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out->clear();
  char buf[65536];
  // Each read is capped by what is left: with a limit of 70000, at most 65536 bytes come first and
  // then at most 4464. A shorter file ends the loop early and still counts as success.
  while (out->size() < max_bytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof(buf), max_bytes - out->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string ExecutableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  // readlink adds no closing zero, so the length has to be passed.
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  // "/opt/a/plugin" gives "/opt/a"; "/plugin" gives "/", not an empty string.
  return slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
}

std::string WorkingDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof(buf)) ? std::string(buf) : std::string();
}

}  // namespace kavo::kit::platform
