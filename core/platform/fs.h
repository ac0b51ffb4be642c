// File helpers by path: bounded reads, atomic replacement, folders. They
// keep the namespace of the path helpers they come with (core/base/path.h)
// and are built on the file handle of files.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/err.h"
#include "core/base/path.h"
#include "core/platform/files.h"

namespace kavo {

// Age past which a leftover atomic-write temporary cannot belong to a live
// writer.
inline constexpr std::chrono::seconds kStaleAtomicTempAge{600};

// Reads at most `limit` bytes of a file. A file larger than `limit` is an
// error of its own (*too_large set when given) rather than a truncated read.
Result<std::string> ReadFileLimited(const std::string& path, int64_t limit, bool* too_large = nullptr);
Result<std::string> ReadFile(const std::string& path);

// Replaces `path` atomically: creates the folder (with `dir_mode`), writes a
// temporary file "." + base name + ".tmp-" + writer's process ID + "-" +
// random suffix in it, flushes it to disk, gives it `mode`, and renames it
// over `path`. On any failure the old file is untouched and no temporary
// file remains. Errors name the failing step: "mkdir <dir>: …", "create
// temp: …", "write: …", "sync: …", "close: …", "rename: …".
Err WriteFileAtomic(const std::string& path, std::string_view data, platform::FileMode mode,
                    platform::FileMode dir_mode = 0755);
// Deletes the temporary files that WriteFileAtomic leaves for `path` when
// the process dies between creating one and renaming it (a kill, a power
// cut). Another program may be writing `path` right now (a running core
// while a second program starts on the same data home): a temporary is
// removed when the process named in it no longer exists, or, when that
// cannot be told (a name without a process ID, a process ID in use again),
// when it was last modified at least `min_age` ago — a live writer holds
// its temporary for the time of one write and flush, never minutes.
// Returns the number removed.
int RemoveAtomicTemps(const std::string& path, std::chrono::seconds min_age = kStaleAtomicTempAge);

// A file written only at its end, for journals: each Append writes all of
// `data` there in one piece, Sync makes what was appended durable. (A
// platform::File opened with OpenFor::kAppend does the same; this form
// stays for the journal until it holds one directly.)
class AppendFile {
 public:
  // Opens `path`, creating it with `mode` when missing.
  static Result<std::unique_ptr<AppendFile>> Open(const std::string& path, platform::FileMode mode);
  Err Append(std::string_view data) { return file_.WriteAll(data); }
  Err Sync() { return file_.SyncData(); }

 private:
  explicit AppendFile(platform::File file) : file_(std::move(file)) {}
  platform::File file_;
};

// Makes the entries of a folder durable (a file just created in it).
Err SyncDir(const std::string& path);

// Creates a folder and its missing parents with `mode`; existing folders are
// left as they are.
Err MkdirAll(const std::string& path, platform::FileMode mode);
Err RemoveAll(const std::string& path);
bool PathExists(const std::string& path);
bool IsDir(const std::string& path);
// Names in a folder, sorted bytewise, without "." and "..".
Result<std::vector<std::string>> ReadDirNames(const std::string& path);
// The path made absolute against the working folder and cleaned; the path
// as given when the working folder is unknown.
std::string AbsolutePath(const std::string& path);

}  // namespace kavo
