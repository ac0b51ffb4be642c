// The supervisor record of one registered plugin (internal to the plugin
// host). Its fields are guarded by `mu`; the state machine is driven by
// supervisor.cpp (starts, use) and health.cpp (health, idle, crash, stop).
// No log line is written and no callback run while `mu` is held: the
// *Locked steps hand what they have to report back to their caller.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/mutex.h"
#include "core/base/sync.h"
#include "core/base/time.h"
#include "core/contract/records.h"
#include "core/pluginmgr/pluginmgr.h"
#include "core/pluginmgr/process.h"

namespace kavo::pluginmgr {

// A counting semaphore served in arrival order.
class FairSemaphore {
 public:
  explicit FairSemaphore(int n) : avail_(n) {}
  // Takes one unit, or gives up with the context's error.
  Err Acquire(const Context& ctx) EXCLUDES(mu_);
  void Release() EXCLUDES(mu_);

 private:
  Mutex mu_;
  int avail_ GUARDED_BY(mu_);
  std::deque<Signal> waiters_ GUARDED_BY(mu_);  // a fired signal owns a unit
};

// Kinds of use of a record's process.
enum class UseKind { kBare = 0, kGenerate = 1, kCall = 2 };

struct Manager::Plugin : std::enable_shared_from_this<Manager::Plugin> {
  Plugin(Manager* m, contract::PluginSpec spec);

  Manager* const m;
  const std::string id;
  FairSemaphore sem;

  Mutex mu;
  contract::PluginSpec spec GUARDED_BY(mu);
  std::string state GUARDED_BY(mu);
  std::string reason GUARDED_BY(mu);
  std::shared_ptr<contract::Error> faultErr GUARDED_BY(mu);
  std::shared_ptr<Process> proc GUARDED_BY(mu);
  std::optional<Signal> trans GUARDED_BY(mu);  // present while a start or stop runs
  std::vector<TimePoint> crashes GUARDED_BY(mu);
  Timer timer GUARDED_BY(mu);                  // pending automatic restart
  uint64_t timerGen GUARDED_BY(mu) = 0;        // bumped on every cancel: stale fires do nothing
  int busy GUARDED_BY(mu) = 0;
  int calls GUARDED_BY(mu) = 0;
  TimePoint lastActive GUARDED_BY(mu){};
  std::optional<contract::HealthResult> lastHealth GUARDED_BY(mu);
  std::optional<contract::DescribeResult> describe GUARDED_BY(mu);
  WallTime startedAt GUARDED_BY(mu);
  bool removed GUARDED_BY(mu) = false;

  // What a step taken under `mu` has to log, run once `mu` is released.
  using Report = std::function<void()>;

  // supervisor.cpp
  Result<std::shared_ptr<Process>> EnsureStarted(const Context& ctx, UseKind kind) EXCLUDES(mu);
  void BeginStartLocked() REQUIRES(mu);
  void RunStart(contract::PluginSpec spec, Signal sig) EXCLUDES(mu);
  Err UnavailableLocked() REQUIRES(mu);
  void MarkRemoved() EXCLUDES(mu);
  contract::PluginStatus Status() EXCLUDES(mu);
  Result<contract::GenerateResult> Generate(const Context& ctx, const contract::GenerateParams& p,
                                            contract::ProgressSink sink) EXCLUDES(mu);
  Result<Json> Call(const Context& ctx, const std::string& method, const Json& params) EXCLUDES(mu);
  void DoneJob(UseKind kind) EXCLUDES(mu);
  void CancelTimerLocked() REQUIRES(mu);

  // health.cpp
  void HealthLoop(std::shared_ptr<Process> p) EXCLUDES(mu);
  void IdleLoop(std::shared_ptr<Process> p) EXCLUDES(mu);
  void OnExit(const std::shared_ptr<Process>& p) EXCLUDES(mu);
  [[nodiscard]] Report HandleCrashLocked(const std::shared_ptr<Process>& p) REQUIRES(mu);
  std::vector<TimePoint> PruneCrashes(TimePoint now) const REQUIRES(mu);
  void Stop(const Context& ctx, const std::string& target, const std::string& why,
            bool resetHistory) EXCLUDES(mu);
  std::shared_ptr<Process> BeginStopLocked() REQUIRES(mu);
  // Ends the transition: clears `trans` and returns it, for the caller to
  // raise once `mu` is released.
  [[nodiscard]] std::optional<Signal> EndTransitionLocked() REQUIRES(mu);
};

// Start failures and faults: -32021 "plugin_unavailable" with the reason.
Err FaultedErr(const std::string& id, const std::string& reason);
// The same, with a more precise machine message.
Err FaultedErrMsg(const std::string& id, const std::string& reason, const std::string& message);

// The first problem of a describe answer, or "" when it fits the manifest.
std::string CheckDescribe(const contract::Manifest& m, const contract::DescribeResult& r);

// Starts the process of a record and checks its describe answer.
struct Started {
  std::shared_ptr<Process> proc;
  contract::DescribeResult describe;
};

}  // namespace kavo::pluginmgr
