#include "core/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kavo::platform {

namespace {

struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

Err TooLarge(int64_t size, int64_t limit, bool* too_large) {
  if (too_large != nullptr) *too_large = true;
  return Errorf("file too large (%lld bytes > %lld)", static_cast<long long>(size), static_cast<long long>(limit));
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, int64_t limit, bool* too_large) {
  if (too_large != nullptr) *too_large = false;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer; it has no effect on the regular files that are read below.
  OwnedFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return Err::FromErrno("open " + path, errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return Err::FromErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Err::New(path + ": not a regular file");
  if (st.st_size > limit) return TooLarge(st.st_size, limit, too_large);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit + 1 - static_cast<int64_t>(out.size())));
    ssize_t n = ::read(f.fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err::FromErrno("read " + path, errno);
    }
    if (n == 0) break;
    if (static_cast<int64_t>(out.size()) + n > limit) {
      return TooLarge(static_cast<int64_t>(out.size()) + n, limit, too_large);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace kavo::platform
