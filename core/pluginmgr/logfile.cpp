#include "core/pluginmgr/logfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/err.h"

namespace kavo::pluginmgr {

Result<std::unique_ptr<RotWriter>> RotWriter::Open(std::string path, int64_t maxBytes, int files) {
  std::unique_ptr<RotWriter> w(new RotWriter(std::move(path), maxBytes, files));
  MutexLock l(&w->mu_);
  if (Err e = w->OpenLocked()) return e;
  return w;
}

RotWriter::~RotWriter() { Close().IgnoreError(); }

Err RotWriter::OpenLocked() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Err::FromErrno("open " + path_, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Err::FromErrno("stat " + path_, e);
  }
  fd_ = fd;
  size_ = st.st_size;
  return Err();
}

Err RotWriter::RotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  auto numbered = [&](int n) { return path_ + "." + std::to_string(n); };
  ::unlink(numbered(files_ - 1).c_str());
  for (int n = files_ - 2; n >= 1; --n) ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
  if (files_ >= 2) {
    ::rename(path_.c_str(), numbered(1).c_str());
  } else {
    ::unlink(path_.c_str());
  }
  return OpenLocked();
}

size_t RotWriter::Write(std::string_view bytes) {
  MutexLock l(&mu_);
  if (fd_ < 0) return bytes.size();
  if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > max_bytes_) {
    if (RotateLocked()) return bytes.size();
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    off += static_cast<size_t>(w);
  }
  size_ += static_cast<int64_t>(off);
  return bytes.size();
}

Err RotWriter::Close() {
  MutexLock l(&mu_);
  if (fd_ < 0) return Err();
  int r = ::close(fd_);
  fd_ = -1;
  if (r != 0) return Err::FromErrno("close " + path_, errno);
  return Err();
}

}  // namespace kavo::pluginmgr
