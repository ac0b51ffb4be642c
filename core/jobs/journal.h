// The jobs file's journal: segments "<jobs file>.journal.<n>" holding one
// job record (compact JSON) a line. A job's creation is made durable by one
// appended line before it is acknowledged, and every creation waiting at
// that moment shares one flush; a job's end is appended at once and not
// flushed on its own: it survives a crash of the process at once (the
// kernel holds it), and reaches the disk with the next creation's flush or
// the next write of the jobs file (which covers every end, soon after it).
// So a creation never waits behind a flush made for ends.
//
// A write of the jobs file first rotates (closes the open segment) and then
// copies the records: every line of a closed segment belongs to a record
// added before that copy, so the closed segments are dropped once the new
// file is on disk.
//
// Locking: `mu_` guards the journal's own state only and is a leaf: nothing
// else is locked under it. Appends to the open segment happen under it
// (their order is the segment's); flushes, deletions and log lines never do.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/err.h"
#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/contract/records.h"
#include "core/platform/fs.h"

namespace kavo::jobs {

class Journal {
 public:
  Journal(std::string jobs_file, Logger log);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends the job's record and returns once the line is on disk. An error
  // (the record does not encode, no segment opens, the write or the flush
  // fails; each is logged) means the line is not durable and the caller
  // must make the record durable another way; later lines go to a fresh
  // segment, since a torn line may be left in this one.
  Err AppendDurable(const contract::Job& job) EXCLUDES(mu_);
  // Appends the job's record without waiting for a flush (it is on disk
  // soon, see above). Failures are only logged.
  void AppendSoon(const contract::Job& job) EXCLUDES(mu_);
  // Closes the open segment when it holds lines (the next line opens a new
  // one) and returns every closed segment not dropped yet, oldest first.
  // With `open_next`, after closing one, the next segment is opened (and
  // its name flushed to the folder) now, so that the first creation after a
  // write of the jobs file neither creates a file, waiting for the folder
  // behind that write's rename and deletions, nor flushes the folder.
  std::vector<std::string> Rotate(bool open_next = false) EXCLUDES(mu_);
  // Closes and deletes the open segment when it holds no line (one Rotate
  // opened ahead), so that a stopped store leaves no empty segment behind.
  void DropEmptySegment() EXCLUDES(mu_);
  // Deletes segments Rotate returned, once a jobs file covering them is on
  // disk. A segment that cannot be deleted is logged and forgotten.
  void Drop(const std::vector<std::string>& paths) EXCLUDES(mu_);
  // Start-up, before any append: hands every record of every segment to
  // `record`, oldest segment first and in line order; a line that does not
  // parse (torn by a crash) is skipped and counted in a log line. The
  // segments found count as closed (the next Rotate returns them) and new
  // ones are numbered after them. Returns how many were found.
  size_t Replay(const std::function<void(contract::Job)>& record) EXCLUDES(mu_);

 private:
  std::string SegmentPath(uint64_t n) const;
  enum class Durability { kFlush, kNoFlush };
  // Appends `lines` (whole lines) and, with kFlush, returns once they (and
  // every line before them) are on disk.
  Err Append(const std::string& lines, Durability d) EXCLUDES(mu_);
  // Group flush: returns once line number `line` is on disk; one caller
  // flushes for everyone who appended before it started.
  Err Flush(uint64_t line) EXCLUDES(mu_);
  void CloseSegmentLocked() REQUIRES(mu_);
  Err OpenSegmentLocked() REQUIRES(mu_);

  const std::string jobs_file_;
  const Logger log_;

  Mutex mu_;
  CondVar flushed_cv_;  // a flush ended
  // The open segment; null until the next append. A flush under way keeps
  // its own reference.
  std::shared_ptr<AppendFile> file_ GUARDED_BY(mu_);
  std::string path_ GUARDED_BY(mu_);
  uint64_t next_segment_ GUARDED_BY(mu_) = 1;
  // Closed segments not dropped yet, oldest first.
  std::vector<std::string> closed_ GUARDED_BY(mu_);
  // Segments with unflushed lines.
  std::vector<std::shared_ptr<AppendFile>> dirty_ GUARDED_BY(mu_);
  bool new_segment_ GUARDED_BY(mu_) = false;  // a segment was created since the last flush
  uint64_t lines_in_segment_ GUARDED_BY(mu_) = 0;  // appended to the open segment
  uint64_t appended_ GUARDED_BY(mu_) = 0;     // lines appended so far
  uint64_t synced_ GUARDED_BY(mu_) = 0;       // lines known on disk
  uint64_t failed_ GUARDED_BY(mu_) = 0;       // lines a failed flush covered
  Err fail_error_ GUARDED_BY(mu_);
  bool syncing_ GUARDED_BY(mu_) = false;
};

}  // namespace kavo::jobs
