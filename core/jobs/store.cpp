#include "core/jobs/store.h"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <utility>

#include "core/base/json.h"
#include "core/base/time.h"
#include "core/contract/errors.h"
#include "core/platform/fs.h"
#include "core/platform/thread.h"

namespace kavo::jobs {

Err JobNotFound(const std::string& id) {
  return contract::NewError(contract::kCodeNotFound, "job_not_found", "Không tìm thấy job " + id);
}

Store::Store(std::string jobsFile, Logger log, Duration SaveGap)
    : jobs_file_(std::move(jobsFile)), log_(std::move(log)), save_gap_(SaveGap), st_(std::make_shared<State>()), journal_(jobs_file_, log_) {}

Store::~Store() { StopWriter(); }

void Store::StopWriter() {
  std::thread w;
  {
    MutexLock l(&save_mu_);
    stop_writer_ = true;
    w = std::move(writer_);
  }
  save_cv_.SignalAll();
  if (w.joinable()) w.join();  // the writer first writes what was requested
  journal_.DropEmptySegment();
}

JobRecord* Store::FindLocked(const std::string& id) {
  auto it = st_->jobs.find(id);
  return it == st_->jobs.end() ? nullptr : &it->second;
}

JobRecord* Store::InsertLocked(contract::Job job, CancelFunc cancel) {
  std::string id = job.ID;
  JobRecord& rec = st_->jobs[id];
  rec.job = std::move(job);
  rec.cancel = std::move(cancel);
  rec.seq = ++st_->nextSeq;
  st_->order.emplace(rec.seq, &rec);
  ClassifyLocked(rec);
  MarkUnsavedLocked(rec);
  return &rec;
}

void Store::MarkUnsavedLocked(JobRecord& rec) {
  if (rec.unsaved) return;
  rec.unsaved = true;
  st_->unsaved.push_back(rec.seq);
}

void Store::EraseLocked(std::map<uint64_t, JobRecord*>::iterator it) {
  JobRecord* rec = it->second;
  st_->finished.erase(rec->doneSeq);
  st_->dropped.push_back(rec->seq);
  st_->order.erase(it);
  st_->jobs.erase(rec->job.ID);
}

void Store::ClassifyLocked(JobRecord& rec) {
  const bool terminal = contract::IsTerminal(rec.job.Status);
  if (terminal && rec.doneSeq == 0) {
    rec.doneSeq = ++st_->nextDoneSeq;
    st_->finished.emplace(rec.doneSeq, rec.seq);
  } else if (!terminal && rec.doneSeq != 0) {
    st_->finished.erase(rec.doneSeq);
    rec.doneSeq = 0;
  }
}

void Store::Add(JobRecord rec) {
  MutexLock l(&st_->mu);
  auto it = st_->jobs.find(rec.job.ID);
  if (it != st_->jobs.end()) EraseLocked(st_->order.find(it->second.seq));  // a new record replaces it
  InsertLocked(std::move(rec.job), std::move(rec.cancel));
  TrimLocked();
}

void Store::TrimLocked() {
  // The record that finished first is the first of `finished`: doneSeqs
  // grow with every end. A job that waited long and has just finished is
  // kept for its client like any other fresh result.
  while (st_->finished.size() > kMaxJobs) {
    EraseLocked(st_->order.find(st_->finished.begin()->second));
  }
}

std::vector<CancelFunc> Store::CancelFunctions() const {
  MutexLock l(&st_->mu);
  std::vector<CancelFunc> out;
  for (auto& [seq, rec] : st_->order) {
    if (!contract::IsTerminal(rec->job.Status) && rec->cancel) out.push_back(rec->cancel);
  }
  return out;
}

contract::Job Store::UpdateJob(const std::string& id, const std::string& eventType,
                            std::optional<contract::ProgressParams> progress,
                            const std::function<void(contract::Job&)>& change) {
  MutexLock l(&st_->mu);
  JobRecord* rec = FindLocked(id);
  if (rec == nullptr) {
    contract::Job only;
    only.ID = id;
    return only;
  }
  if (change) change(rec->job);
  rec->job.UpdatedAt = Now();
  MarkUnsavedLocked(*rec);
  ClassifyLocked(*rec);
  // A finished job is never cancelled again: release its context.
  if (contract::IsTerminal(rec->job.Status)) rec->cancel = nullptr;
  contract::Job copy = rec->job;
  contract::JobEvent ev;
  ev.Type = eventType;
  ev.Job = copy;
  ev.Progress = std::move(progress);
  st_->subs.EmitLocked(id, ev);
  TrimLocked();  // a job that just finished may push out the one that finished first
  return copy;
}

Result<contract::Job> Store::Get(const std::string& id) const {
  MutexLock l(&st_->mu);
  auto it = st_->jobs.find(id);
  if (it == st_->jobs.end()) return JobNotFound(id);
  return it->second.job;
}

Err Store::Cancel(const std::string& id) {
  CancelFunc cancel;
  {
    MutexLock l(&st_->mu);
    JobRecord* rec = FindLocked(id);
    if (rec == nullptr) return JobNotFound(id);
    if (!contract::IsTerminal(rec->job.Status)) cancel = rec->cancel;
  }
  // Called outside the lock: cancelling runs the context's callbacks.
  if (cancel) cancel();
  return Err();
}

Result<contract::Subscription> Store::Subscribe(const std::string& id) {
  MutexLock l(&st_->mu);
  JobRecord* rec = FindLocked(id);
  if (rec == nullptr) return JobNotFound(id);
  contract::Subscription sub;
  if (contract::IsTerminal(rec->job.Status)) {
    // A finished job: its one terminal event, then the end of the stream.
    auto q = std::make_shared<contract::JobEventQueue>(1);
    auto ev = std::make_shared<contract::JobEvent>();
    ev->Type = TerminalEventType(rec->job.Status);
    ev->Job = rec->job;
    q->TryPush(std::move(ev));
    q->Close();
    sub.events = q;
    sub.unsubscribe = [] {};
    return sub;
  }
  auto s = st_->subs.AddLocked(id);
  sub.events = s->ch;
  std::weak_ptr<State> weak = st_;
  sub.unsubscribe = [weak, id, s] {
    if (auto st = weak.lock()) {
      MutexLock l(&st->mu);
      st->subs.RemoveLocked(id, s);
    }
  };
  return sub;
}

std::string Store::OutputDirOf(const std::string& id) const {
  MutexLock l(&st_->mu);
  auto it = st_->jobs.find(id);
  return it == st_->jobs.end() ? std::string() : it->second.job.OutputDir;
}

std::vector<std::string> Store::Ids() const {
  MutexLock l(&st_->mu);
  std::vector<std::string> out;
  out.reserve(st_->order.size());
  for (const auto& [seq, rec] : st_->order) out.push_back(rec->job.ID);
  return out;
}

size_t Store::SubscriberCount(const std::string& id) const {
  MutexLock l(&st_->mu);
  return st_->subs.CountLocked(id);
}

uint64_t Store::Writes() const {
  MutexLock l(&save_mu_);
  return writes_;
}

uint64_t Store::SaveRequests() const {
  MutexLock l(&save_mu_);
  return requested_;
}

void Store::SetBeforeWriteForTest(std::function<void()> fn) {
  MutexLock l(&save_mu_);
  before_write_ = std::move(fn);
}

void Store::Save() {
  if (jobs_file_.empty()) return;
  MutexLock sl(&save_mu_);
  const uint64_t mine = ++requested_;
  // Wait while another write runs; it may not reflect this request, but the
  // next write (ours, the writer task's or another waiter's) will, since it
  // copies the records after it starts.
  while (covered_ < mine && writing_) save_cv_.Wait(&save_mu_);
  if (covered_ >= mine) return;
  WriteLocked();
}

void Store::SaveSoon() {
  if (jobs_file_.empty()) return;
  std::string start_failure;
  {
    MutexLock sl(&save_mu_);
    // Only a writer with nothing to do waits for a request: one that has a
    // request pending is waiting out the gap or a write, and takes every
    // later request in when it wakes by itself (so a job's changes do not
    // each wake it).
    const bool idle = requested_ <= covered_;
    ++requested_;
    if (!writer_.joinable() && !stop_writer_) {
      try {
        writer_ = std::thread(&Store::WriterLoop, this);
      } catch (const std::exception& e) {
        start_failure = e.what();
      }
    }
    if (writer_.joinable()) {
      if (idle) save_cv_.SignalAll();
      return;
    }
  }
  if (!start_failure.empty()) log_.Warn("jobs writer start failed", {{"err", start_failure}});
  Save();  // no writer task: write on the caller
}

void Store::RecordCreation(const contract::Job& job) {
  if (jobs_file_.empty()) return;
  if (journal_.AppendDurable(job)) {
    Save();  // no journal: the whole file, before the job is acknowledged
    return;
  }
  SaveSoon();
}

void Store::RecordEnd(const contract::Job& job) {
  if (jobs_file_.empty()) return;
  SaveSoon();  // the jobs file takes the end in; it is also the fallback
  if (!contract::IsTerminal(job.Status)) return;  // a record already dropped
  journal_.AppendSoon(job);
}

void Store::WriterLoop() {
  // Rewriting the file is background work (creations and ends are already
  // in the journal): when the processors are busy, the threads that serve
  // requests go first. A busier writer measures longer writes and so waits
  // longer between them.
  if (Err e = platform::LowerThreadPriority()) log_.Warn("jobs writer priority not lowered", {{"err", e}});
  MutexLock sl(&save_mu_);
  for (;;) {
    while (writing_ || (requested_ <= covered_ && !stop_writer_)) save_cv_.Wait(&save_mu_);
    if (requested_ > covered_) {
      // Let requests gather for the rest of the gap (a stop ends the wait).
      // The gap grows with the cost of a write (the file holds every
      // unfinished job) so that rewriting it takes at most about a tenth of
      // the time; creations do not wait for it (they are in the journal).
      const TimePoint due = last_write_ + std::max<Duration>(save_gap_, 10 * last_write_took_);
      if (!stop_writer_ && Clock::now() < due) {
        while (!stop_writer_ && save_cv_.WaitUntil(&save_mu_, due)) {
        }
        continue;  // a Save() may have written meanwhile
      }
      WriteLocked();
      continue;
    }
    if (stop_writer_) return;
  }
}

void Store::WriteLocked() {
  writing_ = true;
  const uint64_t gen = requested_;  // every request so far precedes our copy
  auto hook = before_write_;
  // Only the first write may find the file as it was loaded.
  std::optional<std::string> on_disk = std::exchange(loaded_text_, std::nullopt);
  const bool open_next = !stop_writer_;  // a stopped store leaves no segment ahead
  bool wrote = false;
  save_mu_.Unlock();
  const TimePoint started = Clock::now();
  try {
    if (hook) hook();
    wrote = WriteOnce(on_disk, open_next);
  } catch (const std::exception& e) {
    log_.Warn("jobs save failed", {{"err", e.what()}});
  } catch (...) {
    log_.Warn("jobs save failed", {{"err", "unknown exception"}});
  }
  save_mu_.Lock();
  writing_ = false;
  last_write_ = Clock::now();
  last_write_took_ = last_write_ - started;
  covered_ = std::max(covered_, gen);
  if (wrote) ++writes_;
  save_cv_.SignalAll();
}

bool Store::WriteOnce(const std::optional<std::string>& on_disk, bool open_next) {
  // Under mu: copies of the records added or changed since the last write,
  // and the seqs of those dropped since (all of them after an encoding
  // failure). The rest of the file is the text kept from earlier writes.
  std::vector<std::pair<uint64_t, contract::Job>> changed;
  std::vector<uint64_t> dropped;
  const std::vector<std::string> covered = journal_.Rotate(open_next);
  const bool all = std::exchange(reencode_all_, false);
  {
    MutexLock l(&st_->mu);
    if (all) {
      for (auto& [seq, rec] : st_->order) rec->unsaved = true;
      st_->unsaved.clear();
      for (auto& [seq, rec] : st_->order) st_->unsaved.push_back(seq);
    }
    changed.reserve(st_->unsaved.size());
    for (uint64_t seq : st_->unsaved) {
      auto it = st_->order.find(seq);
      if (it == st_->order.end()) continue;  // dropped since it changed
      it->second->unsaved = false;
      changed.emplace_back(seq, it->second->job);
    }
    st_->unsaved.clear();
    dropped.swap(st_->dropped);
  }
  // Nothing new since a write that succeeded: the file is up to date.
  if (file_current_ && !all && changed.empty() && dropped.empty() && covered.empty()) return false;
  if (all) {
    encoded_.clear();
    encoded_bytes_ = 0;
  }
  for (uint64_t seq : dropped) {
    auto it = encoded_.find(seq);
    if (it == encoded_.end()) continue;
    encoded_bytes_ -= it->second.size();
    encoded_.erase(it);
  }
  try {
    for (auto& [seq, job] : changed) {
      std::string text = Dump(job.ToJson());
      std::string& slot = encoded_[seq];
      encoded_bytes_ += text.size();
      encoded_bytes_ -= slot.size();
      slot = std::move(text);
    }
  } catch (const std::exception& e) {
    // The records taken above are no longer listed as changed: copy them
    // all next time.
    reencode_all_ = true;
    file_current_ = false;
    log_.Warn("jobs marshal failed", {{"err", e.what()}});
    return false;
  }
  std::string data;
  data.reserve(encoded_bytes_ + encoded_.size() + 2);
  data.push_back('[');
  bool first = true;
  for (const auto& [seq, text] : encoded_) {
    if (!first) data.push_back(',');
    first = false;
    data += text;
  }
  data.push_back(']');
  // A start that repaired, replayed or dropped nothing finds the file
  // holding these very bytes: a command run without a server would
  // otherwise rewrite and flush it at each start.
  file_current_ = covered.empty() && on_disk && *on_disk == data;
  if (file_current_) return false;
  if (Err e = WriteFileAtomic(jobs_file_, data, 0644)) {
    log_.Warn("jobs save failed", {{"err", e}});
    return true;
  }
  file_current_ = true;
  if (covered.empty()) return true;
  // The new file's name must be on disk before the lines it replaces go.
  if (Err e = SyncDir(DirName(jobs_file_))) {
    log_.Warn("jobs save not flushed, journal kept", {{"err", e}});
    return true;
  }
  journal_.Drop(covered);
  return true;
}

namespace {

// The records of a jobs file; an unreadable or corrupt file is logged and
// gives none. `*bytes` is what the file held (none when it could not be read).
std::vector<contract::Job> ReadJobsFile(const std::string& path, const Logger& log, std::optional<std::string>* bytes) {
  std::vector<contract::Job> loaded;
  auto text = ReadFile(path);
  if (!text.ok()) {
    if (!text.err().Is(ErrKind::kNotExist)) log.Warn("jobs file unreadable", {{"err", text.err()}});
    return loaded;
  }
  *bytes = *text;
  auto parsed = ParseJson(*text);
  Err bad = parsed.err();
  if (!bad && !parsed->is_array()) bad = Err::New("jobs file is not a JSON array");
  if (!bad) {
    for (const auto& item : *parsed) {
      auto j = contract::Job::FromJson(item);
      if (!j.ok()) {
        bad = j.err();
        break;
      }
      loaded.push_back(std::move(*j));
    }
  }
  if (bad) {
    log.Warn("jobs file corrupt, ignoring", {{"err", bad}});
    loaded.clear();
  }
  return loaded;
}

}  // namespace

// Start-up: the records of the jobs file (the first occurrence of an ID
// wins), then the lines of the journal segments, oldest first: a creation
// line adds a job the file does not hold yet, an end line (a finished
// record) replaces an unfinished record of its job — a job never leaves a
// finished state, so the first finished record seen is kept. A line that
// does not parse (torn by a crash) is skipped. Records still unfinished
// become "failed"/"core_restarted". Anything changed or replayed is written
// back at once and the segments deleted. One case replays too much: a job
// dropped by the retention rule, when the core died between the write that
// dropped it and the deletion of its segment, comes back.
void Store::LoadJobs() {
  if (jobs_file_.empty()) return;
  std::vector<contract::Job> loaded;
  std::unordered_map<std::string, size_t> at;  // ID -> index in loaded
  auto Merge = [&](contract::Job job, bool fromJournal) {
    if (job.ID.empty()) return;
    auto it = at.find(job.ID);
    if (it == at.end()) {
      at.emplace(job.ID, loaded.size());
      loaded.push_back(std::move(job));
      return;
    }
    contract::Job& have = loaded[it->second];
    if (fromJournal && !contract::IsTerminal(have.Status) && contract::IsTerminal(job.Status)) {
      have = std::move(job);
    }
  };
  std::optional<std::string> bytes;
  for (auto& job : ReadJobsFile(jobs_file_, log_, &bytes)) Merge(std::move(job), false);
  {
    MutexLock sl(&save_mu_);
    loaded_text_ = std::move(bytes);
  }

  const size_t segments = journal_.Replay([&](contract::Job job) { Merge(std::move(job), true); });

  bool changed = false;
  {
    MutexLock l(&st_->mu);
    const WallTime now = Now();
    for (auto& job : loaded) {
      if (!contract::IsTerminal(job.Status)) {
        contract::Error e = contract::NewErrorRecord(contract::kCodeInternal, "core_restarted",
                                                     "Core đã khởi động lại khi job đang chạy", true);
        e.Data->Reason = "core_restarted";
        e.Data->Stage = job.Stage;
        job.Status = contract::kJobFailed;
        job.Error = std::move(e);
        job.UpdatedAt = now;
        changed = true;
      }
      InsertLocked(std::move(job), nullptr);
    }
    TrimLocked();
  }
  if (changed || segments > 0) Save();
}

}  // namespace kavo::jobs
