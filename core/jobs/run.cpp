// The job pipeline: prepare → NewJob → execute (brain step, attempts with
// retry of transient failures) → finish. Submit runs execute on a background
// task; Invoke runs it on the caller's task.
#include <exception>

#include "core/base/text.h"
#include "core/base/time.h"
#include "core/contract/errors.h"
#include "core/jobs/internal.h"
#include "core/jobs/ulid.h"
#include "core/platform/fs.h"
#include "core/registry/schema.h"

namespace kavo::jobs {

namespace {

// An Error with reason = message, as every refusal of `Prepare` carries.
Err Refusal(int code, const std::string& message, const std::string& userMessage,
            const std::string& stage = "") {
  contract::Error e = contract::NewErrorRecord(code, message, userMessage);
  e.Data->Reason = message;
  e.Data->Stage = stage;
  return contract::MakeError(std::move(e));
}

Err CoreClosing() {
  return Refusal(contract::kCodeUnavailable, "core_closing", "Core đang tắt");
}

// Falls back to the ID when the manifest is absent or carries an empty name, so a user message
// always has something to call the plugin.
std::string PluginName(const registry::Plugin& p) {
  if (p.Manifest && !p.Manifest->Name.empty()) return p.Manifest->Name;
  return p.ID;
}

Err PluginUpdating(const registry::Plugin& target) {
  return Refusal(contract::kCodeUnavailable, "plugin_updating",
                 "Plugin " + PluginName(target) + " đang cập nhật, vui lòng thử lại sau");
}

}  // namespace

// ---------------------------------------------------------------- requests

Result<contract::Job> Service::Job(const std::string& jobId) { return store_.Get(jobId); }

Err Service::Cancel(const std::string& jobId) { return store_.Cancel(jobId); }

Result<contract::Subscription> Service::Subscribe(const std::string& jobId) {
  return store_.Subscribe(jobId);
}

// Returns once the job is recorded, while the run goes on elsewhere. A successful submission holds
// one count in wg_ and one in running_; EndSubmitted gives both back, whether the job runs, fails
// early or is abandoned while waiting.
Result<contract::Job> Service::Submit(const std::string& capId, const Json& input) {
  auto p = Prepare(ctx_, capId, input);
  if (!p.ok()) return p.err();
  auto [jobCtx, JobCancel] = WithCancel(ctx_);
  bool closing = false;
  {
    // The closed_ test and the count share one lock, so a submission that finds the service open
    // is counted before the lock is released.
    MutexLock l(&mu_);
    closing = closed_;
    if (!closing) wg_.Add(1);
  }
  if (closing) {
    JobCancel();
    return CoreClosing();
  }
  // No task exists yet when this fails, so the count taken above and the context are given back
  // here by hand.
  auto id = NewJob(*p, JobCancel);
  if (!id.ok()) {
    wg_.Done();
    JobCancel();
    return id.err();
  }
  // Read before the task is spawned, so the answer cannot already contain progress made by this
  // run.
  auto snapshot = store_.Get(*id);
  auto r = std::make_shared<JobRun>();
  r->jobCtx = jobCtx;
  r->JobCancel = JobCancel;
  r->id = *id;
  r->p = std::move(*p);
  // The last argument is true because the run can outlive this task: a job waiting for a slot has
  // no task at all, so the wg_ count is returned by EndSubmitted and not when the task function
  // returns.
  SpawnTask("job", [this, r] { RunSubmitted(r); }, true);
  return snapshot;
}

// Blocks until the job has ended. It takes neither a wg_ count nor a place in the per-plugin lanes
// that submitted jobs pass through.
contract::JobOutcome Service::Invoke(const Context& ctx, const std::string& capId, const Json& input,
                                     contract::ProgressSink sink) {
  auto p = Prepare(ctx, capId, input);
  if (!p.ok()) return p.err();
  auto [jobCtx, JobCancel] = WithCancel(ctx);
  // Closing the service cancels jobs run on callers' tasks too.
  auto link = ctx_.Done().OnFire([c = JobCancel] { c(); });
  // Runs on every way out, a refusal by NewJob included. Without the removal, ctx_ would collect
  // one callback per finished call for as long as the service lives.
  struct Unlink {
    const Context& root;
    Signal::CallbackId id;
    CancelFunc cancel;
    ~Unlink() {
      root.Done().Remove(id);
      cancel();
    }
  } unlink{ctx_, link, JobCancel};
  auto id = NewJob(*p, JobCancel);
  if (!id.ok()) return id.err();
  return Execute(jobCtx, *id, *p, sink);
}

// The caller must already hold a wg_ count for the task. With fnGivesBack false it is returned
// here after fn; with true, fn or whatever it hands the work to must return it, exactly once.
void Service::SpawnTask(const char* name, std::function<void()> fn, bool fnGivesBack) {
  std::string task = name;
  // The task keeps the service alive; it may be the last owner (tasks_
  // allows for that).
  auto self = shared_from_this();
  auto Body = [self, task, fnGivesBack, fn = std::move(fn)] {
    RunGuarded(self->log_, task, fn);
    if (!fnGivesBack) self->wg_.Done();
  };
  // Body is passed as a named object and not moved, so the catch branch can still call it. In that
  // case the caller blocks until the task function returns.
  try {
    tasks_.Go(task, Body);
  } catch (const std::exception& e) {
    // No thread: run the task here rather than lose it.
    log_.Error("background task start failed", {{"task", task}, {"err", e.what()}});
    Body();
  }
}

// ---------------------------------------------------------------- prepare

Result<Plan> Service::Prepare(const Context& ctx, const std::string& capID, const Json& input) {
  // Nothing is recorded or counted here, so a refusal leaves nothing to undo. The order decides
  // which refusal a caller sees: unknown capability, bad input, plugin state, then closing or
  // updating.
  auto snap = reg_->Cur();
  const registry::Cap* entry = snap->FindCap(capID);
  if (entry == nullptr) {
    return contract::NewError(contract::kCodeCapabilityNotFound, "capability_not_found",
                              "Không tìm thấy chức năng " + capID);
  }

  // A missing input counts as {}, so it still goes through validation. An input such as [1] is not
  // validated at all and yields one field error with an empty field path.
  Json in = input.is_null() ? Json::object() : input;
  std::vector<contract::FieldError> fields;
  if (!in.is_object()) {
    fields.push_back({"", "Phải là object"});
  } else {
    // The validator's version of the input replaces the caller's, and that version goes into the
    // plan and the job record.
    auto v = registry::Validate(entry->Params, in);
    in = std::move(v.Input);
    fields = std::move(v.Errors);
  }
  if (!fields.empty()) {
    contract::Error e = contract::NewErrorRecord(contract::kCodeInvalidParams, "invalid_params",
                                                 "Tham số không hợp lệ");
    e.Data->Fields = std::move(fields);
    return contract::MakeError(std::move(e));
  }

  auto [state, reason] = CapState(*entry);
  // A needs-login state is not final: when the probe returns true the state is read again, and the
  // checks below judge the new value, which may be any of the states.
  if (state == contract::kTileNeedsLogin && entry->Target && ProbeLogin(ctx, entry->Target->ID)) {
    std::tie(state, reason) = CapState(*entry);
  }
  if (state == contract::kTileNeedsLogin) {
    return Refusal(contract::kCodeLoginRequired, "login_required",
                   reason.empty() ? "login_required" : reason, "login");
  }
  if (state == contract::kTilePluginDown) {
    return Refusal(contract::kCodeUnavailable, "plugin_down", reason.empty() ? "plugin_down" : reason);
  }
  if (state == contract::kTileUnavailable) {
    return Refusal(contract::kCodeUnavailable, "alias_unavailable",
                   reason.empty() ? "alias_unavailable" : reason);
  }
  if (state == contract::kTileDisabled) {
    return Refusal(contract::kCodeUnavailable, "plugin_disabled",
                   "Plugin " + PluginName(*entry->Plugin) + " đang tắt");
  }

  Plan p;
  p.capID = capID;
  p.cap = *entry;
  p.input = std::move(in);
  p.target = entry->Target->ID;
  // For an alias the two names differ: if "a" points to "b", the job record keeps "a" from capID
  // while the plugin is asked for "b".
  p.targetCap = entry->Capability->Alias ? entry->Capability->Alias->Capability : entry->Capability->ID;
  p.timeout = entry->TimeoutSec;
  // The entry's own retry setting wins even when it is lower: Max 0 here with Max 3 on the target
  // capability gives no retries. The target's value counts only when the entry has no setting.
  if (entry->Capability->Retry) {
    p.retry = entry->Capability->Retry->Max;
  } else if (entry->TargetCap && entry->TargetCap->Retry) {
    p.retry = entry->TargetCap->Retry->Max;
  }
  if (entry->TargetCap && entry->TargetCap->Brain) p.brain = *entry->TargetCap->Brain;

  // An early check that spares creating an ID and a folder for a job bound to be refused. It does
  // not settle the matter, since the lock is released on return; NewJob decides.
  MutexLock l(&mu_);
  if (closed_) return CoreClosing();
  if (updating_.count(p.target) != 0) return PluginUpdating(*entry->Target);
  return p;
}

// ---------------------------------------------------------------- NewJob

Result<std::string> Service::NewJob(const Plan& p, CancelFunc cancel) {
  // Makes the folder before taking the lock, so disk work never happens under mu_; a refusal then
  // has to remove it again. On success the caller owes one RunningDone for p.target.
  std::string id = NewJobID();
  std::string outDir;
  // With no outputs root the job keeps an empty OutputDir and no folder is made.
  if (!paths_.OutputsRoot.empty()) {
    outDir = JoinPath(paths_.OutputsRoot, id);
    if (Err e = MkdirAll(outDir, 0755)) {
      return contract::NewError(contract::kCodeInternal, "outputs_dir: " + e.Text(),
                                "Không tạo được thư mục kết quả: " + e.Text());
    }
  }
  const WallTime now = Now();
  contract::Job job;
  job.ID = id;
  job.Capability = p.capID;
  job.Plugin = p.target;
  job.Input = p.input;
  job.Status = contract::kJobQueued;
  job.Stage = "queued";
  job.Pct = 0;
  job.OutputDir = outDir;
  job.CreatedAt = now;
  job.UpdatedAt = now;
  // Called without mu_ held, between the check in Prepare and the one below, so a change it makes
  // to closed_ or updating_ is still noticed.
  if (before_count_) before_count_();
  Err refused;
  {
    MutexLock l(&mu_);
    // Checked again under the lock that counts running jobs: an update that
    // marked the plugin since `Prepare` may already have found it idle.
    if (closed_) {
      refused = CoreClosing();
    } else if (updating_.count(p.target) != 0) {
      refused = PluginUpdating(*p.cap.Target);
    } else {
      // Record and count appear under the same hold of mu_, so whoever reads running_ under that
      // lock cannot miss a job added here.
      JobRecord rec;
      rec.job = job;
      rec.cancel = std::move(cancel);
      store_.Add(std::move(rec));
      running_[p.target]++;
    }
  }
  if (refused) {
    if (!outDir.empty()) (void)RemoveAll(outDir);  // empty and named after no job
    return refused;
  }
  // The job is on disk before it is acknowledged: a core killed right after
  // answering must not lose a job whose ID the client already holds.
  store_.RecordCreation(job);
  return id;
}

// Entries are erased at zero, so the map holds only plugins with unfinished jobs: 2 becomes 1 and
// stays, 1 becomes 0 and goes. An unknown plugin is ignored.
void Service::RunningDone(const std::string& plugin) {
  MutexLock l(&mu_);
  auto it = running_.find(plugin);
  if (it == running_.end()) return;
  if (--it->second <= 0) running_.erase(it);
}

// Counts from NewJob to EndRun, so jobs waiting for a slot are included: three submitted jobs on a
// plugin with a limit of one give 3.
int Service::RunningJobs(const std::string& pluginId) const {
  MutexLock l(&mu_);
  auto it = running_.find(pluginId);
  return it == running_.end() ? 0 : it->second;
}

std::string Service::JobOutputDir(const std::string& id) const { return store_.OutputDirOf(id); }

// ---------------------------------------------------------------- execute

contract::JobOutcome Service::Execute(const Context& jobCtx, const std::string& id, const Plan& p,
                                      const contract::ProgressSink& sink) {
  JobRun r;
  r.jobCtx = jobCtx;
  r.id = id;
  r.p = p;
  r.sink = sink;
  // Declared after r and therefore destroyed before it, so EndRun still sees a live run. It covers
  // the early return and exceptions as well as the normal end.
  struct End {
    Service* s;
    JobRun& r;
    ~End() { s->EndRun(r); }
  } end{this, r};
  if (auto early = StartRun(r)) return std::move(*early);
  return FinishRun(r, AttemptRun(r));
}

// An outcome means the job has already been finished here, by a failed brain step; nullopt means
// r.gp is filled and AttemptRun may follow.
std::optional<contract::JobOutcome> Service::StartRun(JobRun& r) {
  const Plan& p = r.p;
  r.dctx = r.jobCtx;
  r.release = [] {};
  // The clock starts here, so the brain step, the wait for a slot and all retries share one
  // deadline. With a timeout of 120 s and a grace of 30 s the context ends after 150 s, while the
  // plugin is told 120000 ms and can stop by itself first. A timeout of 0 sets no deadline.
  if (p.timeout > 0) {
    auto d = WithTimeout(r.jobCtx, std::chrono::seconds(p.timeout) + deadline_grace_);
    r.dctx = d.first;
    r.release = d.second;
  }

  // This already moves the job's status to running, so a job that then waits for a slot shows
  // status running with stage "queued".
  Progress(r.id, r.sink, contract::ProgressParams{"", "queued", 0, "Bắt đầu", 0, ""});

  std::optional<contract::BrainResult> brainResult;
  // A failed optional step is only reported and the job goes on without a brain result. If the
  // context has ended, even an optional failure finishes the job, and Finish turns it into a
  // timeout or a cancellation.
  if (p.brain) {
    auto br = RunBrain(r.dctx, r.id, p, r.sink);
    if (br.ok()) {
      brainResult = std::move(*br);
    } else if (p.brain->Optional && !r.dctx.IsDone()) {
      auto e = contract::AsError(br.err());
      std::string um = e->Data ? e->Data->UserMessage : e->Message;
      Progress(r.id, r.sink, contract::ProgressParams{"", "brain", -1, "Bỏ qua Cloud Brain: " + um, 0, ""});
    } else {
      return Finish(r.jobCtx, r.dctx, r.id, std::nullopt, br.err(), "brain");
    }
  }

  r.gp.JobID = r.id;
  r.gp.Capability = p.targetCap;
  r.gp.Input = p.input;
  r.gp.Brain = std::move(brainResult);
  r.gp.OutputDir = JobOutputDir(r.id);
  // Widened before multiplying: 3,000,000 s would give 3,000,000,000 ms, too large for a 32-bit
  // int.
  r.gp.DeadlineMs = int64_t{p.timeout} * 1000;
  return std::nullopt;
}

Result<contract::GenerateResult> Service::AttemptRun(JobRun& r) {
  const std::string& id = r.id;
  const contract::ProgressSink& sink = r.sink;
  // Owns what it uses: it runs on the host's reader, not on this task.
  auto OnProgress = [this, id, sink](const contract::ProgressParams& pp) { Progress(id, sink, pp); };
  // A placeholder; the first pass of the loop overwrites it.
  Result<contract::GenerateResult> res = Err::New("no attempt");
  for (int attempt = 0;; ++attempt) {
    res = host_->Generate(r.dctx, r.p.target, r.gp, OnProgress);
    if (res.ok()) break;
    auto e = res.err().As<contract::Error>();
    bool transient = e && e->Code == contract::kCodeTransient;
    // The attempt number counts retries, so a retry value of 2 allows three calls in total. Errors
    // other than transient ones end the loop at once, as does an ended context, and there is no
    // pause between attempts.
    if (!transient || attempt >= r.p.retry || r.dctx.IsDone()) break;
    Progress(id, sink, contract::ProgressParams{"", "submit", -1, "Lỗi tạm thời, đang thử lại", 0, ""});
  }
  return res;
}

contract::JobOutcome Service::FinishRun(JobRun& r, Result<contract::GenerateResult> res) {
  // The stage is left empty, so on failure Finish uses the stage carried by the error itself, if
  // it has one.
  if (res.ok()) return Finish(r.jobCtx, r.dctx, r.id, std::move(*res), Err(), "");
  return Finish(r.jobCtx, r.dctx, r.id, std::nullopt, res.err(), "");
}

void Service::EndRun(JobRun& r) {
  // Empty when StartRun threw before setting it. Otherwise it releases the deadline context, or
  // does nothing for a job without a timeout.
  if (r.release) r.release();
  RunningDone(r.p.target);
}

// ---------------------------------------------------------------- slots

void Service::RunSubmitted(std::shared_ptr<JobRun> r) {
  bool started = false;
  try {
    if (StartRun(*r)) {
      EndSubmitted(*r);
      return;
    }
    started = true;
    // After false this task must not touch r again: it now belongs to the lane, and another thread
    // may already be running or ending it.
    if (!EnterLane(r)) return;  // waits without a task
  } catch (...) {
    // Nothing escapes before the job is accounted for.
    if (!started) EndSubmitted(*r);
    throw;
  }
  RunSlot(std::move(r));
}

// The caller must hold one of the lane's slots for r. It is given up exactly once, through
// LeaveLane, so exceptions from the attempts are turned into an error result to make sure that
// point is reached.
void Service::RunSlot(std::shared_ptr<JobRun> r) {
  Result<contract::GenerateResult> res = Err::New("no attempt");
  try {
    res = AttemptRun(*r);
  } catch (const std::exception& e) {
    log_.Error("panic in job", {{"panic", e.what()}, {"job", r->id}});
    res = Err::New(std::string("panic: ") + e.what());
  } catch (...) {
    log_.Error("panic in job", {{"panic", "unknown exception"}, {"job", r->id}});
    res = Err::New("panic: unknown exception");
  }
  // The slot goes to the next job before this one is recorded and saved, so
  // the plugin never waits for the disk.
  if (auto next = LeaveLane(r->p.target)) {
    // The next job's wg_ count was taken by its own Submit and travels with it, so none is added
    // here.
    SpawnTask("job", [this, next] { RunSlot(next); }, true);
  }
  try {
    // The outcome reaches its waiters through the record; nobody waits here.
    (void)FinishRun(*r, std::move(res));
  } catch (const std::exception& e) {
    log_.Error("panic in job", {{"panic", e.what()}, {"job", r->id}});
  } catch (...) {
    log_.Error("panic in job", {{"panic", "unknown exception"}, {"job", r->id}});
  }
  // Reached after a failed FinishRun too, since neither handler rethrows; otherwise the counts
  // would stay raised.
  EndSubmitted(*r);
}

// True means the caller holds a slot and must run the job; false means the job is queued and will
// be picked up by LeaveLane or AbandonWait. A plugin without a manifest gets a limit of one.
bool Service::EnterLane(const std::shared_ptr<JobRun>& r) {
  int limit = 1;
  if (r->p.cap.Target && r->p.cap.Target->Manifest) limit = r->p.cap.Target->Manifest->EffectiveMaxConcurrent();
  auto w = std::make_shared<LaneWaiter>();
  w->run = r;
  {
    MutexLock l(&lane_mu_);
    Lane& ln = lanes_[r->p.target];
    while (!ln.waiting.empty() && ln.waiting.front()->claimed) ln.waiting.pop_front();
    // A newcomer takes a free slot only when no live waiter is ahead, which keeps arrival order.
    // With a limit of 2, the first two jobs raise busy to 2 and the third is queued.
    if (ln.busy < limit && ln.waiting.empty()) {
      ln.busy++;
      return true;
    }
    ln.waiting.push_back(w);
  }
  // Registered outside the lock: it runs at once when the context has
  // already ended. A slot handed over meanwhile makes it a no-op.
  std::weak_ptr<Service> weak = weak_from_this();
  // Holds the service weakly, so a waiting callback does not keep it alive. It does hold w, and
  // through it the run and this very context, which is why it is removed once the wait is over.
  auto cb = r->dctx.Done().OnFire([weak, w] {
    if (auto self = weak.lock()) self->AbandonWait(w);
  });
  // Covers a handover between queueing w and storing its callback ID: LeaveLane then found onDone
  // still 0 and could not remove the callback, so it falls to this side.
  bool remove = false;
  {
    MutexLock l(&lane_mu_);
    w->onDone = cb;
    remove = w->claimed;
  }
  if (remove && cb != 0) r->dctx.Done().Remove(cb);
  return false;
}

// Returns the job that inherits the slot, or null when none waits. The claimed flag, set only
// under lane_mu_, decides between this and AbandonWait, so a waiter is either run or abandoned,
// not both.
std::shared_ptr<JobRun> Service::LeaveLane(const std::string& target) {
  std::shared_ptr<LaneWaiter> next;
  Signal::CallbackId onDone = 0;
  {
    MutexLock l(&lane_mu_);
    auto it = lanes_.find(target);
    if (it == lanes_.end()) return nullptr;
    Lane& ln = it->second;
    while (!ln.waiting.empty()) {
      auto w = std::move(ln.waiting.front());
      ln.waiting.pop_front();
      if (w->claimed) continue;
      w->claimed = true;
      onDone = w->onDone;  // 0 when not registered yet: EnterLane removes it
      next = std::move(w);
      break;
    }
    if (!next) {
      // Only a slot without an heir lowers busy. With busy 2 and one waiter, the first leave keeps
      // 2, the next gives 1, and the last gives 0 and erases the lane.
      if (--ln.busy <= 0 && ln.waiting.empty()) lanes_.erase(it);
      return nullptr;
    }
  }
  // The slot passes to `next` (busy unchanged); its wait ends here.
  if (onDone != 0) next->run->dctx.Done().Remove(onDone);
  return next->run;
}

void Service::AbandonWait(const std::shared_ptr<LaneWaiter>& w) {
  {
    MutexLock l(&lane_mu_);
    // The job already got a slot, so its run deals with the ended context itself.
    if (w->claimed) return;
    w->claimed = true;  // stays in the deque; skipped when met
  }
  // Having set claimed, this thread alone ends the run. It never held a slot, so LeaveLane is not
  // called.
  JobRun& r = *w->run;
  try {
    // On the thread that ended the context (a timer, a canceller): cheap,
    // since finish never waits for the disk.
    (void)Finish(r.jobCtx, r.dctx, r.id, std::nullopt, r.dctx.Error(), "");
  } catch (const std::exception& e) {
    log_.Error("panic in job", {{"panic", e.what()}, {"job", r.id}});
  } catch (...) {
    log_.Error("panic in job", {{"panic", "unknown exception"}, {"job", r.id}});
  }
  EndSubmitted(r);
}

// Call only after the outcome is recorded: Finish reads jobCtx, and cancelling earlier would turn
// a plain failure into a cancellation. The wg_ count goes last, so whoever waits on it finds the
// rest of the job's cleanup done.
void Service::EndSubmitted(JobRun& r) {
  EndRun(r);
  if (r.JobCancel) r.JobCancel();
  wg_.Done();
}

Result<contract::BrainResult> Service::RunBrain(const Context& dctx, const std::string& id, const Plan& p,
                                                const contract::ProgressSink& sink) {
  Progress(id, sink, contract::ProgressParams{"", "brain", -1, "Đang xử lý với Cloud Brain", 0, ""});
  std::string method = p.brain->Method;
  // The cast matters because toupper is undefined for negative char values.
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Json body;  // null: no body at all
  if (method != "GET") body = BrainBody(p.brain->Map, p.input);
  if (!brain_) {
    contract::Error e = contract::NewErrorRecord(contract::kCodeBrainFailed, "brain_failed: no_client",
                                                 "Chưa cấu hình kết nối Cloud Brain");
    e.Data->Reason = "no_client";
    return contract::MakeError(std::move(e));
  }
  auto r = brain_->Do(dctx, method, p.brain->Path, body);
  if (!r.ok()) return r.err();
  contract::BrainResult out;
  out.Endpoint = method + " " + p.brain->Path;
  out.Response = std::move(*r);
  return out;
}

// Resolves one template value; nullopt tells BrainBody to leave the key out. "$.input.a.b" with
// input {"a":{"b":5}} gives 5, while a missing part, a null, or a step into something that is not
// an object gives nullopt. Array elements cannot be addressed.
std::optional<Json> BrainValue(const Json& value, const Json& input) {
  if (value.is_null()) return std::nullopt;
  if (value.is_object()) return BrainBody(value, input);
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    static const std::string kRef = "$.input.";
    // Other strings are literals, "$.input" without the final dot included.
    if (!HasPrefix(s, kRef)) return value;
    const Json* cur = &input;
    for (const auto& part : Split(s.substr(kRef.size()), ".")) {
      if (!cur->is_object()) return std::nullopt;
      auto it = cur->find(part);
      if (it == cur->end()) return std::nullopt;
      cur = &*it;
    }
    if (cur->is_null()) return std::nullopt;
    return *cur;
  }
  // Numbers, booleans and arrays pass through as they are; references inside an array are not
  // resolved.
  return value;
}

Json BrainBody(const Json& tmpl, const Json& input) {
  Json out = Json::object();
  if (!tmpl.is_object()) return out;
  for (auto it = tmpl.begin(); it != tmpl.end(); ++it) {
    auto v = BrainValue(it.value(), input);
    // Empty strings are dropped, but 0, false and empty objects stay. With text "" and no x in the
    // input, {"q":"$.input.text","n":0,"o":{"v":"$.input.x"}} becomes {"n":0,"o":{}}.
    if (!v || (v->is_string() && v->get_ref<const std::string&>().empty())) continue;
    out[it.key()] = std::move(*v);
  }
  return out;
}

// ---------------------------------------------------------------- changes

contract::Job Service::UpdateJob(const std::string& id, const std::string& eventType,
                              std::optional<contract::ProgressParams> progress,
                              const std::function<void(contract::Job&)>& change) {
  return store_.UpdateJob(id, eventType, std::move(progress), change);
}

void Service::Progress(const std::string& id, const contract::ProgressSink& sink,
                       contract::ProgressParams report) {
  report.JobID = id;
  UpdateJob(id, contract::kEventProgress, report, [&report](contract::Job& j) {
    // A report that arrives after the job has ended must not bring it back to running; the sink
    // below still receives it.
    if (contract::IsTerminal(j.Status)) return;
    j.Status = contract::kJobRunning;
    if (!report.Stage.empty()) j.Stage = report.Stage;
    // A negative value such as -1 means the percentage is unknown, and the last one stays. The
    // message, by contrast, is replaced even by an empty one.
    if (report.Pct >= 0) j.Pct = report.Pct;
    j.Message = report.Message;
  });
  if (sink) sink(report);
}

contract::JobOutcome Service::Finish(const Context& jobCtx, const Context& dctx, const std::string& id,
                                     std::optional<contract::GenerateResult> result, const Err& err,
                                     const std::string& stage) {
  // A result wins over an ended context: work delivered just after a cancellation or deadline is
  // still recorded as done.
  if (!err) {
    contract::GenerateResult r = result ? std::move(*result) : contract::GenerateResult{};
    auto copy = UpdateJob(id, contract::kJobDone, std::nullopt, [&r](contract::Job& j) {
      j.Status = contract::kJobDone;
      j.Stage = "done";
      j.Pct = 100;
      j.Message.clear();
      j.Result = r;
    });
    store_.RecordEnd(copy);
    return copy;
  }

  contract::Error e;
  std::string status = contract::kJobFailed;
  auto structured = err.As<contract::Error>();
  // Cancelling jobCtx also ends dctx, which is derived from it, so only dctx ended alone means the
  // job's own deadline passed. In both context cases the error received is replaced, since it is
  // usually just a consequence.
  if (!jobCtx.IsDone() && dctx.IsDone()) {
    e = contract::NewErrorRecord(contract::kCodeTimeout, "engine_timeout", "Hết thời gian chờ");
  } else if (jobCtx.IsDone() || (structured && structured->Code == contract::kCodeCancelled) ||
             err.Is(ErrKind::kCanceled)) {
    e = contract::NewErrorRecord(contract::kCodeCancelled, "cancelled", "Đã huỷ");
    status = contract::kJobCancelled;
  } else {
    e = *contract::AsError(err);  // a copy: the caller's error stays as it was
    // Errors of the brain step get one common code but keep their text: "quota" becomes
    // "brain_failed: quota". One that already has that code is not wrapped twice.
    if (stage == "brain" && e.Code != contract::kCodeBrainFailed) {
      std::string um = e.Data ? e.Data->UserMessage : e.Message;
      e = contract::NewErrorRecord(contract::kCodeBrainFailed, "brain_failed: " + e.Message,
                                   "Cloud Brain lỗi: " + um, true);
    }
  }
  // From here on Data must exist; the stage handling below reads it without checking.
  if (!e.Data) e.Data = contract::ErrorData{false, e.Message, "", "", {}};
  if (!stage.empty() && e.Data->Stage.empty()) e.Data->Stage = stage;

  // Pct is left at the last reported value. The stage argument takes precedence for the job, then
  // the error's own stage; with neither, the job keeps the stage it had reached.
  auto copy = UpdateJob(id, status, std::nullopt, [&](contract::Job& j) {
    j.Status = status;
    j.Error = e;
    if (!stage.empty()) {
      j.Stage = stage;
    } else if (!e.Data->Stage.empty()) {
      j.Stage = e.Data->Stage;
    }
  });
  store_.RecordEnd(copy);
  return contract::JobOutcome(std::move(copy), contract::MakeError(std::move(e)));
}

}  // namespace kavo::jobs
