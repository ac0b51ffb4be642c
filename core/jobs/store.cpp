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

Store::Store(std::string jobsFile, Logger log)
    : jobsFile_(std::move(jobsFile)), log_(std::move(log)), st_(std::make_shared<State>()) {}

jobRec* Store::findLocked(const std::string& id) {
  auto it = st_->jobs.find(id);
  return it == st_->jobs.end() ? nullptr : &it->second;
}

void Store::addLocked(jobRec rec) {
  std::string id = rec.job.ID;
  st_->jobs[id] = std::move(rec);
  st_->order.push_back(id);
  trimLocked();
}

void Store::trimLocked() {
  auto& order = st_->order;
  while (order.size() > kMaxJobs) {
    auto victim = std::find_if(order.begin(), order.end(), [&](const std::string& id) {
      auto it = st_->jobs.find(id);
      return it == st_->jobs.end() || contract::IsTerminal(it->second.job.Status);
    });
    if (victim == order.end()) return;  // everything left is unfinished
    st_->jobs.erase(*victim);
    order.erase(victim);
  }
}

std::vector<CancelFunc> Store::cancelAllLocked() {
  std::vector<CancelFunc> out;
  for (auto& [id, rec] : st_->jobs) {
    if (!contract::IsTerminal(rec.job.Status) && rec.cancel) out.push_back(rec.cancel);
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
  return st_->order;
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
  // next write (ours or another waiter's) will, since it copies the records
  // after it starts.
  saveCv_.wait(sl, [&] { return covered_ >= mine || !writing_; });
  if (covered_ >= mine) return;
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
  covered_ = std::max(covered_, gen);
  ++writes_;
  saveCv_.notify_all();
}

void Store::writeOnce() {
  std::vector<contract::Job> copies;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    copies.reserve(st_->order.size());
    for (const auto& id : st_->order) {
      auto it = st_->jobs.find(id);
      if (it != st_->jobs.end()) copies.push_back(it->second.job);
    }
  }
  std::string data;
  try {
    Json arr = Json::array();
    for (const auto& j : copies) arr.push_back(j.ToJson());
    data = Dump(arr);
  } catch (const std::exception& e) {
    log_.Warn("jobs marshal failed", {{"err", e.what()}});
    return;
  }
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
      std::string id = job.ID;
      st_->jobs[id] = jobRec{std::move(job), nullptr};
      st_->order.push_back(id);
    }
    trimLocked();
  }
  if (changed) save();
}

}  // namespace kavo::jobs
