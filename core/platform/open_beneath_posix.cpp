#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/base/text.h"
#include "core/platform/open_beneath.h"

namespace kavo::platform {

namespace {

// Closes a descriptor at the end of a scope unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

std::string RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return "";
  std::string out(r);
  ::free(r);
  return out;
}

Result<std::unique_ptr<ReadOnlyFile>> ReadOnlyFile::OpenBeneath(const std::string& root,
                                                                 const std::string& relative) {
  const std::vector<std::string> names = Split(relative, "/");
  for (const std::string& name : names) {
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
      return Errorf("open %s: not a plain relative path", relative.c_str());
    }
  }
  // O_PATH: walking needs search permission only, as an ordinary open does.
  FdGuard dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Err::FromErrno("open " + root, errno);
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    // O_NOFOLLOW on a single name: a link there fails with ELOOP (or ENOTDIR).
    int next = ::openat(dir.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Err::FromErrno("open " + relative, errno);
    dir.reset(next);
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  FdGuard file(::openat(dir.get(), names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return Err::FromErrno("open " + relative, errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Err::FromErrno("stat " + relative, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("open %s: not a regular file", relative.c_str());
  return std::unique_ptr<ReadOnlyFile>(
      new ReadOnlyFile(file.release(), static_cast<int64_t>(st.st_size), st.st_mtime));
}

ReadOnlyFile::~ReadOnlyFile() { ::close(fd_); }

Result<size_t> ReadOnlyFile::ReadAt(int64_t offset, char* buf, size_t n) const {
  for (;;) {
    ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Err::FromErrno("read", errno);
  }
}

}  // namespace kavo::platform
