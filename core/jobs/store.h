// The job store: every job record in memory (every unfinished job and the
// 200 most recently finished ones), mirrored whole to the jobs file soon
// after each job's creation and end, and the job event streams. A creation
// is made durable before it is acknowledged by one line appended to a
// journal; a job's end is appended there too, at once and without a flush
// of its own. The next write of the jobs file takes them in and the journal
// segment goes.
//
// Cost model: thousands of unfinished jobs may wait behind a slow plugin, so
// nothing per job may be linear in the number of records while `mu` is held.
// Retention finds its victim in a set of finished records; a save copies
// under `mu` only the records added or changed since the previous save (the
// store lists them as they change), re-encodes only those outside the lock
// (each record's JSON text is kept between saves), and joins the texts into
// the whole file outside the lock too.
//
// Locking: the records, the creation order and the subscribers are guarded
// by the store's own `mu` (State::mu), a leaf the service may take while
// holding its own lock. Writes of the jobs file are serialised separately
// (`save_mu_`), which is always taken before `mu`, never after; the
// journal's lock is its own leaf. No file I/O, JSON encoding, log line or
// callback happens with `mu` held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/err.h"
#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/contract/interfaces.h"
#include "core/contract/records.h"
#include "core/jobs/events.h"
#include "core/jobs/journal.h"

namespace kavo::jobs {

inline constexpr size_t kMaxJobs = 200;
inline constexpr Duration kSaveGap = std::chrono::milliseconds(50);

// -32025 "job_not_found" / "Không tìm thấy job <id>".
Err JobNotFound(const std::string& id);

// One job in memory. `cancel` is empty for jobs loaded from disk. Every
// change of `job` goes through Store::UpdateJob, which lists the record for
// the next write of the jobs file.
struct JobRecord {
  contract::Job job;
  CancelFunc cancel;
  uint64_t seq = 0;      // creation order inside the store
  uint64_t doneSeq = 0;  // order of finishing; 0 while unfinished
  bool unsaved = false;  // listed in State::unsaved
};

class Store {
 public:
  // An empty `jobsFile` keeps the history in memory only. Writes requested
  // with SaveSoon are at least `SaveGap` apart (each rewrites the whole
  // file, which holds every unfinished job, so their rate must not follow
  // the rate of jobs).
  Store(std::string jobsFile, Logger log, Duration SaveGap = kSaveGap);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores a new record, appends its ID to the creation order and applies
  // the retention rule.
  void Add(JobRecord rec);
  // The cancel functions of every job that is not terminal (for the caller
  // to run; none is run here).
  std::vector<CancelFunc> CancelFunctions() const;
  // Applies `change` to the record (when it exists), stamps `updatedAt`,
  // emits the event and returns a copy; an unknown ID gives a record that
  // carries only the ID. `change` only edits the record: it runs under the
  // store's lock.
  contract::Job UpdateJob(const std::string& id, const std::string& eventType,
                       std::optional<contract::ProgressParams> progress,
                       const std::function<void(contract::Job&)>& change);
  Result<contract::Job> Get(const std::string& id) const;
  // Cancels a job that is not terminal and has a cancel function; terminal and
  // loaded jobs are left alone. Unknown ID: job_not_found.
  Err Cancel(const std::string& id);
  Result<contract::Subscription> Subscribe(const std::string& id);
  // The output folder of a job, or "" when the job is unknown.
  std::string OutputDirOf(const std::string& id) const;
  // IDs in creation order (for tests and diagnostics).
  std::vector<std::string> Ids() const;
  size_t SubscriberCount(const std::string& id) const;

  // Writes the jobs file. Concurrent requests are coalesced: a request made
  // while a write is under way is satisfied by the next write that starts
  // after it, so N jobs ending together cost about two writes. Returns once
  // the file reflects every change made before the call (or the write
  // failed, which is only logged). Must not be called with the store's lock
  // held.
  void Save() EXCLUDES(save_mu_);
  // Appends a job just stored with Add to the creation journal and
  // returns once the line is on disk (concurrent creations share one flush).
  // The jobs file takes the job in with its next write, requested here and
  // made within the save gap. When the journal cannot be written, falls back
  // to Save().
  void RecordCreation(const contract::Job& job) EXCLUDES(save_mu_);
  // The same request without waiting: the store's writer task makes the
  // write within SaveGap (coalesced with every other request). The
  // destructor still writes what was requested.
  void SaveSoon() EXCLUDES(save_mu_);
  // A job's final record, without waiting (the end may be recorded on a
  // context's callback): it is appended to the journal at once, without a
  // flush, however long a write of the whole jobs file takes, and the jobs
  // file takes it (on disk) with its next write (requested here).
  void RecordEnd(const contract::Job& job) EXCLUDES(save_mu_);
  // Ends the writer task after it wrote what was requested; later SaveSoon
  // calls write on their caller. For shutdown: no thread is left running
  // into the process's exit.
  void StopWriter() EXCLUDES(save_mu_);
  // Reads the jobs file and the creation journal once at start (see
  // store.cpp for the rules).
  void LoadJobs() EXCLUDES(save_mu_);
  // Number of file writes so far, and save requests so far.
  uint64_t Writes() const EXCLUDES(save_mu_);
  uint64_t SaveRequests() const EXCLUDES(save_mu_);
  // Test hook run by the writer before each write, outside every lock.
  void SetBeforeWriteForTest(std::function<void()> fn) EXCLUDES(save_mu_);
  ~Store();

 private:
  struct State {
    mutable Mutex mu;
    std::map<std::string, JobRecord> jobs GUARDED_BY(mu);  // node-based: pointers stay valid
    std::map<uint64_t, JobRecord*> order GUARDED_BY(mu);   // by seq, oldest first
    // doneSeq -> seq of terminal records (retention victims)
    std::map<uint64_t, uint64_t> finished GUARDED_BY(mu);
    // What the next write of the jobs file must take in: the seqs of
    // records added or changed since a write copied them, and of records
    // dropped since. A write copies only these under `mu`.
    std::vector<uint64_t> unsaved GUARDED_BY(mu);
    std::vector<uint64_t> dropped GUARDED_BY(mu);
    uint64_t nextSeq GUARDED_BY(mu) = 0;
    uint64_t nextDoneSeq GUARDED_BY(mu) = 0;
    SubscriberSet subs GUARDED_BY(mu);
  };
  JobRecord* FindLocked(const std::string& id) REQUIRES(st_->mu);
  JobRecord* InsertLocked(contract::Job job, CancelFunc cancel) REQUIRES(st_->mu);
  void EraseLocked(std::map<uint64_t, JobRecord*>::iterator it) REQUIRES(st_->mu);
  // Keeps `finished` in step with the record's status.
  void ClassifyLocked(JobRecord& rec) REQUIRES(st_->mu);
  void MarkUnsavedLocked(JobRecord& rec) REQUIRES(st_->mu);
  // Retention: while more than 200 finished records are kept, drop the one
  // that finished first. Unfinished jobs are never dropped, so memory holds
  // the queue plus 200.
  void TrimLocked() REQUIRES(st_->mu);
  // REQUIRES: no write is under way. Makes one write covering every request
  // made so far; releases save_mu_ while writing.
  void WriteLocked() REQUIRES(save_mu_);
  // One write of the jobs file; false when none was made: the records did
  // not encode, or nothing changed since a write that succeeded, or the
  // file holds `on_disk` (the bytes it held when loaded) and no journal
  // segment waits to be dropped.
  // `open_next`: the journal opens its next segment ahead (see
  // Journal::Rotate); not once the writer stops.
  bool WriteOnce(const std::optional<std::string>& on_disk, bool open_next) EXCLUDES(save_mu_);
  void WriterLoop() EXCLUDES(save_mu_);

  const std::string jobs_file_;
  const Logger log_;
  const Duration save_gap_;
  // Shared with the unsubscribe functions, which may outlive the store.
  std::shared_ptr<State> st_;

  // Save coalescing. save_mu_ is taken before the store's `mu`, never after.
  mutable Mutex save_mu_;
  CondVar save_cv_;
  uint64_t requested_ GUARDED_BY(save_mu_) = 0;  // save requests so far
  uint64_t covered_ GUARDED_BY(save_mu_) = 0;    // requests that a finished write reflects
  bool writing_ GUARDED_BY(save_mu_) = false;
  uint64_t writes_ GUARDED_BY(save_mu_) = 0;
  std::function<void()> before_write_ GUARDED_BY(save_mu_);
  bool stop_writer_ GUARDED_BY(save_mu_) = false;
  TimePoint last_write_ GUARDED_BY(save_mu_){};  // end of the last write
  Duration last_write_took_ GUARDED_BY(save_mu_){};
  // What the jobs file held when loaded, until the first write takes it.
  std::optional<std::string> loaded_text_ GUARDED_BY(save_mu_);
  std::thread writer_ GUARDED_BY(save_mu_);  // started by the first SaveSoon

  // The JSON text of every record as the last write copied it, by seq
  // (which is the file's order), and the sum of their sizes. Touched only by
  // the one write under way (writing_), so no lock guards them.
  std::map<uint64_t, std::string> encoded_;
  size_t encoded_bytes_ = 0;
  // Set when an encoding failed: the next write copies every record.
  bool reencode_all_ = false;
  // The jobs file holds exactly the texts of encoded_ (the last write
  // succeeded, or the file held those bytes when loaded).
  bool file_current_ = false;

  Journal journal_;
};

}  // namespace kavo::jobs
