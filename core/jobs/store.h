// The job store: every job record in memory (every unfinished job and the
// 200 most recently finished ones), mirrored whole to the jobs file soon
// after each job's creation and end, and the job event streams. A creation
// is made durable before it is acknowledged by one line appended to a
// journal; a job's end is appended there too, within milliseconds and
// without waiting for it. The next write of the jobs file takes them in and
// the journal segment goes.
//
// Cost model: thousands of unfinished jobs may wait behind a slow plugin, so
// nothing per job may be linear in the number of records while `mu` is held.
// Retention finds its victim in a set of finished records; a save copies
// under `mu` only the records added or changed since the previous save (the
// store lists them as they change), re-encodes only those outside the lock
// (each record's JSON text is kept between saves), and joins the texts into
// the whole file outside the lock too.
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
#include <set>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/err.h"
#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/contract/interfaces.h"
#include "core/contract/records.h"
#include "core/jobs/events.h"

namespace kavo::jobs {

inline constexpr size_t kMaxJobs = 200;
inline constexpr Duration kSaveGap = std::chrono::milliseconds(50);

// -32025 "job_not_found" / "Không tìm thấy job <id>".
Err jobNotFound(const std::string& id);

// One job in memory. `cancel` is empty for jobs loaded from disk. Every
// change of `job` goes through Store::updateLocked, which lists the record
// for the next write of the jobs file.
struct jobRec {
  contract::Job job;
  CancelFunc cancel;
  uint64_t seq = 0;      // creation order inside the store
  uint64_t doneSeq = 0;  // order of finishing; 0 while unfinished
  bool unsaved = false;  // listed in State::unsaved
};

class Store {
 public:
  // An empty `jobsFile` keeps the history in memory only. Writes requested
  // with saveSoon are at least `saveGap` apart (each rewrites the whole
  // file, which holds every unfinished job, so their rate must not follow
  // the rate of jobs).
  Store(std::string jobsFile, Logger log, Duration saveGap = kSaveGap);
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
  // Retention: while more than 200 finished records are kept, drop the one
  // that finished first. Unfinished jobs are never dropped, so memory holds
  // the queue plus 200.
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
  // Appends a job just stored with addLocked to the creation journal and
  // returns once the line is on disk (concurrent creations share one flush).
  // The jobs file takes the job in with its next write, requested here and
  // made within the save gap. When the journal cannot be written, falls back
  // to save(). Must not be called with mu() held.
  void recordCreation(const contract::Job& job);
  // The same request without waiting: the store's writer task makes the
  // write within saveGap (coalesced with every other request). The
  // destructor still writes what was requested.
  void saveSoon();
  // A job's final record, without waiting (the end may be recorded on a
  // context's callback): the journal task appends and flushes it at once,
  // however long a write of the whole jobs file takes, and the jobs file
  // takes it with its next write (requested here). Must not be called with
  // mu() held.
  void recordEnd(const contract::Job& job);
  // Ends the journal task after it appended the ends recorded so far, then
  // the writer task after it wrote what was requested; later saveSoon calls
  // write on their caller and later ends go straight to the journal. For
  // shutdown: no thread is left running into the process's exit.
  void stopWriter();
  // Reads the jobs file and the creation journal once at start (see
  // store.cpp for the rules).
  void loadJobs();
  // Number of file writes so far, and save requests so far.
  uint64_t writes() const;
  uint64_t saveRequests() const;
  // Test hook run by the writer before each write, outside every lock.
  void setBeforeWriteForTest(std::function<void()> fn);
  ~Store();

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, jobRec> jobs;  // node-based: pointers stay valid
    std::map<uint64_t, jobRec*> order;   // by seq, oldest first
    std::map<uint64_t, uint64_t> finished;  // doneSeq -> seq of terminal records (retention victims)
    // What the next write of the jobs file must take in: the seqs of
    // records added or changed since a write copied them, and of records
    // dropped since. A write copies only these under `mu`.
    std::vector<uint64_t> unsaved;
    std::vector<uint64_t> dropped;
    uint64_t nextSeq = 0;
    uint64_t nextDoneSeq = 0;
    subscriberSet subs;
  };
  jobRec* insertLocked(contract::Job job, CancelFunc cancel);
  void eraseLocked(std::map<uint64_t, jobRec*>::iterator it);
  // Keeps `finished` in step with the record's status.
  void classifyLocked(jobRec& rec);
  void markUnsavedLocked(jobRec& rec);
  // REQUIRES: sl holds saveMu_ and no write is under way. Makes one write
  // covering every request made so far; releases sl while writing.
  void writeLocked(std::unique_lock<std::mutex>& sl);
  void writeOnce();
  void writerLoop();
  // The creation journal. A write of the jobs file first closes the current
  // segment and then copies the records: every line of a closed segment
  // belongs to a record added before that copy, so the closed segments are
  // deleted once the write succeeded.
  Err appendJournal(const std::string& lines);
  void endsLoop();
  std::vector<std::string> closeJournalSegment();
  void dropJournalSegments(const std::vector<std::string>& paths);
  std::string journalPath(uint64_t n) const;

  const std::string jobsFile_;
  const Logger log_;
  const Duration saveGap_;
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
  bool stopWriter_ = false;
  TimePoint lastWrite_{};  // end of the last write
  Duration lastWriteTook_{};
  std::thread writer_;  // started by the first saveSoon

  // The JSON text of every record as the last write copied it, by seq
  // (which is the file's order), and the sum of their sizes. Touched only by
  // the one write under way (writing_), so no lock guards them.
  std::map<uint64_t, std::string> encoded_;
  size_t encodedBytes_ = 0;
  // Set when an encoding failed: the next write copies every record.
  bool reencodeAll_ = false;

  // Creation journal: segments "<jobsFile>.journal.<n>". jMu_ is a leaf lock.
  std::mutex jMu_;
  std::condition_variable jCv_;
  std::shared_ptr<AppendFile> jFile_;  // the open segment; null until the next append
  std::string jPath_;
  uint64_t jNext_ = 1;                 // number of the next segment
  std::vector<std::string> jClosed_;   // closed segments no write has covered yet
  std::vector<std::shared_ptr<AppendFile>> jDirty_;  // segments with unflushed lines
  bool jNewSegment_ = false;           // a segment was created since the last flush
  uint64_t jAppended_ = 0;             // lines appended so far
  uint64_t jSynced_ = 0;               // lines known flushed
  uint64_t jFailed_ = 0;               // lines a failed flush covered
  Err jFailErr_;
  bool jSyncing_ = false;
  // Ends waiting for the journal task (lines), guarded by jMu_.
  std::vector<std::string> jEnds_;
  std::condition_variable jEndsCv_;
  bool jStopEnds_ = false;
  std::thread ender_;  // the journal task, started by the first recordEnd
};

}  // namespace kavo::jobs
