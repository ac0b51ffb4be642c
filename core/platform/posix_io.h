// Descriptor loops shared by the POSIX implementation files of this folder
// (never included elsewhere): every read and write of a file descriptor
// retries EINTR, and a write continues after a short count, here and only
// here.
#pragma once

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace kavo::platform::posix {

// Writes all `n` bytes. Returns 0, or the errno of the write that failed.
inline int WriteFully(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// One read of up to `n` bytes; -1 with errno set on failure.
inline ssize_t ReadOnce(int fd, char* buf, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

// One read of up to `n` bytes at `offset`; -1 with errno set on failure.
inline ssize_t ReadOnceAt(int fd, char* buf, size_t n, off_t offset) {
  ssize_t r;
  do {
    r = ::pread(fd, buf, n, offset);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace kavo::platform::posix
