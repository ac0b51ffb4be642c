/*
 * Wraps POSIX file calls so that failures come back as error values, and adds lexical path helpers
 * that never touch the disk. Whole files are replaced by writing a temporary next to the target
 * and renaming it; a writer that dies in between leaves its temporary behind, and a separate sweep
 * removes it. Writer and sweep depend on the same name pattern, with the process id in it, so both
 * must change together. Append files take the other route and write in place through one open
 * descriptor.
 */
#include "core/base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "core/base/rand.h"
#include "core/base/text.h"

namespace kavo {

namespace {

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// A single write may take only part of the data, so the loop goes on from the offset reached. An
// interrupted call is repeated; after any other error, a leading part may already be written.
Err WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err::FromErrno("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  return Err();
}

}  // namespace

// Reads to end of file without asking for the size first, which also suits /proc files that report
// size zero. A negative limit means none. The flag is set only for an oversized file, so a caller
// can tell that from an I/O failure.
Result<std::string> ReadFileLimited(const std::string& path, int64_t limit, bool* too_large) {
  if (too_large) *too_large = false;
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return Err::FromErrno("open " + path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err::FromErrno("read " + path, errno);
    }
    if (n == 0) break;
    // Tested before appending, so the result never grows past the limit. With a limit of 10 and 8
    // bytes held, 2 more are accepted and 3 more are refused.
    if (limit >= 0 && static_cast<int64_t>(out.size()) + n > limit) {
      if (too_large) *too_large = true;
      return Errorf("%s: file larger than %lld bytes", path.c_str(), static_cast<long long>(limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileLimited(path, -1); }

// The temporary lives in the target's own directory because rename cannot cross file systems.
// Readers see the old content or the new, never a mixture. Making the new directory entry durable
// is a separate step, done by SyncDir.
Err WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, mode_t dir_mode) {
  const std::string dir = DirName(path);
  if (Err e = MkdirAll(dir, dir_mode)) return e;
  // The suffix is random so that the temporary name cannot be predicted.
  auto suffix = RandomBytes(8);
  if (!suffix.ok()) return Wrap(suffix.err(), "create temp");
  const std::string tmp =
      JoinPath(dir, "." + BaseName(path) + ".tmp-" + std::to_string(::getpid()) + "-" + HexEncode(*suffix));
  // O_EXCL refuses a name that already exists, symbolic links included. The file starts private to
  // its owner and gets the requested mode just below, where the umask no longer applies.
  Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (f.fd < 0) return Err::FromErrno("create temp", errno);
  // Callers build the error before this runs, so the close and unlink here cannot disturb the
  // errno it was made from.
  auto fail = [&](Err e) {
    if (f.fd >= 0) {
      ::close(f.fd);
      f.fd = -1;
    }
    ::unlink(tmp.c_str());
    return e;
  };
  (void)::fchmod(f.fd, mode);
  if (Err e = WriteAll(f.fd, data)) return fail(e);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete content.
  if (::fsync(f.fd) != 0) return fail(Err::FromErrno("sync", errno));
  const int fd = f.fd;
  // Ownership is given up before closing, since the number may be reused at once by another
  // thread. Neither the failure path nor the destructor may close it a second time.
  f.fd = -1;
  if (::close(fd) != 0) return fail(Err::FromErrno("close", errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Err::FromErrno("rename", errno));
  return Err();
}

// With O_APPEND each write goes to the current end of the file, even if another process has
// extended it. The mode matters only when the file is created, and the umask applies to it.
Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Err::FromErrno("open " + path, errno);
  return std::unique_ptr<AppendFile>(new AppendFile(fd));
}

AppendFile::~AppendFile() { ::close(fd_); }

Err AppendFile::Append(std::string_view data) { return WriteAll(fd_, data); }

// fdatasync flushes the data and the file size needed to read it back, but can skip timestamps.
Err AppendFile::Sync() {
  if (::fdatasync(fd_) != 0) return Err::FromErrno("sync", errno);
  return Err();
}

Err SyncDir(const std::string& path) {
  Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return Err::FromErrno("open " + path, errno);
  if (::fsync(d.fd) != 0) return Err::FromErrno("sync " + path, errno);
  return Err();
}

namespace {

// True when the temporary `name` (the part after ".tmp-") names a process
// that is gone: a writer that died before its rename.
bool WriterGone(std::string_view name) {
  long pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // A name such as "4211-ab12" yields 4211 and stops at the dash. Any other shape counts as still
  // in use. Zero and negative ids are refused because kill would take them as process groups.
  if (ec != std::errc() || end == name.data() + name.size() || *end != '-' || pid <= 0) return false;
  // Another thread of this process may be in the middle of its write.
  if (pid == ::getpid()) return false;
  // Signal 0 only probes. A process of another user fails with EPERM yet exists, so only ESRCH
  // means gone.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  // A process killed but not yet reaped by its parent still answers
  // kill(0); it is a zombie ("Z" after the command name) and writes nothing.
  auto stat = ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat.ok()) return false;
  // The command name may itself contain parentheses, so the last one is the true end: in "77 (a)
  // b) Z 1" the state letter stands two characters after it.
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

}  // namespace

// A temporary goes when it is old enough or when its writer is gone, whichever holds first. This
// is best effort: an unreadable directory gives 0, and only files actually unlinked are counted.
int RemoveAtomicTemps(const std::string& path, std::chrono::seconds min_age) {
  const std::string dir = DirName(path);
  const std::string prefix = "." + BaseName(path) + ".tmp-";
  auto names = ReadDirNames(dir);
  if (!names.ok()) return 0;
  const time_t now = ::time(nullptr);
  int removed = 0;
  for (const auto& n : *names) {
    if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string tmp = JoinPath(dir, n);
    struct stat st;
    if (::lstat(tmp.c_str(), &st) != 0) continue;
    // A modification time in the future (a clock set back) is not stale.
    const bool stale = now - st.st_mtime >= min_age.count();
    if (!stale && !WriterGone(std::string_view(n).substr(prefix.size()))) continue;
    if (::unlink(tmp.c_str()) == 0) removed++;
  }
  return removed;
}

// Creates missing parents first by recursion, each with the same mode. Because stat follows links,
// a link to a directory is accepted as one. An empty path succeeds without doing anything.
Err MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Err();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Err();
    return Err::New("mkdir " + path + ": not a directory");
  }
  std::string parent = DirName(path);
  // DirName maps "/" and "." to themselves, which ends the recursion.
  if (parent != path && !parent.empty()) {
    if (Err e = MkdirAll(parent, mode)) return e;
  }
  // Another process may create the directory between the stat and this call, so EEXIST is not a
  // failure.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Err::FromErrno("mkdir " + path, errno);
  return Err();
}

// A path that does not exist is no error, and symbolic links are removed without following them.
Err RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Err::New("remove " + path + ": " + ec.message());
  return Err();
}

// lstat looks at the entry itself, so a dangling link counts as existing.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Err::FromErrno("open " + path, errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir gives no particular order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Puts one slash at the seam: "a/" and "/b" give "a/b". An absolute second part therefore lands
// below the first and does not replace it.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

// Works from the current directory without resolving links, so the path need not exist. If that
// fails, the input comes back unchanged.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : CleanPath(abs.string());
}

// Purely lexical: "/a/./b/../c" becomes "/a/c" and "a/.." becomes ".". Since links are not looked
// up, removing a name before ".." can lead elsewhere than the kernel would when that name is a
// link.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A relative path keeps the leading ".." it cannot cancel, so "../../x" stays whole; at the
      // root they are dropped, and "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
      continue;
    }
    parts.emplace_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/a/b/" gives "b", while "/" alone gives an empty name.
  size_t pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  // The parent of "/x" is the root; cutting at position 0 would give an empty string.
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

}  // namespace kavo
