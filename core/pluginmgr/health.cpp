// Supervision without a caller: health checks, idle stops, crash handling
// with backoff and a circuit, and the stop sequence.
#include <exception>

#include "core/base/text.h"
#include "core/base/time.h"
#include "core/pluginmgr/plugin.h"
#include "core/pluginmgr/rpc.h"

namespace kavo::pluginmgr {

using contract::kStateCrashed;
using contract::kStateDegraded;
using contract::kStateDisabled;
using contract::kStateFaulted;
using contract::kStateStopped;

namespace {

// Failures in a row: one healthy answer sets the count back to zero.
constexpr int kHealthFailuresToKill = 3;
constexpr auto kKillWait = std::chrono::seconds(5);

}  // namespace

// Doubles base once for each crash after the first and stops at max, so a large n does not keep
// multiplying. With base 1 s and max 30 s, n = 4 gives 8 s.
Duration BackoffDelay(int n, Duration base, Duration max) {
  Duration d = base;
  for (int i = 1; i < n && d < max; ++i) d *= 2;
  return d < max ? d : max;
}

std::string WindowText(Duration d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// ---- health -------------------------------------------------------------------------

void Manager::Plugin::HealthLoop(std::shared_ptr<Process> p) {
  try {
    int fails = 0;
    for (;;) {
      // This wait is the pause between two checks, and it also ends the loop early once the
      // process is done.
      if (p->Done().WaitFor(m->opts_.HealthInterval)) return;
      auto [ctx, cancel] = WithTimeout(Context::Background(), m->opts_.HealthTimeout);
      auto res = p->Call(ctx, "health", Json::object());
      cancel();
      contract::HealthResult recorded;
      bool healthy = false;
      if (!res.ok()) {
        recorded.Status = "down";
        recorded.Detail = res.err().Text();
      } else {
        // A null answer is turned into an error here, so it counts as a failed check like any
        // other malformed result.
        auto hr = res->is_null() ? Result<contract::HealthResult>(Err::New("null"))
                                 : contract::HealthResult::FromJson(res.value());
        if (hr.ok() && !hr->Status.empty()) {
          recorded = hr.value();
          healthy = recorded.Status != "down";
        } else {
          recorded.Status = "down";
          recorded.Detail = "invalid health result";
        }
      }
      bool kill = false;
      {
        MutexLock l(&mu);
        // The call ran without the lock, so the process may have been stopped or replaced
        // meanwhile. Its result must not overwrite what belongs to the newer one.
        if (proc != p) return;
        lastHealth = recorded;
        if (healthy) {
          fails = 0;
          continue;
        }
        ++fails;
        if (fails >= kHealthFailuresToKill) {
          state = kStateDegraded;
          reason = "health_failed";
          // Recorded before KillGroup runs, so the reason is in place by the time the exit is
          // handled. The kill itself waits until mu is released.
          p->SetKillReason("health_failed");
          kill = true;
        }
      }
      m->log_.Warn("plugin health failed",
                   {{"plugin", id}, {"fails", fails}, {"detail", recorded.Detail}});
      if (kill) {
        p->KillGroup();
        return;
      }
    }
  } catch (...) {
    m->log_.Error("panic in health loop",
                  {{"plugin", id}, {"panic", PanicText(std::current_exception())}});
  }
}

// ---- idle ---------------------------------------------------------------------------

void Manager::Plugin::IdleLoop(std::shared_ptr<Process> p) {
  try {
    const Duration idle = m->opts_.IdleTimeout;
    for (;;) {
      std::shared_ptr<Process> taken;
      Duration wait = idle;
      {
        MutexLock l(&mu);
        if (proc != p) return;
        Duration elapsed = Clock::now() - lastActive;
        // The check and BeginStopLocked share one hold of mu, so no other stop can begin between
        // them.
        if (busy == 0 && calls == 0 && !trans && elapsed >= idle) {
          taken = BeginStopLocked();
        } else if (idle - elapsed > Duration::zero()) {
          // With an idle limit of 10 minutes and 4 elapsed, the next look comes in 6. A plugin
          // that is overdue but in use is looked at again after a full idle period.
          wait = idle - elapsed;  // otherwise overdue but in use
        }
      }
      if (!taken) {
        if (p->Done().WaitFor(wait)) return;
        continue;
      }
      m->log_.Info("plugin idle, stopping", {{"plugin", id}});
      m->Terminate(Context::Background(), taken);
      std::optional<Signal> ended;
      {
        MutexLock l(&mu);
        startedAt = WallTime{};
        // The lock was free during Terminate; a faulted or disabled state is kept, not replaced by
        // the idle stop.
        if (state != kStateFaulted && state != kStateDisabled) {
          state = kStateStopped;
          reason = "idle";
        }
        ended = EndTransitionLocked();
      }
      // Fired after mu is released, because a waiter such as Stop takes mu as soon as it wakes.
      if (ended) ended->Fire();
      return;
    }
  } catch (...) {
    m->log_.Error("panic in idle loop",
                  {{"plugin", id}, {"panic", PanicText(std::current_exception())}});
  }
}

// ---- exit and crashes -----------------------------------------------------------------

void Manager::Plugin::OnExit(const std::shared_ptr<Process>& p) {
  // Filled in under the lock and run after it, so that logging does not hold up other users of mu.
  Report report;
  {
    MutexLock l(&mu);
    if (proc != p) return;  // stopped, replaced, or not yet accepted by RunStart
    proc.reset();
    startedAt = WallTime{};
    // A stop through BeginStopLocked has already emptied proc and left above. This catches a
    // process that was marked intentional while still in place.
    if (p->Intentional()) return;  // the stop that did it sets the state
    if (std::string fault = p->Fault(); !fault.empty()) {
      state = kStateFaulted;
      reason = fault;
      faultErr = contract::AsError(FaultedErr(id, fault));
      report = [this, fault] { m->log_.Warn("plugin faulted", {{"plugin", id}, {"reason", fault}}); };
    } else {
      report = HandleCrashLocked(p);
    }
  }
  if (report) report();
}

// Returns a filtered copy and leaves crashes as it is. A crash exactly RestartWindow old no longer
// counts.
std::vector<TimePoint> Manager::Plugin::PruneCrashes(TimePoint now) const {
  std::vector<TimePoint> kept;
  for (TimePoint t : crashes) {
    if (t > now - m->opts_.RestartWindow) kept.push_back(t);
  }
  return kept;
}

// Counts this crash among the recent ones, then either opens the circuit or schedules a restart.
// The log call is returned for OnExit to run after unlocking. With MaxRestarts at 3, the first
// three crashes within the window each schedule a restart and the fourth faults the plugin.
Manager::Plugin::Report Manager::Plugin::HandleCrashLocked(const std::shared_ptr<Process>& p) {
  proc.reset();
  startedAt = WallTime{};
  std::string why = p->ExitReason();
  TimePoint now = Clock::now();
  crashes = PruneCrashes(now);
  crashes.push_back(now);
  const int n = static_cast<int>(crashes.size());
  if (n > m->opts_.MaxRestarts) {
    state = kStateFaulted;
    reason = "crash_loop";
    faultErr = contract::AsError(CodedError(
        contract::kCodeUnavailable, "plugin_unavailable", "crash_loop",
        Sprintf("Plugin %s bị dừng đột ngột quá nhiều lần (%d lần trong %s). Hãy bấm \"Khởi động "
                "lại\" trong Plugin Hub.",
                id.c_str(), n, WindowText(m->opts_.RestartWindow).c_str()),
        false));
    CancelTimerLocked();
    return [this, n, why] { m->log_.Error("plugin circuit open", {{"plugin", id}, {"crashes", n}, {"last", why}}); };
  }
  state = kStateCrashed;
  reason = why;
  Duration delay = BackoffDelay(n, m->opts_.BackoffBase, m->opts_.BackoffMax);
  CancelTimerLocked();
  // The restart task compares this number with timerGen under the lock and gives up if it has
  // changed since.
  const uint64_t gen = timerGen;
  // A weak reference, so a pending timer does not keep the plugin alive.
  std::weak_ptr<Plugin> weak = shared_from_this();
  Manager* mgr = m;
  // The timer callback runs on the shared timer thread: it only hands the
  // work to a task of its own and never takes `mu` itself.
  timer = Timer(delay, [weak, gen, mgr] {
    auto self = weak.lock();
    if (!self) return;
    mgr->bg_.Go("crash restart", [self, gen] {
      MutexLock l(&self->mu);
      if (self->timerGen != gen) return;
      // Time passes between the timer and this task, so the state is checked again: a transition
      // already running or a plugin no longer crashed must not be started here.
      if (self->state == kStateCrashed && !self->trans && !self->UnavailableLocked()) {
        self->BeginStartLocked();
      }
    });
  });
  return [this, why, n, delay] {
    m->log_.Warn("plugin crashed",
                 {{"plugin", id},
                  {"reason", why},
                  {"crashes", n},
                  {"restartIn", std::chrono::duration_cast<std::chrono::nanoseconds>(delay)}});
  };
}

// ---- stop -----------------------------------------------------------------------------

std::shared_ptr<Process> Manager::Plugin::BeginStopLocked() {
  // Needs mu held and no transition running. The caller owes EndTransitionLocked and then Fire on
  // the signal it returns; without them every later Stop would wait for ever. The result is null
  // when no process was running, which Terminate accepts.
  CancelTimerLocked();
  std::shared_ptr<Process> taken = std::move(proc);
  proc.reset();
  if (taken) taken->MarkIntentional();
  trans = Signal();
  return taken;
}

void Manager::Plugin::Stop(const Context& ctx, const std::string& target, const std::string& why,
                           bool resetHistory) {
  // Transitions are bounded (describe timeout, stop sequence), and a stop
  // must happen whatever the caller's context says.
  std::shared_ptr<Process> taken;
  // Another transition may begin between the wake-up and taking the lock, so trans is tested again
  // after each wait. The signal is copied out because waiting with mu held would block the task
  // that has to end the transition.
  for (;;) {
    Signal sig;
    {
      MutexLock l(&mu);
      if (!trans) {
        taken = BeginStopLocked();
        break;
      }
      sig = *trans;
    }
    sig.Wait();
  }
  m->Terminate(ctx, taken);
  std::optional<Signal> ended;
  {
    MutexLock l(&mu);
    startedAt = WallTime{};
    if (resetHistory) {
      crashes.clear();
      faultErr.reset();
    }
    if (target == kStateDisabled) {
      state = kStateDisabled;
      // Disabling wins over any state. Otherwise a faulted or disabled plugin keeps its state
      // unless resetHistory is set, so the stop issued by Close leaves a faulted plugin faulted.
      reason = "disabled";
    } else if (resetHistory || (state != kStateFaulted && state != kStateDisabled)) {
      state = target;
      reason = why;
    }
    ended = EndTransitionLocked();
  }
  if (ended) ended->Fire();
}

// Escalates from a shutdown request to TermGroup to KillGroup, moving on only while the process
// has not exited. The end of ctx cuts the first two waits short, so a cancelled caller soon
// reaches the kill; the waits after that depend on kKillWait alone.
void Manager::Terminate(const Context& ctx, const std::shared_ptr<Process>& p) {
  if (!p) return;
  p->MarkIntentional();
  if (!p->Exited().Fired()) {
    auto [sctx, scancel] = WithTimeout(ctx, opts_.ShutdownGrace);
    bg_.Go("shutdown request", [p, sctx = sctx] {
      // Its answer tells nothing the process's exit does not: the caller
      // waits for that exit (or the grace period) below.
      (void)p->Call(sctx, "shutdown", Json::object());
    });
    WaitAny({p->Exited(), sctx.Done()});
    scancel();
  }
  if (!p->Exited().Fired()) {
    log_.Warn("plugin did not exit after shutdown, sending SIGTERM", {{"plugin", p->Id()}});
    p->TermGroup();
    WaitAny({p->Exited(), ctx.Done()}, t_.termGrace);
  }
  if (!p->Exited().Fired()) {
    log_.Warn("plugin did not exit after SIGTERM, killing", {{"plugin", p->Id()}});
    p->KillGroup();
    if (!p->Exited().WaitFor(kKillWait)) {
      log_.Error("plugin still alive after SIGKILL", {{"plugin", p->Id()}, {"pid", p->Pid()}});
    }
  }
  // Exited and Done are separate signals, so this gives Done its own bounded time to fire.
  p->Done().WaitFor(kKillWait);
}

// Skips the gentler steps of Terminate. The mark comes first so that OnExit does not treat the
// kill as a crash.
void Manager::KillNow(const std::shared_ptr<Process>& p) {
  p->MarkIntentional();
  p->KillGroup();
  p->Done().WaitFor(kKillWait);
}

Err Manager::Close(const Context& ctx) {
  closed_.store(true);
  std::vector<std::shared_ptr<Plugin>> recs;
  {
    MutexLock l(&mu_);
    // Copied so that mu_ is not held during the stops, which can take as long as the whole
    // escalation in Terminate.
    for (auto& [id, rec] : plugins_) recs.push_back(rec);
  }
  auto wg = std::make_shared<WaitGroup>();
  for (auto& rec : recs) {
    wg->Add(1);
    bg_.Go("plugin stop", [this, rec, ctx, wg] {
      // An exception must not skip the Done call below, or Close would wait for ever.
      try {
        rec->Stop(ctx, kStateStopped, "closed", false);
      } catch (...) {
        log_.Error("panic while stopping plugin",
                   {{"plugin", rec->id}, {"panic", PanicText(std::current_exception())}});
      }
      wg->Done();
    });
  }
  wg->Wait();
  // Each stop has finished by now even if ctx ended; the error only tells the caller that its time
  // ran out.
  if (ctx.IsDone()) return ctx.Error();
  return Err();
}

}  // namespace kavo::pluginmgr
