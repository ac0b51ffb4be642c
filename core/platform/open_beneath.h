// Files read below a trusted folder, opened so that nothing below the folder
// can redirect the open: a path checked once (its real path lies inside the
// folder) may have a component swapped for a link before it is opened, so
// the open itself walks the path one component at a time and refuses links.
//
// Windows counterpart: CreateFileW on each component with
// FILE_FLAG_OPEN_REPARSE_POINT, refusing reparse points
// (GetFileInformationByHandleEx); here an openat walk with O_NOFOLLOW.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "core/base/err.h"
#include "core/platform/files.h"

namespace kavo::platform {

// The absolute path with every link resolved, or "" when it cannot be
// resolved (a missing component, a loop).
std::string RealPath(const std::string& path);

// A regular file open for reading.
class ReadOnlyFile {
 public:
  // Opens `root`/`relative`. The root is opened as given (links in its own
  // path are followed: it is the caller's trusted folder); below it no
  // component may be a link, and `relative` must be "/"-separated names
  // without empty, "." or ".." components. Links, folders, devices and
  // FIFOs are refused (a FIFO without waiting for a writer); an error of kind
  // kNotExist means the file is not there.
  static Result<std::unique_ptr<ReadOnlyFile>> OpenBeneath(const std::string& root, const std::string& relative);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Size in bytes and modification time (seconds since the epoch) when opened.
  int64_t Size() const { return size_; }
  time_t ModTime() const { return mtime_; }

  // Reads up to `n` bytes at `offset`; 0 at the end of the file. Safe to
  // call from several threads at once.
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const;

 private:
  ReadOnlyFile(File file, int64_t size, time_t mtime) : file_(std::move(file)), size_(size), mtime_(mtime) {}
  const File file_;
  const int64_t size_;
  const time_t mtime_;
};

}  // namespace kavo::platform
