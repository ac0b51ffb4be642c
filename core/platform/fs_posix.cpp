// POSIX implementation of fs.h.
//
// Windows facility                                 | here (POSIX)
// -------------------------------------------------|------------------------------------------------
// CreateDirectoryW, one level at a time            | mkdir, one level at a time
// FindFirstFileW / FindNextFileW                   | opendir / readdir
// GetFileAttributesW                               | stat / lstat
// OpenProcess to tell a live writer                | kill(pid, 0) and /proc/<pid>/stat
// MoveFileExW(MOVEFILE_REPLACE_EXISTING)           | rename
// FlushFileBuffers on a folder handle              | fsync of the folder
#include "core/platform/fs.h"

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

Result<std::string> ReadFileLimited(const std::string& path, int64_t limit, bool* too_large) {
  if (too_large) *too_large = false;
  auto f = platform::File::Open(path, platform::OpenFor::kRead);
  if (!f.ok()) return f.err();
  return f->ReadAll(limit, too_large);
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileLimited(path, -1); }

Err WriteFileAtomic(const std::string& path, std::string_view data, platform::FileMode mode,
                    platform::FileMode dir_mode) {
  const std::string dir = DirName(path);
  if (Err e = MkdirAll(dir, dir_mode)) return e;
  // The suffix is random so that the temporary name cannot be predicted.
  auto suffix = RandomBytes(8);
  if (!suffix.ok()) return Wrap(suffix.err(), "create temp");
  const std::string tmp =
      JoinPath(dir, "." + BaseName(path) + ".tmp-" + std::to_string(::getpid()) + "-" + HexEncode(*suffix));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err::FromErrno("create temp", errno);
  // Unnamed: its errors read "write: …", "sync: …", "close: …".
  platform::File f = platform::File::FromDescriptor(fd, "");
  auto Fail = [&](Err e) {
    f.Close().IgnoreError();
    ::unlink(tmp.c_str());
    return e;
  };
  f.SetMode(mode).IgnoreError();
  if (Err e = f.WriteAll(data)) return Fail(e);
  if (Err e = f.Sync()) return Fail(e);
  if (Err e = f.Close()) return Fail(e);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(Err::FromErrno("rename", errno));
  return Err();
}

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path, platform::FileMode mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Err::FromErrno("open " + path, errno);
  // Unnamed: its errors read "write: …", "sync: …".
  return std::unique_ptr<AppendFile>(new AppendFile(platform::File::FromDescriptor(fd, "")));
}

Err SyncDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err::FromErrno("open " + path, errno);
  return platform::File::FromDescriptor(fd, path).Sync();
}

namespace {

// True when the temporary `name` (the part after ".tmp-") names a process
// that is gone: a writer that died before its rename.
bool WriterGone(std::string_view name) {
  long pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end == name.data() + name.size() || *end != '-' || pid <= 0) return false;
  if (pid == ::getpid()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  // A process killed but not yet reaped by its parent still answers
  // kill(0); it is a zombie ("Z" after the command name) and writes nothing.
  auto stat = ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat.ok()) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

}  // namespace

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

Err MkdirAll(const std::string& path, platform::FileMode mode) {
  if (path.empty()) return Err();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Err();
    return Err::New("mkdir " + path + ": not a directory");
  }
  std::string parent = DirName(path);
  if (parent != path && !parent.empty()) {
    if (Err e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Err::FromErrno("mkdir " + path, errno);
  return Err();
}

Err RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Err::New("remove " + path + ": " + ec.message());
  return Err();
}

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
  std::sort(names.begin(), names.end());
  return names;
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : CleanPath(abs.string());
}

}  // namespace kavo
