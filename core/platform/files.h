// Files through one owning handle: open, read (whole or at an offset),
// write all, flush to disk, close with its error; fresh temporary files and
// folders; copies. Every read and write retries interrupted calls and short
// counts, so callers never loop on a descriptor themselves.
//
// files_posix.cpp is the POSIX implementation; its header comment maps each
// facility to the Windows call a port would use.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/err.h"

namespace kavo::platform {

// Permission bits of a file or folder (0644, 0755, ...).
using FileMode = uint32_t;

enum class FileKind {
  kRegular,  // a plain file
  kDir,
  kLink,     // reported only where links are not followed
  kOther,    // device, FIFO, socket
};

// What a file is: from its handle (File::Info) or its path (PathInfo,
// LinkInfo).
struct FileInfo {
  FileKind kind = FileKind::kOther;
  int64_t size = 0;
  time_t mod_time = 0;  // seconds since the epoch
  FileMode mode = 0;    // permission bits only (07777)

  bool IsRegular() const { return kind == FileKind::kRegular; }
  bool IsDir() const { return kind == FileKind::kDir; }
  bool IsLink() const { return kind == FileKind::kLink; }
};

enum class OpenFor {
  kRead,              // an existing file, read only
  kCreateNew,         // a new file, write only; an existing one is an error of kind kExist
  kCreateOrTruncate,  // write only, emptied when it exists
  kAppend,            // write only at the end (every write lands whole there), created when missing
};

// An open file. Closes with the object; Close() reports the close's own
// error (a delayed write failure). Errors name the step and the path:
// "open <path>: …", "create <path>: …", "read <path>: …", "write <path>: …",
// "chmod <path>: …", "sync <path>: …", "close <path>: …".
class File {
 public:
  // `mode` applies to a file the call creates (before the process umask).
  static Result<File> Open(const std::string& path, OpenFor how, FileMode mode = 0644);

  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Takes over an open descriptor, and gives it out for the platform's own
  // calls (openat below a folder). `path` names the file in errors; "" for
  // errors that name only the step.
  static File FromDescriptor(int fd, std::string path) { return File(fd, std::move(path)); }
  int Descriptor() const { return fd_; }

  bool Valid() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Reads up to `n` bytes at the current position; 0 at the end.
  Result<size_t> Read(char* buf, size_t n) const;
  // Reads up to `n` bytes at `offset` without moving the position; 0 at the
  // end. Safe from several threads at once.
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const;
  // Reads from the position to the end. More than `limit` bytes is an error
  // "<path>: file larger than <limit> bytes" (*too_large set when given); a negative
  // limit reads everything.
  Result<std::string> ReadAll(int64_t limit = -1, bool* too_large = nullptr) const;
  // Writes all of `data` or fails.
  Err WriteAll(std::string_view data) const;
  // Sets the permission bits exactly (the umask does not apply).
  Err SetMode(FileMode mode) const;
  // Makes the content and the size durable; SyncData skips other metadata.
  Err Sync() const;
  Err SyncData() const;
  Result<FileInfo> Info() const;
  // Closes now; later calls and the destructor do nothing.
  Err Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Err Fail(const char* step, int errnum) const;

  int fd_ = -1;
  std::string path_;

};

// Creates a new file "<dir>/<prefix><16 random hex digits><suffix>" with
// exactly `mode`, open for writing; the name is in Path(). The caller
// removes it (RemoveFile) when it is not kept.
Result<File> CreateTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix = "",
                            FileMode mode = 0600);

// Creates a new folder "<parent>/<prefix><16 random hex digits>" with
// exactly `mode` and returns its path.
Result<std::string> CreateTempDir(const std::string& parent, std::string_view prefix, FileMode mode = 0700);

// Copies `src` to `dst` (created or emptied) and gives the copy exactly
// `mode`. A failed copy may leave a partial `dst`.
Err CopyFile(const std::string& src, const std::string& dst, FileMode mode);

// Renames a file or folder `from` to `to`, replacing a file there in one
// step. Error: "rename <from> <to>: …".
Err Rename(const std::string& from, const std::string& to);
// Removes a file (not a folder). Error: "remove <path>: …"; of kind
// kNotExist when nothing was there.
Err RemoveFile(const std::string& path);
// Sets the permission bits of a path exactly. Error: "chmod <path>: …".
Err ChangeMode(const std::string& path, FileMode mode);

// What `path` names, links followed. Error: "stat <path>: …" (kind
// kNotExist when missing).
Result<FileInfo> PathInfo(const std::string& path);
// What `path` itself is: a link is reported as a link. Error:
// "lstat <path>: …".
Result<FileInfo> LinkInfo(const std::string& path);

// The process's working folder. Error: "getwd: …".
Result<std::string> WorkingDir();

// Reads the whole of a regular file of at most `limit` bytes. The file is
// opened without waiting (a FIFO does not block the caller) and the opened
// file itself must be a regular file: a link to a device, a FIFO, a socket
// or a folder is refused with "<path>: not a regular file" and nothing is
// read. A file larger than `limit`, by its size or by what the read finds
// (a file that grows meanwhile), is refused with
// "file too large (<size> bytes > <limit>)" and *too_large set when given;
// no more than limit + 1 bytes are ever read. A missing file is the open's
// error with ErrKind::kNotExist.
Result<std::string> ReadRegularFile(const std::string& path, int64_t limit, bool* too_large = nullptr);

}  // namespace kavo::platform
