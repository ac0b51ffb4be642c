#include "core/jobs/store.h"

#include <algorithm>
#include <exception>

#include "core/base/fs.h"
#include "core/base/json.h"
#include "core/base/time.h"
#include "core/contract/errors.h"

namespace kavo::jobs {

Err jobNotFound(const std::string& id) {
  return contract::NewError(contract::kCodeNotFound, "job_not_found", "Không tìm thấy job " + id);
}

Store::Store(std::string jobsFile, Logger log, Duration saveGap)
    : jobsFile_(std::move(jobsFile)), log_(std::move(log)), saveGap_(saveGap), st_(std::make_shared<State>()) {}

Store::~Store() { stopWriter(); }

void Store::stopWriter() {
  std::thread w;
  {
    std::lock_guard<std::mutex> l(saveMu_);
    stopWriter_ = true;
    w = std::move(writer_);
  }
  saveCv_.notify_all();
  if (w.joinable()) w.join();  // the writer first writes what was requested
}

jobRec* Store::findLocked(const std::string& id) {
  auto it = st_->jobs.find(id);
  return it == st_->jobs.end() ? nullptr : &it->second;
}

jobRec* Store::insertLocked(contract::Job job, CancelFunc cancel) {
  std::string id = job.ID;
  jobRec& rec = st_->jobs[id];
  rec.job = std::move(job);
  rec.cancel = std::move(cancel);
  rec.seq = ++st_->nextSeq;
  st_->order.emplace(rec.seq, &rec);
  classifyLocked(rec);
  return &rec;
}

void Store::eraseLocked(std::map<uint64_t, jobRec*>::iterator it) {
  jobRec* rec = it->second;
  st_->finished.erase(rec->seq);
  st_->order.erase(it);
  st_->jobs.erase(rec->job.ID);
}

void Store::classifyLocked(const jobRec& rec) {
  if (contract::IsTerminal(rec.job.Status)) {
    st_->finished.insert(rec.seq);
  } else {
    st_->finished.erase(rec.seq);
  }
}

void Store::addLocked(jobRec rec) {
  auto it = st_->jobs.find(rec.job.ID);
  if (it != st_->jobs.end()) eraseLocked(st_->order.find(it->second.seq));  // a new record replaces it
  insertLocked(std::move(rec.job), std::move(rec.cancel));
  trimLocked();
}

void Store::trimLocked() {
  // The oldest finished record is the first of `finished`: seqs grow with
  // creation. Unfinished records are never dropped.
  while (st_->order.size() > kMaxJobs && !st_->finished.empty()) {
    eraseLocked(st_->order.find(*st_->finished.begin()));
  }
}

std::vector<CancelFunc> Store::cancelAllLocked() {
  std::vector<CancelFunc> out;
  for (auto& [seq, rec] : st_->order) {
    if (!contract::IsTerminal(rec->job.Status) && rec->cancel) out.push_back(rec->cancel);
  }
  return out;
}

contract::Job Store::updateLocked(const std::string& id, const std::string& eventType,
                                  std::optional<contract::ProgressParams> progress,
                                  const std::function<void(contract::Job&)>& change) {
  jobRec* rec = findLocked(id);
  if (rec == nullptr) {
    contract::Job only;
    only.ID = id;
    return only;
  }
  if (change) change(rec->job);
  rec->job.UpdatedAt = Now();
  ++rec->version;
  classifyLocked(*rec);
  // A finished job is never cancelled again: release its context.
  if (contract::IsTerminal(rec->job.Status)) rec->cancel = nullptr;
  contract::Job copy = rec->job;
  contract::JobEvent ev;
  ev.Type = eventType;
  ev.Job = copy;
  ev.Progress = std::move(progress);
  st_->subs.emitLocked(id, ev);
  return copy;
}

contract::Job Store::update(const std::string& id, const std::string& eventType,
                            std::optional<contract::ProgressParams> progress,
                            const std::function<void(contract::Job&)>& change) {
  std::lock_guard<std::mutex> l(st_->mu);
  return updateLocked(id, eventType, std::move(progress), change);
}

Result<contract::Job> Store::Get(const std::string& id) const {
  std::lock_guard<std::mutex> l(st_->mu);
  auto it = st_->jobs.find(id);
  if (it == st_->jobs.end()) return jobNotFound(id);
  return it->second.job;
}

Err Store::Cancel(const std::string& id) {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    jobRec* rec = findLocked(id);
    if (rec == nullptr) return jobNotFound(id);
    if (!contract::IsTerminal(rec->job.Status)) cancel = rec->cancel;
  }
  // Called outside the lock: cancelling runs the context's callbacks.
  if (cancel) cancel();
  return Err();
}

Result<contract::Subscription> Store::Subscribe(const std::string& id) {
  std::lock_guard<std::mutex> l(st_->mu);
  jobRec* rec = findLocked(id);
  if (rec == nullptr) return jobNotFound(id);
  contract::Subscription sub;
  if (contract::IsTerminal(rec->job.Status)) {
    // A finished job: its one terminal event, then the end of the stream.
    auto q = std::make_shared<Queue<contract::JobEvent>>(1);
    contract::JobEvent ev;
    ev.Type = terminalEventType(rec->job.Status);
    ev.Job = rec->job;
    q->TryPush(std::move(ev));
    q->Close();
    sub.events = q;
    sub.unsubscribe = [] {};
    return sub;
  }
  auto s = st_->subs.addLocked(id);
  sub.events = s->ch;
  std::weak_ptr<State> weak = st_;
  sub.unsubscribe = [weak, id, s] {
    if (auto st = weak.lock()) {
      std::lock_guard<std::mutex> l(st->mu);
      st->subs.removeLocked(id, s);
    }
  };
  return sub;
}

std::string Store::outputDirOf(const std::string& id) const {
  std::lock_guard<std::mutex> l(st_->mu);
  auto it = st_->jobs.find(id);
  return it == st_->jobs.end() ? std::string() : it->second.job.OutputDir;
}

std::vector<std::string> Store::ids() const {
  std::lock_guard<std::mutex> l(st_->mu);
  std::vector<std::string> out;
  out.reserve(st_->order.size());
  for (const auto& [seq, rec] : st_->order) out.push_back(rec->job.ID);
  return out;
}

size_t Store::subscriberCount(const std::string& id) const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->subs.countLocked(id);
}

uint64_t Store::writes() const {
  std::lock_guard<std::mutex> l(saveMu_);
  return writes_;
}

uint64_t Store::saveRequests() const {
  std::lock_guard<std::mutex> l(saveMu_);
  return requested_;
}

void Store::setBeforeWriteForTest(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(saveMu_);
  beforeWrite_ = std::move(fn);
}

void Store::save() {
  if (jobsFile_.empty()) return;
  std::unique_lock<std::mutex> sl(saveMu_);
  const uint64_t mine = ++requested_;
  // Wait while another write runs; it may not reflect this request, but the
  // next write (ours, the writer task's or another waiter's) will, since it
  // copies the records after it starts.
  saveCv_.wait(sl, [&] { return covered_ >= mine || !writing_; });
  if (covered_ >= mine) return;
  writeLocked(sl);
}

void Store::saveSoon() {
  if (jobsFile_.empty()) return;
  {
    std::lock_guard<std::mutex> sl(saveMu_);
    ++requested_;
    if (!writer_.joinable() && !stopWriter_) {
      try {
        writer_ = std::thread(&Store::writerLoop, this);
      } catch (const std::exception& e) {
        log_.Warn("jobs writer start failed", {{"err", e.what()}});
      }
    }
    if (writer_.joinable()) {
      saveCv_.notify_all();
      return;
    }
  }
  save();  // no writer task: write on the caller
}

void Store::writerLoop() {
  std::unique_lock<std::mutex> sl(saveMu_);
  for (;;) {
    saveCv_.wait(sl, [&] { return (requested_ > covered_ && !writing_) || (stopWriter_ && !writing_); });
    if (requested_ > covered_) {
      // Let requests gather for the rest of the gap (a stop ends the wait).
      const TimePoint due = lastWrite_ + saveGap_;
      if (!stopWriter_ && Clock::now() < due) {
        saveCv_.wait_until(sl, due, [&] { return stopWriter_; });
        continue;  // a save() may have written meanwhile
      }
      writeLocked(sl);
      continue;
    }
    if (stopWriter_) return;
  }
}

void Store::writeLocked(std::unique_lock<std::mutex>& sl) {
  writing_ = true;
  const uint64_t gen = requested_;  // every request so far precedes our copy
  auto hook = beforeWrite_;
  sl.unlock();
  try {
    if (hook) hook();
    writeOnce();
  } catch (const std::exception& e) {
    log_.Warn("jobs save failed", {{"err", e.what()}});
  } catch (...) {
    log_.Warn("jobs save failed", {{"err", "unknown exception"}});
  }
  sl.lock();
  writing_ = false;
  lastWrite_ = Clock::now();
  covered_ = std::max(covered_, gen);
  ++writes_;
  saveCv_.notify_all();
}

void Store::writeOnce() {
  // Under mu: the records in order, and copies of those changed since they
  // were last encoded. Unchanged records reuse their text from encoded_.
  struct Item {
    uint64_t seq;
    std::optional<contract::Job> copy;
  };
  std::vector<Item> items;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    items.reserve(st_->order.size());
    for (auto& [seq, rec] : st_->order) {
      Item it{seq, std::nullopt};
      if (rec->savedVersion != rec->version || encoded_.count(seq) == 0) {
        it.copy = rec->job;
        rec->savedVersion = rec->version;
      }
      items.push_back(std::move(it));
    }
  }
  std::unordered_map<uint64_t, std::string> next;
  next.reserve(items.size());
  size_t total = 2;
  try {
    for (auto& it : items) {
      std::string text;
      if (it.copy) {
        text = Dump(it.copy->ToJson());
      } else {
        text = std::move(encoded_[it.seq]);
      }
      total += text.size() + 1;
      next.emplace(it.seq, std::move(text));
    }
  } catch (const std::exception& e) {
    // The records marked as encoded above are not: start afresh next time.
    encoded_.clear();
    log_.Warn("jobs marshal failed", {{"err", e.what()}});
    return;
  }
  std::string data;
  data.reserve(total);
  data.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) data.push_back(',');
    data += next[items[i].seq];
  }
  data.push_back(']');
  encoded_ = std::move(next);  // records dropped since the last save go
  if (Err e = WriteFileAtomic(jobsFile_, data, 0644)) {
    log_.Warn("jobs save failed", {{"err", e}});
  }
}

void Store::loadJobs() {
  if (jobsFile_.empty()) return;
  auto text = ReadFile(jobsFile_);
  if (!text.ok()) {
    if (!text.err().Is(ErrKind::kNotExist)) log_.Warn("jobs file unreadable", {{"err", text.err()}});
    return;
  }
  std::vector<contract::Job> loaded;
  {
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
      log_.Warn("jobs file corrupt, ignoring", {{"err", bad}});
      return;
    }
  }

  bool changed = false;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    const WallTime now = Now();
    for (auto& job : loaded) {
      if (job.ID.empty()) continue;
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
      if (st_->jobs.count(job.ID) != 0) continue;  // the first occurrence wins
      insertLocked(std::move(job), nullptr);
    }
    trimLocked();
  }
  if (changed) save();
}

}  // namespace kavo::jobs
