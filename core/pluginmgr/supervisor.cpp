// The Manager's operations, starts on demand and the routing of generate and
// other calls to the live process.
#include <exception>
#include <type_traits>

#include "core/base/text.h"
#include "core/contract/manifest.h"
#include "core/platform/fs.h"
#include "core/platform/process.h"
#include "core/platform/sysinfo.h"
#include "core/pluginmgr/launch.h"
#include "core/pluginmgr/plugin.h"
#include "core/pluginmgr/rpc.h"
#include "core/pluginmgr/runtime.h"

namespace kavo::pluginmgr {

using contract::kStateDegraded;
using contract::kStateDisabled;
using contract::kStateFaulted;
using contract::kStateInstalled;
using contract::kStateReady;
using contract::kStateStarting;

namespace {

// Empty for an error without a code or without data. RunStart stores the result as the plugin's
// reason, which is what Status then shows.
std::string ReasonOf(const Err& e) {
  auto ce = contract::AsError(e);
  if (ce && ce->Data) return ce->Data->Reason;
  return "";
}

// Falls back to the whole text for an error without a code, so the warning RunStart logs still
// names the cause.
std::string MessageOf(const Err& e) {
  auto ce = contract::AsError(e);
  return ce ? ce->Message : e.Text();
}

}  // namespace

// ---- options ------------------------------------------------------------------

Options ApplyDefaults(Options o) {
  const Options defaults;
  // Zero and negative both count as unset: the value is compared with a value-initialised object
  // of its own type. A MaxRestarts of 0 or an IdleTimeout of -1 s therefore becomes the default
  // and cannot switch the feature off.
  auto Fill = [](auto& value, const auto& fallback) {
    if (value <= std::decay_t<decltype(value)>{}) value = fallback;
  };
  Fill(o.HealthInterval, defaults.HealthInterval);
  Fill(o.HealthTimeout, defaults.HealthTimeout);
  Fill(o.DescribeTimeout, defaults.DescribeTimeout);
  Fill(o.ShutdownGrace, defaults.ShutdownGrace);
  Fill(o.BackoffBase, defaults.BackoffBase);
  Fill(o.BackoffMax, defaults.BackoffMax);
  Fill(o.RestartWindow, defaults.RestartWindow);
  Fill(o.IdleTimeout, defaults.IdleTimeout);
  Fill(o.MaxRestarts, defaults.MaxRestarts);
  Fill(o.MaxGarbageLines, defaults.MaxGarbageLines);
  return o;
}

// ---- FairSemaphore --------------------------------------------------------------

Err FairSemaphore::Acquire(const Context& ctx) {
  // The queue holds a copy of this handle that shares its state, so firing the copy in Release
  // wakes the wait below, and SameAs can find the entry again.
  Signal granted;
  {
    MutexLock l(&mu_);
    // A free unit is taken directly only when nobody queues, so a newcomer never overtakes a
    // waiter.
    if (avail_ > 0 && waiters_.empty()) {
      --avail_;
      return Err();
    }
    waiters_.push_back(granted);
  }
  // Waited for without mu_, since Release needs that lock to fire the signal. A grant wins over a
  // context that ended at the same moment; the caller then owns a unit and must release it.
  WaitAny({granted, ctx.Done()});
  if (granted.Fired()) return Err();
  {
    MutexLock l(&mu_);
    // Still being in the queue proves that no unit was handed over. Removing the entry under the
    // same lock keeps a later Release from giving a unit to a caller that has left.
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->SameAs(granted)) {
        waiters_.erase(it);
        return ctx.Error();
      }
    }
  }
  // Granted between the wake-up and the lock: the unit is ours; hand it on.
  Release();
  return ctx.Error();
}

// With a limit of 1, A running and B and C waiting: A's release fires B and leaves avail_ at 0,
// B's release fires C, and only C's release raises avail_ to 1.
void FairSemaphore::Release() {
  MutexLock l(&mu_);
  if (!waiters_.empty()) {
    Signal next = waiters_.front();
    waiters_.pop_front();
    next.Fire();  // the unit passes straight to the next in line
    return;
  }
  ++avail_;
}

// ---- errors -----------------------------------------------------------------------

Err FaultedErr(const std::string& id, const std::string& reason) {
  return FaultedErrMsg(id, reason, "plugin_unavailable");
}

Err FaultedErrMsg(const std::string& id, const std::string& reason, const std::string& message) {
  return CodedError(
      contract::kCodeUnavailable, message, reason,
      Sprintf("Plugin %s đang gặp lỗi (%s). Hãy bấm \"Khởi động lại\" trong Plugin Hub.",
              id.c_str(), reason.c_str()),
      false);
}

Err Manager::ClosedErr() const {
  return CodedError(contract::kCodeUnavailable, "core_closed", "closed",
                    "Ứng dụng đang tắt, không thể chạy plugin.", false);
}

// Returns the first problem found, or an empty string when the plugin matches. The capability
// check runs one way only: a plugin may report fewer capabilities than its manifest declares, but
// none beyond it.
std::string CheckDescribe(const contract::Manifest& m, const contract::DescribeResult& r) {
  if (r.Protocol != kProtocol) {
    return Sprintf("protocol %s != %s", Quote(r.Protocol).c_str(), Quote(kProtocol).c_str());
  }
  if (r.ID != m.ID) return Sprintf("id %s != manifest %s", Quote(r.ID).c_str(), Quote(m.ID).c_str());
  if (r.Version != m.Version) {
    return Sprintf("version %s != manifest %s", Quote(r.Version).c_str(), Quote(m.Version).c_str());
  }
  for (const auto& c : r.Capabilities) {
    bool ok = false;
    for (const auto& mc : m.Capabilities) {
      // An alias entry does not count, so a plugin that reports an alias is rejected although the
      // manifest lists that id.
      if (mc.ID == c && !mc.Alias) {
        ok = true;
        break;
      }
    }
    if (!ok) return Sprintf("capability %s not declared (non-alias) in manifest", Quote(c).c_str());
  }
  return "";
}

// ---- Manager ------------------------------------------------------------------------

Manager::Manager(Options opts) : Manager(std::move(opts), Timings{}) {}

// Members are initialised in the order the class declares them, so opts_ must be declared before
// log_, and log_ before bg_.
Manager::Manager(Options opts, Timings t)
    : opts_(ApplyDefaults(std::move(opts))), log_(opts_.Log), t_(t), bg_(log_) {}

// Background tasks reach the Manager through the plain pointer m in Plugin, so they must have
// ended before its members are destroyed. The wait therefore also runs when Close was called
// earlier.
Manager::~Manager() {
  if (!closed_.load()) {
    if (Err e = Close(Context::Background())) log_.Warn("plugin host close", {{"err", e}});
  }
  bg_.Wait();
}

// Hands out shared ownership, so a record stays valid for its caller even if Unregister erases it
// right after the lock is dropped.
Result<std::shared_ptr<Manager::Plugin>> Manager::Get(const std::string& id) {
  MutexLock l(&mu_);
  auto it = plugins_.find(id);
  if (it == plugins_.end()) {
    return CodedError(contract::kCodeUnavailable, "plugin_not_found", "not_registered",
                      Sprintf("Không tìm thấy plugin %s.", Quote(id).c_str()), false);
  }
  return it->second;
}

Err Manager::Register(const contract::PluginSpec& specIn) {
  if (!specIn.Manifest) return Err::New("pluginmgr: spec has no manifest");
  // Refers into the caller's manifest, not into the copy made below, so it is still usable after
  // that copy has been moved into the new record.
  const std::string& id = specIn.Manifest->ID;
  if (!contract::IsPluginID(id)) return Errorf("pluginmgr: invalid plugin id %s", Quote(id).c_str());
  if (specIn.Dir.empty()) return Errorf("pluginmgr: plugin %s: empty dir", id.c_str());
  if (closed_.load()) return ClosedErr();
  contract::PluginSpec spec = specIn;
  if (spec.CoreVersion.empty()) spec.CoreVersion = opts_.CoreVersion;

  std::shared_ptr<Plugin> old;
  {
    // mu_ guards only the lookup. Stopping the old process can take seconds, and holding the lock
    // meanwhile would block operations on the other plugins.
    MutexLock l(&mu_);
    if (auto it = plugins_.find(id); it != plugins_.end()) old = it->second;
  }
  if (old) {
    // Marked before the stop, so that uses arriving meanwhile are refused as "removed" and a
    // pending restart timer cannot bring the old process back.
    old->MarkRemoved();
    // Register has no context of its own, so the stop gets a limit: with a grace of 500 ms and a
    // termGrace of 300 ms that is 10.8 s.
    auto [ctx, cancel] = WithTimeout(Context::Background(),
                                     opts_.ShutdownGrace + t_.termGrace + std::chrono::seconds(10));
    old->Stop(ctx, contract::kStateStopped, "replaced", true);
    cancel();
  }
  // The new record replaces the old one only after the stop has returned; until then lookups still
  // find the old, refusing record.
  auto rec = std::make_shared<Plugin>(this, std::move(spec));
  MutexLock l(&mu_);
  plugins_[id] = rec;
  return Err();
}

// Erases the record before stopping it, so new lookups already fail while the process winds down.
// An unknown id gets its own code here, unlike the one from Get.
Err Manager::Unregister(const Context& ctx, const std::string& id) {
  std::shared_ptr<Plugin> rec;
  {
    MutexLock l(&mu_);
    auto it = plugins_.find(id);
    if (it == plugins_.end()) {
      return contract::NewError(contract::kCodeNotFound, "plugin_not_found",
                                Sprintf("Không tìm thấy plugin %s.", Quote(id).c_str()));
    }
    rec = it->second;
    plugins_.erase(it);
  }
  rec->MarkRemoved();
  rec->Stop(ctx, contract::kStateStopped, "unregistered", true);
  return Err();
}

// Returns once the process is ready or the start has failed. A bare use raises no counter, so no
// DoneJob follows.
Err Manager::Start(const Context& ctx, const std::string& id) {
  auto rec = Get(id);
  if (!rec.ok()) return rec.err();
  auto p = rec.value()->EnsureStarted(ctx, UseKind::kBare);
  return p.ok() ? Err() : p.err();
}

// The target state decides what the next use does: EnsureStarted refuses a DISABLED plugin but
// starts a STOPPED one on demand.
Err Manager::Stop(const Context& ctx, const std::string& id, bool disable) {
  auto rec = Get(id);
  if (!rec.ok()) return rec.err();
  rec.value()->Stop(ctx, disable ? kStateDisabled : contract::kStateStopped, "stopped", false);
  return Err();
}

// The stop comes first even when no process runs, because it moves the record out of FAULTED or
// DISABLED, which EnsureStarted would refuse.
Err Manager::Restart(const Context& ctx, const std::string& id) {
  auto rec = Get(id);
  if (!rec.ok()) return rec.err();
  rec.value()->Stop(ctx, contract::kStateStopped, "restart", true);
  auto p = rec.value()->EnsureStarted(ctx, UseKind::kBare);
  return p.ok() ? Err() : p.err();
}

std::optional<contract::PluginStatus> Manager::Status(const std::string& id) {
  std::shared_ptr<Plugin> rec;
  {
    MutexLock l(&mu_);
    auto it = plugins_.find(id);
    if (it == plugins_.end()) return std::nullopt;
    rec = it->second;
  }
  return rec->Status();
}

// Copies the pointers under mu_ and asks each plugin afterwards, so the two kinds of lock are not
// nested. The entries are read one after another and need not describe a single moment.
std::vector<contract::PluginStatus> Manager::List() {
  std::vector<std::shared_ptr<Plugin>> recs;
  {
    MutexLock l(&mu_);
    for (auto& [id, rec] : plugins_) recs.push_back(rec);
  }
  std::vector<contract::PluginStatus> out;
  for (auto& r : recs) out.push_back(r->Status());
  return out;
}

Result<contract::GenerateResult> Manager::Generate(const Context& ctx, const std::string& id,
                                                   const contract::GenerateParams& params,
                                                   contract::ProgressSink progress) {
  auto rec = Get(id);
  if (!rec.ok()) return rec.err();
  return rec.value()->Generate(ctx, params, std::move(progress));
}

Result<Json> Manager::Call(const Context& ctx, const std::string& id, const std::string& method,
                           const Json& params) {
  auto rec = Get(id);
  if (!rec.ok()) return rec.err();
  return rec.value()->Call(ctx, method, params);
}

// ---- Plugin -------------------------------------------------------------------------

Manager::Plugin::Plugin(Manager* mgr, contract::PluginSpec s)
    : m(mgr),
      id(s.Manifest->ID),
      sem(s.Manifest->EffectiveMaxConcurrent()),
      spec(std::move(s)),
      state(kStateInstalled) {}

void Manager::Plugin::CancelTimerLocked() {
  // The timer's callback never takes `mu`, so stopping it here cannot wait
  // on ourselves; the generation makes a fire already under way harmless.
  timer.Stop();
  ++timerGen;
}

// Hands the signal over without firing it. Threads waiting in EnsureStarted stay blocked until the
// caller fires it.
std::optional<Signal> Manager::Plugin::EndTransitionLocked() {
  std::optional<Signal> ended = std::move(trans);
  // A moved-from optional still counts as holding a value, so without the reset a transition would
  // seem to be under way.
  trans.reset();
  return ended;
}

// An empty result means that a use may go on, which also holds for installed, stopped and crashed
// plugins. The order matters: a closed host is reported ahead of a removed record, and that ahead
// of the plugin's own state.
Err Manager::Plugin::UnavailableLocked() {
  if (m->closed_.load()) return m->ClosedErr();
  if (removed) {
    return CodedError(contract::kCodeUnavailable, "plugin_unavailable", "removed",
                      Sprintf("Plugin %s đã bị gỡ hoặc đang được thay thế.", id.c_str()), false);
  }
  if (state == kStateFaulted) {
    if (faultErr) return contract::MakeError(contract::Error(*faultErr));  // a copy, data included
    return FaultedErr(id, reason);
  }
  if (state == kStateDisabled) {
    return CodedError(contract::kCodeUnavailable, "plugin_unavailable", "disabled",
                      Sprintf("Plugin %s đang bị tắt.", id.c_str()), false);
  }
  return Err();
}

// Only bars new uses and restarts; a running process goes on until the Stop that Register and
// Unregister call next.
void Manager::Plugin::MarkRemoved() {
  MutexLock l(&mu);
  removed = true;
  CancelTimerLocked();
}

// Each round decides afresh under mu: refuse, hand out the live process, or join the transition
// under way, starting one if there is none. Three callers meeting an installed plugin thus share
// one start and get the same process. After success with kGenerate or kCall the caller owes
// exactly one DoneJob.
Result<std::shared_ptr<Process>> Manager::Plugin::EnsureStarted(const Context& ctx, UseKind kind) {
  for (;;) {
    Signal sig;
    {
      MutexLock l(&mu);
      if (Err e = UnavailableLocked()) return e;
      if (!trans) {
        if ((state == kStateReady || state == kStateDegraded) && proc) {
          // Counted under the lock that saw the process alive, so nobody taking mu later finds it
          // handed out but apparently unused.
          if (kind == UseKind::kGenerate) ++busy;
          if (kind == UseKind::kCall) ++calls;
          if (kind != UseKind::kBare) lastActive = Clock::now();
          return proc;
        }
        BeginStartLocked();
      }
      sig = *trans;
    }
    // mu is free during the wait because RunStart needs it to record the outcome. An ended context
    // stops only this wait; the start itself goes on for other callers.
    WaitAny({sig, ctx.Done()});
    // A fired signal says only that the transition ended. The next round finds the process, or the
    // stored fault through UnavailableLocked.
    if (!sig.Fired()) return CtxError(ctx);
  }
}

void Manager::Plugin::BeginStartLocked() {
  CancelTimerLocked();
  state = kStateStarting;
  reason.clear();
  Signal sig;
  // Set under mu before the task is launched, so a second caller joins this start and does not
  // spawn another process.
  trans = sig;
  auto self = shared_from_this();
  // Copied while mu is held, so that RunStart can read the spec without the lock.
  contract::PluginSpec copy = spec;
  m->bg_.Go("plugin start", [self, copy, sig] { self->RunStart(copy, sig); });
}

namespace {

// describe: the handshake every new process must pass.
Result<contract::DescribeResult> Describe(const Options& opts, const std::shared_ptr<Process>& proc,
                                          const contract::PluginSpec& spec) {
  const std::string& id = spec.Manifest->ID;
  contract::DescribeParams dp;
  dp.Core.Version = spec.CoreVersion;
  dp.Core.Protocol = kProtocol;
  dp.Core.OS = platform::OSName();
  dp.Core.Arch = platform::ArchName();
  dp.DataDir = spec.DataDir;
  // Bounded by its own timeout and not by a caller's context, since several callers may be waiting
  // for the same start.
  auto [ctx, cancel] = WithTimeout(Context::Background(), opts.DescribeTimeout);
  auto res = proc->Call(ctx, "describe", dp.ToJson());
  bool expired = ctx.Error().Is(ErrKind::kDeadline);
  cancel();
  if (!res.ok()) {
    // An expired deadline names the reason first, then a fault the process recorded, such as
    // garbage_stdout; describe_failed is left for the rest, such as a crash during the handshake.
    std::string why = "describe_failed";
    if (expired) {
      why = "describe_timeout";
    } else if (std::string f = proc->Fault(); !f.empty()) {
      why = f;
    }
    return FaultedErrMsg(id, why, why + ": " + res.err().Text());
  }
  auto dr = contract::DescribeResult::FromJson(res.value());
  if (!dr.ok()) {
    return FaultedErrMsg(id, "describe_mismatch",
                         "describe_mismatch: invalid result: " + dr.err().Text());
  }
  if (std::string problem = CheckDescribe(*spec.Manifest, dr.value()); !problem.empty()) {
    return FaultedErrMsg(id, "describe_mismatch", "describe_mismatch: " + problem);
  }
  // Checked last, so a plugin that does not match its manifest is reported as a mismatch even if
  // it is not ready either. The plugin's own reason becomes the fault reason.
  if (!dr->Ready) {
    std::string why = dr->Reason.empty() ? "not_ready" : dr->Reason;
    return FaultedErrMsg(id, why, "plugin not ready: " + why);
  }
  return std::move(dr).value();
}

}  // namespace

// Does the slow work, spawn and describe, without mu, then records the outcome in one step under
// it. Whatever happens, the signal must fire at the end, or the callers in EnsureStarted would
// wait until their contexts end.
void Manager::Plugin::RunStart(contract::PluginSpec s, Signal sig) {
  Result<Started> outcome = Err();
  try {
    // Weak, because the record holds the process: a strong pointer kept in the exit callback could
    // make the two keep each other alive.
    std::weak_ptr<Plugin> weak = shared_from_this();
    auto cmd = ResolveCommand(s, m->rt_, platform::GetEnv("PATH"));
    if (!cmd.ok()) {
      outcome = cmd.err();
    } else if (Err dir_err = s.DataDir.empty() ? Err() : MkdirAll(s.DataDir, 0755)) {
      // The caller sees the coded fault; the cause (permissions, a file in
      // the way, a full disk) goes to the log for whoever repairs it.
      m->log_.Error("plugin data folder", {{"plugin", id}, {"path", s.DataDir}, {"err", dir_err}});
      outcome = FaultedErr(id, "data_dir_error");
    } else {
      SpawnConfig cfg;
      cfg.log = m->log_;
      cfg.maxGarbage = m->opts_.MaxGarbageLines;
      cfg.OnExit = [weak](std::shared_ptr<Process> p) {
        if (auto self = weak.lock()) self->OnExit(p);
      };
      cfg.watchers = &m->bg_;
      auto proc = Spawn(cmd->path, cmd->args, s, cfg);
      if (!proc.ok()) {
        m->log_.Error("plugin spawn failed", {{"plugin", id}, {"err", proc.err()}});
        outcome = FaultedErrMsg(id, "spawn_failed", "spawn_failed: " + proc.err().Text());
      } else {
        auto d = Describe(m->opts_, proc.value(), s);
        if (!d.ok()) {
          // Killed here because this process never reaches proc, where a later Stop would look for
          // it.
          m->KillNow(proc.value());
          outcome = d.err();
        } else {
          outcome = Started{proc.value(), std::move(d).value()};
        }
      }
    }
  } catch (...) {
    // An exception that got past this point would skip the commit below and leave the plugin in
    // its starting state with its waiters blocked.
    m->log_.Error("panic while starting plugin",
                  {{"plugin", id}, {"panic", PanicText(std::current_exception())}});
    outcome = FaultedErr(id, "internal_error");
  }

  // Filled under mu but run after it is released, so logging does not hold up other users of the
  // plugin. Values that may change by then are captured by copy.
  Report report;
  {
    MutexLock l(&mu);
    if (!outcome.ok()) {
      auto ce = contract::AsError(outcome.err());
      state = kStateFaulted;
      reason = ReasonOf(outcome.err());
      faultErr = ce;
      proc.reset();
      report = [this, why = reason, message = MessageOf(outcome.err())] {
        m->log_.Warn("plugin start failed", {{"plugin", id}, {"reason", why}, {"err", message}});
      };
    } else if (outcome->proc->Exited().Fired()) {
      // The process passed describe but exited before this lock was taken. Going on as for a
      // success would mark a dead process ready.
      report = HandleCrashLocked(outcome->proc);
    } else {
      proc = outcome->proc;
      state = kStateReady;
      reason.clear();
      faultErr.reset();
      describe = outcome->describe;
      lastHealth.reset();
      startedAt = Now();
      lastActive = Clock::now();
      report = [this, pid = proc->Pid()] { m->log_.Info("plugin ready", {{"plugin", id}, {"pid", pid}}); };
      // Both loops are bound to this very process, since proc may already name a later one when
      // they run.
      auto self = shared_from_this();
      auto p = proc;
      m->bg_.Go("health loop", [self, p] { self->HealthLoop(p); });
      m->bg_.Go("idle loop", [self, p] { self->IdleLoop(p); });
    }
    // Clears only its own transition, as another may have taken its place. It must precede the
    // fire: a woken waiter that still found this signal in trans would loop on it without
    // blocking.
    if (trans && trans->SameAs(sig)) trans.reset();
  }
  if (report) report();
  sig.Fire();
}

// Restarts is the size of the crash history that PruneCrashes keeps as of now, not a lifetime
// total. PID is 0 while there is no process.
contract::PluginStatus Manager::Plugin::Status() {
  MutexLock l(&mu);
  contract::PluginStatus st;
  st.ID = id;
  st.State = state;
  st.Reason = reason;
  st.PID = proc ? proc->Pid() : 0;
  st.Restarts = static_cast<int>(PruneCrashes(Clock::now()).size());
  st.Busy = busy;
  st.LastHealth = lastHealth;
  st.Describe = describe;
  st.StartedAt = startedAt;
  return st;
}

// Pays back the count taken in EnsureStarted. Idle time is measured from the end of a job, hence
// the new lastActive.
void Manager::Plugin::DoneJob(UseKind kind) {
  MutexLock l(&mu);
  if (kind == UseKind::kGenerate) --busy;
  if (kind == UseKind::kCall) --calls;
  lastActive = Clock::now();
}

Result<contract::GenerateResult> Manager::Plugin::Generate(const Context& ctxIn,
                                                           const contract::GenerateParams& params,
                                                           contract::ProgressSink sink) {
  {
    // Checked before queueing, so a job for a faulted or disabled plugin fails at once and does
    // not wait for a slot first.
    MutexLock l(&mu);
    if (Err e = UnavailableLocked()) return e;
  }
  Context ctx = ctxIn;
  CancelFunc cancel = [] {};
  if (params.DeadlineMs > 0) {
    // The grace is added to the job's own limit: 200 ms with a grace of 100 ms ends the context
    // after 300 ms. A DeadlineMs of zero or less leaves only the caller's context.
    auto [c, f] = WithTimeout(ctxIn, std::chrono::milliseconds(params.DeadlineMs) + m->t_.deadlineGrace);
    ctx = c;
    cancel = f;
  }
  struct CancelAtEnd {
    CancelFunc& f;
    ~CancelAtEnd() { f(); }
  } cancelAtEnd{cancel};

  // Jobs beyond the plugin's limit queue here in arrival order, before any
  // start; the wait counts against the deadline.
  if (sem.Acquire(ctx)) return CtxError(ctx);
  // Built only after a successful Acquire, since a failed one owns no unit. Being declared later,
  // it is destroyed before cancelAtEnd.
  struct ReleaseAtEnd {
    FairSemaphore& s;
    ~ReleaseAtEnd() { s.Release(); }
  } release{sem};

  auto p = EnsureStarted(ctx, UseKind::kGenerate);
  if (!p.ok()) return p.err();
  // The slot and the busy count are held until this returns, including any wait for the plugin's
  // answer after a cancel.
  auto res = p.value()->Generate(ctx, std::move(sink), m->t_.cancelWait, params);
  DoneJob(UseKind::kGenerate);
  return res;
}

Result<Json> Manager::Plugin::Call(const Context& ctx, const std::string& method,
                                   const Json& params) {
  // A health call counts as no use, so polling it does not postpone the idle stop, though it can
  // still start the plugin. Calls do not take the semaphore and run beside generate jobs.
  UseKind kind = method == "health" ? UseKind::kBare : UseKind::kCall;
  auto p = EnsureStarted(ctx, kind);
  if (!p.ok()) return p.err();
  auto res = p.value()->Call(ctx, method, params.is_null() ? Json::object() : params);
  if (kind == UseKind::kCall) DoneJob(kind);
  return res;
}

}  // namespace kavo::pluginmgr
