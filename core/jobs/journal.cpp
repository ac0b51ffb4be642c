#include "core/jobs/journal.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <system_error>
#include <utility>

#include "core/base/json.h"
#include "core/base/text.h"

namespace kavo::jobs {

namespace {

// One record as a journal line; "" (logged) when it does not encode.
std::string EncodeLine(const contract::Job& job, const Logger& log) {
  try {
    return Dump(job.ToJson()) + "\n";
  } catch (const std::exception& e) {
    log.Warn("jobs journal marshal failed", {{"err", e.what()}});
    return std::string();
  }
}

}  // namespace

Journal::Journal(std::string jobs_file, Logger log) : jobs_file_(std::move(jobs_file)), log_(std::move(log)) {}

std::string Journal::SegmentPath(uint64_t n) const { return jobs_file_ + ".journal." + std::to_string(n); }

Err Journal::AppendDurable(const contract::Job& job) {
  std::string line = EncodeLine(job, log_);
  if (line.empty()) return Err::New("jobs journal: record does not encode");
  return Append(line, Durability::kFlush);
}

void Journal::AppendSoon(const contract::Job& job) {
  std::string line = EncodeLine(job, log_);
  if (line.empty()) return;
  // A failure is logged by the append; the caller's write of the jobs file
  // puts this record on disk instead.
  (void)Append(line, Durability::kNoFlush);
}

void Journal::CloseSegmentLocked() {
  if (!file_) return;
  closed_.push_back(path_);
  file_.reset();
}

Err Journal::OpenSegmentLocked() {
  std::string path = SegmentPath(next_segment_);
  auto f = AppendFile::Open(path, 0644);
  if (!f.ok()) return f.err();
  next_segment_++;
  file_ = std::move(f.value());
  path_ = std::move(path);
  new_segment_ = true;
  lines_in_segment_ = 0;
  return Err();
}

Err Journal::Append(const std::string& lines, Durability d) {
  uint64_t mine = 0;
  Err unavailable;
  Err failed;
  {
    MutexLock l(&mu_);
    if (!file_) unavailable = OpenSegmentLocked();
    if (!unavailable) {
      failed = file_->Append(lines);
      if (failed) {
        // A torn line may be left: later lines go to a fresh segment (a
        // reader skips lines that do not parse).
        CloseSegmentLocked();
      } else {
        if (dirty_.empty() || dirty_.back() != file_) dirty_.push_back(file_);
        mine = ++appended_;
        ++lines_in_segment_;
      }
    }
  }
  if (unavailable) {
    log_.Warn("jobs journal unavailable", {{"err", unavailable}});
    return unavailable;
  }
  if (failed) {
    log_.Warn("jobs journal write failed", {{"err", failed}});
    return failed;
  }
  if (d == Durability::kNoFlush) return Err();  // in dirty_: the next flush takes it
  return Flush(mine);
}

Err Journal::Flush(uint64_t line) {
  uint64_t target = 0;
  std::vector<std::shared_ptr<AppendFile>> files;
  bool sync_dir = false;
  {
    MutexLock l(&mu_);
    for (;;) {
      if (synced_ >= line) return Err();
      if (failed_ >= line) return fail_error_;
      if (!syncing_) break;
      flushed_cv_.Wait(&mu_);
    }
    syncing_ = true;
    target = appended_;
    files = std::move(dirty_);
    dirty_.clear();
    sync_dir = std::exchange(new_segment_, false);
  }
  Err failed;
  for (const auto& f : files) {
    if (Err e = f->Sync(); e && !failed) failed = e;
  }
  if (sync_dir && !failed) failed = SyncDir(DirName(jobs_file_));
  {
    MutexLock l(&mu_);
    syncing_ = false;
    if (failed) {
      // Everyone whose line this flush covered is told; later lines go to a
      // fresh segment.
      failed_ = std::max(failed_, target);
      fail_error_ = failed;
      CloseSegmentLocked();
    } else {
      synced_ = std::max(synced_, target);
    }
  }
  flushed_cv_.SignalAll();
  if (failed) log_.Warn("jobs journal flush failed", {{"err", failed}});
  return failed;
}

std::vector<std::string> Journal::Rotate(bool open_next) {
  std::vector<std::string> closed;
  uint64_t mark = 0;
  {
    MutexLock l(&mu_);
    const bool in_use = file_ && lines_in_segment_ > 0;
    if (in_use) CloseSegmentLocked();  // an empty one stays open
    // Only while lines come: a journal nobody writes gets no new file. A
    // failure is left to the next append, which tries again and reports it.
    if (open_next && in_use && !OpenSegmentLocked()) mark = next_segment_;
    closed = closed_;
  }
  // The new name goes to disk here, off every creation's path; when another
  // segment opened meanwhile its own first flush still does it.
  if (mark != 0 && !SyncDir(DirName(jobs_file_))) {
    MutexLock l(&mu_);
    if (next_segment_ == mark) new_segment_ = false;
  }
  return closed;
}

void Journal::DropEmptySegment() {
  std::string path;
  {
    MutexLock l(&mu_);
    if (!file_ || lines_in_segment_ > 0) return;
    path = std::move(path_);
    file_.reset();
  }
  if (Err e = RemoveAll(path)) log_.Warn("jobs journal segment not removed", {{"path", path}, {"err", e}});
}

void Journal::Drop(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (Err e = RemoveAll(p)) log_.Warn("jobs journal segment not removed", {{"path", p}, {"err", e}});
  }
  MutexLock l(&mu_);
  std::erase_if(closed_, [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); });
}

size_t Journal::Replay(const std::function<void(contract::Job)>& record) {
  const std::string dir = DirName(jobs_file_);
  const std::string prefix = BaseName(jobs_file_) + ".journal.";
  std::vector<std::pair<uint64_t, std::string>> segments;
  if (auto names = ReadDirNames(dir); names.ok()) {
    for (const auto& n : *names) {
      if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
      uint64_t num = 0;
      const char* first = n.data() + prefix.size();
      const char* last = n.data() + n.size();
      auto [end, ec] = std::from_chars(first, last, num);
      if (ec == std::errc() && end == last) segments.emplace_back(num, JoinPath(dir, n));
    }
  }
  std::sort(segments.begin(), segments.end());
  for (const auto& [num, path] : segments) {
    auto text = ReadFile(path);
    if (!text.ok()) {
      log_.Warn("jobs journal segment unreadable", {{"path", path}, {"err", text.err()}});
      continue;
    }
    size_t skipped = 0;
    for (const auto& line : Split(*text, "\n")) {
      if (line.empty()) continue;
      auto parsed = ParseJson(line);
      auto job = parsed.ok() ? contract::Job::FromJson(*parsed) : Result<contract::Job>(parsed.err());
      if (!job.ok()) {
        skipped++;
        continue;
      }
      record(std::move(*job));
    }
    if (skipped > 0) log_.Warn("jobs journal lines skipped", {{"path", path}, {"count", std::to_string(skipped)}});
  }
  MutexLock l(&mu_);
  for (const auto& [num, path] : segments) {
    closed_.push_back(path);
    next_segment_ = std::max(next_segment_, num + 1);
  }
  return segments.size();
}

}  // namespace kavo::jobs
