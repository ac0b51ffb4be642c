// The object behind NewService and the value types of its job pipeline.
// Not part of the interface: only the job service's own files and tests
// include it.
//
// Files, one concept each: service.cpp (construction and close), run.cpp (the
// job pipeline), store.cpp / events.cpp (history, jobs file, event streams),
// views.cpp (catalogue views and login), manage.cpp (administration),
// ulid.cpp (job identifiers).
//
// Locking: `op_mu_` (administration) comes before the service's `mu_`
// (running counts, update marks, login marks, closed flag), which comes
// before the store's own lock (NewJob admits a job and stores its record as
// one step, so that Close and an update's drain see either both or
// neither). `lane_mu_` and `caps_mu_` are leaves. No lock is held while the
// plugin host, the cloud client, a sink or the disk is used (`op_mu_` aside,
// which serialises whole administrative operations).
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/err.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/base/sync.h"
#include "core/base/task_group.h"
#include "core/config/config.h"
#include "core/contract/interfaces.h"
#include "core/contract/records.h"
#include "core/jobs/service.h"
#include "core/jobs/store.h"
#include "core/registry/registry.h"

namespace kavo::jobs {

// The prepared form of one request; lives for one job.
struct Plan {
  std::string capID;                  // as requested (may be an alias)
  registry::Cap cap;                  // the resolved entry of the snapshot
  Json input;                         // validated, with defaults
  std::string target;                 // plugin that really runs the work
  std::string targetCap;              // capability ID inside the target
  int timeout = 0;                    // seconds
  int retry = 0;                      // extra attempts after -32010
  std::optional<contract::BrainSpec> brain;
};

// One submitted job from its start to its end (Submit's background path).
struct JobRun {
  Context jobCtx = Context::Background();
  CancelFunc JobCancel;
  std::string id;
  Plan p;
  contract::ProgressSink sink;
  Context dctx = Context::Background();  // jobCtx with the deadline
  CancelFunc release;                    // releases dctx
  contract::GenerateParams gp;
};

// A submitted job waiting for a free slot of its target plugin. Whoever sets
// `claimed` (under lane_mu_) owns the job from then on: the task handing over
// a slot, or the end of the job's context.
struct LaneWaiter {
  std::shared_ptr<JobRun> run;
  Signal::CallbackId onDone = 0;
  bool claimed = false;
};

// The submitted jobs of one target plugin inside Generate (`busy`, at most
// the plugin's concurrency limit) and those waiting for a slot, oldest first
// (claimed entries are skipped when met).
struct Lane {
  int busy = 0;
  std::deque<std::shared_ptr<LaneWaiter>> waiting;
};

// A login result the service learned, fresh for Deps::LoginFresh.
struct LoginMark {
  bool ok = false;
  TimePoint at;
};

class Service : public contract::Service,
                public contract::PluginCaller,
                public contract::PluginLogReader,
                public contract::RegistryManager,
                public contract::Updater,
                public std::enable_shared_from_this<Service> {
 public:
  // Builds the service (NewService without the narrowing).
  static Result<std::shared_ptr<Service>> New(Deps deps);
  ~Service() override;

  // ---- contract::Service ----
  Err Cancel(const std::string& jobId) override;
  contract::CapabilityList Capabilities() override;
  Err Close(const Context& ctx) override;
  Result<contract::Proposal> Install(const Context& ctx, const std::string& path) override;
  contract::JobOutcome Invoke(const Context& ctx, const std::string& capId, const Json& input,
                               contract::ProgressSink sink) override;
  Result<contract::Job> Job(const std::string& jobId) override;
  Err Login(const Context& ctx, const std::string& pluginId) override;
  std::vector<contract::PluginInfo> Plugins() override;
  std::vector<contract::PromptInfo> Prompts() override;
  Result<contract::Proposal> Proposal(const std::string& pluginId) override;
  Result<std::string> ReadBundleFile(const std::string& pluginId, const std::string& file) override;
  Err Remove(const Context& ctx, const std::string& pluginId, bool force) override;
  Err RestartPlugin(const Context& ctx, const std::string& pluginId) override;
  Err SetEnabled(const Context& ctx, const std::string& pluginId, bool enabled) override;
  std::vector<contract::SkillInfo> Skills() override;
  Result<contract::Job> Submit(const std::string& capId, const Json& input) override;
  Result<contract::Subscription> Subscribe(const std::string& jobId) override;
  std::vector<contract::Tile> Tiles() override;

  // ---- optional interfaces ----
  Result<Json> CallPlugin(const Context& ctx, const std::string& pluginId, const std::string& method,
                          const Json& params) override;
  Result<std::string> PluginLogs(const Context& ctx, const std::string& pluginId, int lines) override;
  Result<contract::Proposal> InstallFromRegistry(const Context& ctx, const std::string& id) override;
  Result<std::vector<contract::RegistryPlugin>> ListRegistry(const Context& ctx) override;
  Err Update(const Context& ctx, const std::string& pluginId, const std::string& packagePath) override;

  // ---- for tests and diagnostics ----
  registry::Registry& RegistryForTest() { return *reg_; }
  Store& StoreForTest() { return store_; }
  // Jobs created for the plugin and not yet finished executing.
  int RunningJobs(const std::string& pluginId) const EXCLUDES(mu_);
  // Test hook run by NewJob after the request was checked and before the
  // job is counted, outside every lock. Set it before any job is submitted.
  void SetBeforeCountForTest(std::function<void()> fn) { before_count_ = std::move(fn); }

 private:
  explicit Service(Deps deps);
  Err Init();

  // ---- pipeline (run.cpp) ----
  Result<Plan> Prepare(const Context& ctx, const std::string& capID, const Json& input);
  Result<std::string> NewJob(const Plan& p, CancelFunc cancel);
  contract::JobOutcome Execute(const Context& jobCtx, const std::string& id, const Plan& p,
                               const contract::ProgressSink& sink);
  // execute in steps, shared by Invoke (all on the caller) and Submit (in
  // the background, waiting for a plugin slot without holding a task).
  // StartRun: deadline, first progress, brain step, parameters; returns the
  // job's end when the brain step ended it.
  std::optional<contract::JobOutcome> StartRun(JobRun& r);
  // The attempts (retrying transient failures), then finish with their
  // outcome.
  Result<contract::GenerateResult> AttemptRun(JobRun& r);
  contract::JobOutcome FinishRun(JobRun& r, Result<contract::GenerateResult> res);
  // Releases the deadline and the running count.
  void EndRun(JobRun& r);
  // Submit's path: runs on a background task; a job that finds no free
  // slot waits in its plugin's lane and resumes on the task of the job that
  // frees one.
  void RunSubmitted(std::shared_ptr<JobRun> r);
  // Runs a job holding a slot of its target plugin; at its end the slot
  // passes to the oldest waiter, which continues on a new task.
  void RunSlot(std::shared_ptr<JobRun> r);
  // True when a slot was taken; false when the job now waits in the lane.
  bool EnterLane(const std::shared_ptr<JobRun>& r);
  // Gives the slot back, or hands it to the oldest waiter and returns it.
  std::shared_ptr<JobRun> LeaveLane(const std::string& target);
  // The job's context ended while it waited: it ends now, on this thread.
  void AbandonWait(const std::shared_ptr<LaneWaiter>& w);
  // The end of a submitted job: EndRun, its context, its task count.
  void EndSubmitted(JobRun& r);
  Result<contract::BrainResult> RunBrain(const Context& dctx, const std::string& id, const Plan& p,
                                         const contract::ProgressSink& sink);
  void Progress(const std::string& id, const contract::ProgressSink& sink, contract::ProgressParams report);
  contract::Job UpdateJob(const std::string& id, const std::string& eventType,
                       std::optional<contract::ProgressParams> progress,
                       const std::function<void(contract::Job&)>& change);
  // Records the end and hands it to the store's journal and writer (not
  // awaited: it may run on a context's callback; Close writes synchronously).
  contract::JobOutcome Finish(const Context& jobCtx, const Context& dctx, const std::string& id,
                               std::optional<contract::GenerateResult> result, const Err& err,
                               const std::string& stage);
  std::string JobOutputDir(const std::string& id) const;
  void RunningDone(const std::string& plugin);
  // Runs `fn` on a new background task counted in wg_ (already counted by
  // the caller; given back when `fn` returns unless `fnGivesBack`); a
  // failure to start the task runs `fn` on the caller instead.
  void SpawnTask(const char* name, std::function<void()> fn, bool fnGivesBack = false);

  // ---- views (views.cpp) ----
  std::pair<std::string, std::string> CapState(const registry::Cap& c);
  std::vector<registry::Cap> SortedCaps() const;
  // The capabilities of one snapshot in list order; `bare` holds their
  // records with State and Reason left empty (those are live).
  struct CapsOfSnapshot {
    registry::SnapshotRef snap;
    std::vector<registry::Cap> caps;
    contract::CapabilityList bare;
  };
  std::shared_ptr<const CapsOfSnapshot> CapsFor(const registry::SnapshotRef& snap);
  bool IsLoggedIn(const std::string& pluginId);
  void SetLoggedIn(const std::string& pluginId, bool ok);
  bool ProbeLogin(const Context& ctx, const std::string& pluginId);
  Result<registry::PluginRef> UsablePlugin(const std::string& pluginId);

  // ---- construction helpers (service.cpp), also used by manage.cpp ----
  Err RegisterPlugin(const registry::Plugin& p);  // "register" in the design
  contract::PluginSpec Spec(const registry::Plugin& p) const;

  // ---- administration (manage.cpp) ----
  Result<std::string> InstallOne(const Context& ctx, const std::string& path,
                                 std::set<std::string>& installed, std::set<std::string>& visiting);
  Err Drain(const Context& ctx, const std::string& pluginId);

  const config::Paths paths_;
  const std::shared_ptr<contract::PluginHost> host_;
  const std::shared_ptr<contract::BrainDoer> brain_;
  const std::string core_version_;
  const Logger log_;
  const Duration deadline_grace_;
  const Duration drain_timeout_;
  const Duration drain_poll_;
  const Duration login_fresh_;
  const Duration probe_timeout_;

  std::shared_ptr<registry::Registry> reg_;
  Context ctx_;        // root context, cancelled by Close
  CancelFunc cancel_;
  WaitGroup wg_;       // submitted jobs and warm starts
  Store store_;        // jobs, order, subscribers, under the store's own lock
  std::function<void()> before_count_;  // test hook (SetBeforeCountForTest)
  Mutex op_mu_ ACQUIRED_BEFORE(mu_);  // administration

  mutable Mutex mu_;
  std::map<std::string, int> running_ GUARDED_BY(mu_);
  std::set<std::string> updating_ GUARDED_BY(mu_);
  std::map<std::string, LoginMark> logged_in_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;

  // Plugin slots of submitted jobs, by target plugin. lane_mu_ is a leaf
  // lock: nothing else is taken or called while it is held. It also guards
  // the `claimed` and `onDone` of every LaneWaiter.
  Mutex lane_mu_;
  std::map<std::string, Lane> lanes_ GUARDED_BY(lane_mu_);

  // Leaf lock: the capabilities of the latest snapshot asked for, and the
  // last list handed out (built from caps_last_from_).
  Mutex caps_mu_;
  std::shared_ptr<const CapsOfSnapshot> caps_ GUARDED_BY(caps_mu_);
  contract::CapabilityList caps_last_ GUARDED_BY(caps_mu_);
  contract::CapabilityList caps_last_from_ GUARDED_BY(caps_mu_);

  // The spawned tasks (submitted jobs, slots handed on, warm starts). Last
  // member: destroyed first, while everything they use still exists.
  TaskGroup tasks_;
};

// The package of a dependency in `folder`: files named "<depID>...zip" (any
// letter case of ".zip"), not `ownPath`; the last in text order, or "".
std::string FindDepZip(const std::string& folder, const std::string& depID, const std::string& ownPath);

// Template of a brain request body: each key of `tmpl` gets BrainValue of its
// value; results that are no value or the empty text are left out.
Json BrainBody(const Json& tmpl, const Json& input);
// A template value: nested objects recurse, "$.input.a.b" texts look up the
// input, anything else is kept. nullopt for "no value".
std::optional<Json> BrainValue(const Json& value, const Json& input);

}  // namespace kavo::jobs
