// POSIX implementation of files.h.
//
// Windows facility                                 | here (POSIX)
// -------------------------------------------------|------------------------------------------------
// CreateFileW (GENERIC_READ / CREATE_NEW /         | open with O_RDONLY / O_CREAT|O_EXCL /
//   CREATE_ALWAYS / FILE_APPEND_DATA)              |   O_CREAT|O_TRUNC / O_APPEND, always O_CLOEXEC
// ReadFile, WriteFile in a loop                    | read / write retrying EINTR and short counts
// ReadFile with an OVERLAPPED offset               | pread
// FlushFileBuffers                                 | fsync / fdatasync
// GetFileInformationByHandle                       | fstat
// SetFileInformationByHandle (attributes)          | fchmod (Windows keeps only the read-only bit)
// CreateFileW CREATE_NEW on a random name          | open O_CREAT|O_EXCL on a random name
// CreateDirectoryW on a random name                | mkdir on a random name + chmod
// MoveFileExW(MOVEFILE_REPLACE_EXISTING)           | rename (files and folders)
// DeleteFileW                                      | unlink
// GetFileAttributesExW (with / without following   | stat / lstat
//   reparse points), SetFileAttributesW            |   chmod
// GetCurrentDirectoryW                             | getcwd
#include "core/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/rand.h"
#include "core/base/text.h"
#include "core/platform/posix_io.h"

namespace kavo::platform {

namespace {

// Sets the flag and builds the error in one place, so both size checks of ReadRegularFile answer
// alike. The flag is optional.
Err TooLarge(int64_t size, int64_t limit, bool* too_large) {
  if (too_large != nullptr) *too_large = true;
  return Errorf("file too large (%lld bytes > %lld)", static_cast<long long>(size), static_cast<long long>(limit));
}

// A device, FIFO or socket matches no branch and keeps the default kOther. kLink can come only
// from lstat, since stat follows links and fstat sees the opened file.
FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::kDir;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileKind::kLink;
  }
  info.size = st.st_size;
  info.mod_time = st.st_mtime;
  // Drops the file type bits: 0100644 becomes 0644.
  info.mode = st.st_mode & 07777;
  return info;
}

// 16 hex digits for a name nobody can predict.
Result<std::string> RandomName() {
  // Each byte gives two hex digits, so 8 bytes make the 16.
  auto bytes = RandomBytes(8);
  if (!bytes.ok()) return bytes.err();
  return HexEncode(*bytes);
}

// Tries fresh random names until one is created (a clash is all but
// impossible; a few tries make it so).
// Errors read "<what>: …".
template <typename MakeFn>
Result<std::string> CreateUnique(const std::string& what, const std::string& stem, std::string_view suffix,
                                 MakeFn make) {
  // make must return false with errno still set by its failed call, because the loop decides on
  // errno. Only EEXIST leads to another name; any other error ends it at once. Attempts run from 0
  // to 16, so after 17 clashes the EEXIST itself is returned.
  for (int attempt = 0;; ++attempt) {
    auto random = RandomName();
    if (!random.ok()) return Wrap(random.err(), what);
    std::string path = stem + *random + std::string(suffix);
    if (make(path)) return path;
    if (errno != EEXIST || attempt == 16) return Err::FromErrno(what, errno);
  }
}

}  // namespace

Result<File> File::Open(const std::string& path, OpenFor how, FileMode mode) {
  // Close-on-exec is set in the open itself, so a child started by another thread at that moment
  // cannot inherit the descriptor.
  int flags = O_CLOEXEC;
  // The word used in the error. Reading and appending change it to "open"; the two modes that make
  // or empty a file keep "create".
  const char* step = "create";
  switch (how) {
    case OpenFor::kRead:
      flags |= O_RDONLY;
      step = "open";
      break;
    case OpenFor::kCreateNew:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
    case OpenFor::kCreateOrTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case OpenFor::kAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      step = "open";
      break;
  }
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return Err::FromErrno(std::string(step) + " " + path, errno);
  return File(fd, path);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The file held so far is closed first or its descriptor would leak. An assignment cannot
    // report the close's error, so it is dropped. The self check above keeps an object from
    // closing its own file.
    Close().IgnoreError();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

// A close error is lost here; a writer that cares about delayed write failures calls Close()
// itself first.
File::~File() { Close().IgnoreError(); }

// The error number comes in as an argument, so it is fixed before the strings are built and errno
// could change.
Err File::Fail(const char* step, int errnum) const {
  return Err::FromErrno(path_.empty() ? std::string(step) : std::string(step) + " " + path_, errnum);
}

// One successful read, which may return fewer than n bytes before the end; only 0 means the end.
Result<size_t> File::Read(char* buf, size_t n) const {
  const ssize_t r = posix::ReadOnce(fd_, buf, n);
  if (r < 0) return Fail("read", errno);
  return static_cast<size_t>(r);
}

Result<size_t> File::ReadAt(int64_t offset, char* buf, size_t n) const {
  const ssize_t r = posix::ReadOnceAt(fd_, buf, n, static_cast<off_t>(offset));
  if (r < 0) return Fail("read", errno);
  return static_cast<size_t>(r);
}

Result<std::string> File::ReadAll(int64_t limit, bool* too_large) const {
  if (too_large != nullptr) *too_large = false;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = posix::ReadOnce(fd_, buf, sizeof buf);
    if (n < 0) return Fail("read", errno);
    if (n == 0) return out;
    // Checked before the append, so the result never grows past the limit. With a limit of 10, a
    // file of exactly 10 bytes passes and the next read finds the end, while 11 bytes fail. The
    // bytes read so far are then gone from the position.
    if (limit >= 0 && static_cast<int64_t>(out.size()) + n > limit) {
      if (too_large != nullptr) *too_large = true;
      return Errorf("%s: file larger than %lld bytes", path_.c_str(), static_cast<long long>(limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Err File::WriteAll(std::string_view data) const {
  // WriteFully returns the error number itself, 0 for success, so errno is not looked at.
  if (int e = posix::WriteFully(fd_, data.data(), data.size())) return Fail("write", e);
  return Err();
}

Err File::SetMode(FileMode mode) const {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return Fail("chmod", errno);
  return Err();
}

Err File::Sync() const {
  if (::fsync(fd_) != 0) return Fail("sync", errno);
  return Err();
}

Err File::SyncData() const {
  // Reports the same step, "sync", as Sync does.
  if (::fdatasync(fd_) != 0) return Fail("sync", errno);
  return Err();
}

Result<FileInfo> File::Info() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail("stat", errno);
  return InfoOf(st);
}

Err File::Close() {
  // Covers a second Close as well as default-made and moved-from objects, which hold no
  // descriptor.
  if (fd_ < 0) return Err();
  const int fd = std::exchange(fd_, -1);
  // The descriptor is gone whatever close answers (EINTR included): retrying
  // could close a number another thread has just been given.
  if (::close(fd) != 0) return Fail("close", errno);
  return Err();
}

Result<File> CreateTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix,
                            FileMode mode) {
  int fd = -1;
  auto path = CreateUnique("create temp file in " + dir, dir + "/" + std::string(prefix), suffix,
                           [&](const std::string& p) {
                             // O_EXCL makes the name check and the creation one step, so an
                             // existing file or link is never opened. The file starts as 0600 and
                             // gets other permissions only afterwards.
                             fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                             return fd >= 0;
                           });
  if (!path.ok()) return path.err();
  File f = File::FromDescriptor(fd, *path);
  // Other modes are set on the open file, since the mode given to open would be cut by the umask.
  if (mode != 0600) {
    if (Err e = f.SetMode(mode)) {
      // The caller gets no path on failure and could not clean up, so the file is removed here.
      // The SetMode error is returned, not one from the cleanup.
      f.Close().IgnoreError();
      ::unlink(path->c_str());
      return e;
    }
  }
  return f;
}

Result<std::string> CreateTempDir(const std::string& parent, std::string_view prefix, FileMode mode) {
  auto path = CreateUnique("create temp folder in " + parent, parent + "/" + std::string(prefix), "",
                           [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; });
  if (!path.ok()) return path.err();
  // As with files, the folder starts private and chmod then sets the exact mode free of the umask.
  if (mode != 0700 && ::chmod(path->c_str(), static_cast<mode_t>(mode)) != 0) {
    // The error is built before rmdir, which may overwrite errno.
    Err e = Err::FromErrno("chmod " + *path, errno);
    ::rmdir(path->c_str());
    return e;
  }
  return path;
}

Err CopyFile(const std::string& src, const std::string& dst, FileMode mode) {
  auto in = File::Open(src, OpenFor::kRead);
  if (!in.ok()) return in.err();
  auto out = File::Open(dst, OpenFor::kCreateOrTruncate, mode);
  if (!out.ok()) return out.err();
  // The mode passed to open counts only for a new file and passes through the umask; this also
  // corrects an existing dst, before any content goes in.
  if (Err e = out->SetMode(mode)) return e;
  char buf[65536];
  for (;;) {
    auto n = in->Read(buf, sizeof buf);
    if (!n.ok()) return n.err();
    if (*n == 0) break;
    if (Err e = out->WriteAll(std::string_view(buf, *n))) return e;
  }
  // The close's error is the copy's result, because a delayed write failure may show up only
  // there.
  return out->Close();
}

Err Rename(const std::string& from, const std::string& to) {
  // rename works within one file system; across two it fails with EXDEV, and no copy is tried
  // instead.
  if (::rename(from.c_str(), to.c_str()) != 0) return Err::FromErrno("rename " + from + " " + to, errno);
  return Err();
}

Err RemoveFile(const std::string& path) {
  // For a link this removes the link, not the file it points to.
  if (::unlink(path.c_str()) != 0) return Err::FromErrno("remove " + path, errno);
  return Err();
}

Err ChangeMode(const std::string& path, FileMode mode) {
  // Links are followed, so the mode of the target changes.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return Err::FromErrno("chmod " + path, errno);
  return Err();
}

Result<FileInfo> PathInfo(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Err::FromErrno("stat " + path, errno);
  return InfoOf(st);
}

Result<FileInfo> LinkInfo(const std::string& path) {
  struct stat st;
  // Unlike stat in PathInfo, this also succeeds on a link whose target is missing.
  if (::lstat(path.c_str(), &st) != 0) return Err::FromErrno("lstat " + path, errno);
  return InfoOf(st);
}

Result<std::string> WorkingDir() {
  std::string buf(4096, '\0');
  // ERANGE means that the path does not fit, so the buffer doubles, 4096 to 8192 and on, until it
  // does.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Err::FromErrno("getwd", errno);
    buf.resize(buf.size() * 2);
  }
  // Cuts the padding after the terminating zero that getcwd wrote.
  buf.resize(std::char_traits<char>::length(buf.data()));
  return buf;
}

Result<std::string> ReadRegularFile(const std::string& path, int64_t limit, bool* too_large) {
  if (too_large != nullptr) *too_large = false;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer; it has no effect on the regular files that are read below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Err::FromErrno("open " + path, errno);
  // From here f owns the descriptor and closes it on every return below.
  File f = File::FromDescriptor(fd, path);
  // The opened file is examined, not the path, so a path swapped meanwhile cannot change the
  // answer.
  auto info = f.Info();
  if (!info.ok()) return info.err();
  if (!info->IsRegular()) return Err::New(path + ": not a regular file");
  // Refuses by the reported size before anything is read. A negative limit refuses every file
  // here, unlike in ReadAll, where it means no limit.
  if (info->size > limit) return TooLarge(info->size, limit, too_large);
  std::string out;
  out.reserve(static_cast<size_t>(info->size));
  char buf[65536];
  for (;;) {
    // Asks for at most one byte more than the limit allows. With a limit of 100000 and a larger
    // file, the first read wants 65536 and the next 34465. Since out never exceeds the limit, want
    // is at least 1, so a result of 0 really is the end of the file.
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit + 1 - static_cast<int64_t>(out.size())));
    auto n = f.Read(buf, want);
    if (!n.ok()) return n.err();
    if (*n == 0) break;
    // Reached when the file grew after its size was taken. The size in the error is what was read
    // so far, not the file's full size.
    if (static_cast<int64_t>(out.size()) + static_cast<int64_t>(*n) > limit) {
      return TooLarge(static_cast<int64_t>(out.size() + *n), limit, too_large);
    }
    out.append(buf, *n);
  }
  return out;
}

}  // namespace kavo::platform
