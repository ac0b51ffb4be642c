// The job store: every job record in memory (bounded to the newest 200
// finished ones), mirrored whole to the jobs file at each job's creation and
// end, and the job event streams.
//
// Locking: the store's `mu` is the service lock; the service keeps its own
// small state (running counts, update marks, login marks, closed flag) under
// the same lock. Writes of the jobs file are serialised separately (`saveMu`),
// which is always taken before `mu`, never after. No file I/O or JSON
// encoding happens with `mu` held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/err.h"
#include "core/base/log.h"
#include "core/contract/interfaces.h"
#include "core/contract/records.h"
#include "core/jobs/events.h"

namespace kavo::jobs {

inline constexpr size_t kMaxJobs = 200;

// -32025 "job_not_found" / "Không tìm thấy job <id>".
Err jobNotFound(const std::string& id);

// One job in memory. `cancel` is empty for jobs loaded from disk.
struct jobRec {
  contract::Job job;
  CancelFunc cancel;
};

class Store {
 public:
  // An empty `jobsFile` keeps the history in memory only.
  Store(std::string jobsFile, Logger log);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The service lock.
  std::mutex& mu() const { return st_->mu; }

  // ---- REQUIRES: mu() held ----
  jobRec* findLocked(const std::string& id);
  // Stores a new record, appends its ID to the creation order and applies
  // the retention rule.
  void addLocked(jobRec rec);
  // Applies `change` to the record (when it exists), stamps `updatedAt`,
  // emits the event and returns a copy; an unknown ID gives a record that
  // carries only the ID.
  contract::Job updateLocked(const std::string& id, const std::string& eventType,
                             std::optional<contract::ProgressParams> progress,
                             const std::function<void(contract::Job&)>& change);
  // Retention: while more than 200 IDs are kept, drop the oldest record that
  // is terminal (or missing). Unfinished jobs are never dropped.
  void trimLocked();
  // The cancel functions of every job that is not terminal (for the caller
  // to run once the lock is released).
  std::vector<CancelFunc> cancelAllLocked();

  // ---- take mu() themselves ----
  contract::Job update(const std::string& id, const std::string& eventType,
                       std::optional<contract::ProgressParams> progress,
                       const std::function<void(contract::Job&)>& change);
  Result<contract::Job> Get(const std::string& id) const;
  // Cancels a job that is not terminal and has a cancel function; terminal and
  // loaded jobs are left alone. Unknown ID: job_not_found.
  Err Cancel(const std::string& id);
  Result<contract::Subscription> Subscribe(const std::string& id);
  // The output folder of a job, or "" when the job is unknown.
  std::string outputDirOf(const std::string& id) const;
  // IDs in creation order (for tests and diagnostics).
  std::vector<std::string> ids() const;
  size_t subscriberCount(const std::string& id) const;

  // Writes the jobs file. Concurrent requests are coalesced: a request made
  // while a write is under way is satisfied by the next write that starts
  // after it, so N jobs ending together cost about two writes. Returns once
  // the file reflects every change made before the call (or the write
  // failed, which is only logged). Must not be called with mu() held.
  void save();
  // Reads the jobs file once at start (see store.cpp for the rules).
  void loadJobs();
  // Number of file writes so far, and save requests so far.
  uint64_t writes() const;
  uint64_t saveRequests() const;
  // Test hook run by the writer before each write, outside every lock.
  void setBeforeWriteForTest(std::function<void()> fn);

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, jobRec> jobs;
    std::vector<std::string> order;  // oldest first
    subscriberSet subs;
  };
  void writeOnce();

  const std::string jobsFile_;
  const Logger log_;
  // Shared with the unsubscribe functions, which may outlive the store.
  std::shared_ptr<State> st_;

  // Save coalescing. saveMu_ is taken before mu(), never after.
  mutable std::mutex saveMu_;
  std::condition_variable saveCv_;
  uint64_t requested_ = 0;  // save requests so far
  uint64_t covered_ = 0;    // requests that a finished write reflects
  bool writing_ = false;
  uint64_t writes_ = 0;
  std::function<void()> beforeWrite_;
};

}  // namespace kavo::jobs
