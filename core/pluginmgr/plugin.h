// The supervisor record of one registered plugin (internal to the plugin
// host). Its fields are guarded by `mu`; the state machine is driven by
// supervisor.cpp (starts, use) and health.cpp (health, idle, crash, stop).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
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
  Err Acquire(const Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  int avail_;                    // guarded by mu_
  std::deque<Signal> waiters_;   // guarded by mu_; a fired signal owns a unit
};

// Kinds of use of a record's process.
enum class UseKind { kBare = 0, kGenerate = 1, kCall = 2 };

struct Manager::Plugin : std::enable_shared_from_this<Manager::Plugin> {
  Plugin(Manager* m, contract::PluginSpec spec);

  Manager* const m;
  const std::string id;
  FairSemaphore sem;

  std::mutex mu;
  contract::PluginSpec spec;
  std::string state;
  std::string reason;
  std::shared_ptr<contract::Error> faultErr;
  std::shared_ptr<Process> proc;
  std::optional<Signal> trans;       // present while a start or stop runs
  std::vector<TimePoint> crashes;
  Timer timer;                       // pending automatic restart
  uint64_t timerGen = 0;             // bumped on every cancel: stale fires do nothing
  int busy = 0;
  int calls = 0;
  TimePoint lastActive{};
  std::optional<contract::HealthResult> lastHealth;
  std::optional<contract::DescribeResult> describe;
  WallTime startedAt;
  bool removed = false;

  // supervisor.cpp
  Result<std::shared_ptr<Process>> ensureStarted(const Context& ctx, UseKind kind);
  void beginStartLocked();
  void runStart(contract::PluginSpec spec, Signal sig);
  Err unavailableLocked();
  void markRemoved();
  contract::PluginStatus status();
  Result<contract::GenerateResult> generate(const Context& ctx, const contract::GenerateParams& p,
                                            contract::ProgressSink sink);
  Result<Json> call(const Context& ctx, const std::string& method, const Json& params);
  void doneJob(UseKind kind);
  void cancelTimerLocked();

  // health.cpp
  void healthLoop(std::shared_ptr<Process> p);
  void idleLoop(std::shared_ptr<Process> p);
  void onExit(const std::shared_ptr<Process>& p);
  void handleCrashLocked(const std::shared_ptr<Process>& p);
  std::vector<TimePoint> pruneCrashes(TimePoint now) const;
  void stop(const Context& ctx, const std::string& target, const std::string& why,
            bool resetHistory);
  std::shared_ptr<Process> beginStopLocked();
  // Ends the transition: raises and clears `trans`. REQUIRES: mu held.
  void endTransitionLocked();
};

// Start failures and faults: -32021 "plugin_unavailable" with the reason.
Err faultedErr(const std::string& id, const std::string& reason);
// The same, with a more precise machine message.
Err faultedErrMsg(const std::string& id, const std::string& reason, const std::string& message);

// The first problem of a describe answer, or "" when it fits the manifest.
std::string checkDescribe(const contract::Manifest& m, const contract::DescribeResult& r);

// Starts the process of a record and checks its describe answer.
struct Started {
  std::shared_ptr<Process> proc;
  contract::DescribeResult describe;
};

}  // namespace kavo::pluginmgr
