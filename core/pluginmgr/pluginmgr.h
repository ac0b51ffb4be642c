// The plugin host: one supervisor record per registered plugin, processes
// started on demand and checked with "describe", a concurrency limit per
// plugin, health checks, idle stops, crash restarts with backoff and the
// stop sequence.
//
// Lock order: the Manager's table lock, then a record's lock, then a
// process's lock. No lock is held while a plugin is called, a process is
// started or stopped, or a wait is in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/err.h"
#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/base/sync.h"
#include "core/base/task_group.h"
#include "core/contract/interfaces.h"
#include "core/contract/records.h"
#include "core/pluginmgr/runtime.h"

namespace kavo::pluginmgr {

// Durations are options so that tests can shrink them. The defaults are
// written here; a value a caller sets to zero or less takes the default again
// (ApplyDefaults).
struct Options {
  std::string CoreVersion;                           // when a registration gives none
  Duration HealthInterval = std::chrono::seconds(15);
  Duration HealthTimeout = std::chrono::seconds(5);
  Duration DescribeTimeout = std::chrono::seconds(10);
  Duration ShutdownGrace = std::chrono::seconds(5);
  Duration BackoffBase = std::chrono::seconds(1);
  Duration BackoffMax = std::chrono::seconds(30);
  Duration RestartWindow = std::chrono::seconds(600);
  Duration IdleTimeout = std::chrono::seconds(900);
  int MaxRestarts = 5;
  int MaxGarbageLines = 20;
  Logger Log;                                        // discards by default
};

// Puts the default back into every duration and count that is zero or less.
Options ApplyDefaults(Options o);

// The restart delay for the n-th crash within the window (n >= 1): base
// doubled n-1 times, never beyond max.
Duration BackoffDelay(int n, Duration base, Duration max);

// The compact duration text of a restart window ("10m0s").
std::string WindowText(Duration d);

class Manager : public contract::PluginHost {
 public:
  // The three durations the assembly sets; they are not options.
  struct Timings {
    Duration cancelWait = std::chrono::seconds(5);     // a cancelled generate waits this long
    Duration deadlineGrace = std::chrono::seconds(5);  // added to a job's deadline
    Duration termGrace = std::chrono::seconds(3);      // polite kill -> forced kill
  };

  explicit Manager(Options opts);
  Manager(Options opts, Timings t);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Result<Json> Call(const Context& ctx, const std::string& pluginId, const std::string& method,
                    const Json& params) override;
  Err Close(const Context& ctx) override;
  Result<contract::GenerateResult> Generate(const Context& ctx, const std::string& pluginId,
                                            const contract::GenerateParams& params,
                                            contract::ProgressSink progress) override;
  std::vector<contract::PluginStatus> List() override;
  Err Register(const contract::PluginSpec& spec) override;
  Err Restart(const Context& ctx, const std::string& pluginId) override;
  Err Start(const Context& ctx, const std::string& pluginId) override;
  std::optional<contract::PluginStatus> Status(const std::string& pluginId) override;
  Err Stop(const Context& ctx, const std::string& pluginId, bool disable) override;
  Err Unregister(const Context& ctx, const std::string& pluginId) override;

  struct Plugin;  // the supervisor record (plugin.h)

 private:
  friend struct Plugin;
  Result<std::shared_ptr<Plugin>> Get(const std::string& id) EXCLUDES(mu_);
  Err ClosedErr() const;

  // Stop sequence and immediate kill (health.cpp).
  void Terminate(const Context& ctx, const std::shared_ptr<class Process>& proc);
  void KillNow(const std::shared_ptr<class Process>& proc);

  const Options opts_;
  const Logger log_;
  const Timings t_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Plugin>> plugins_ GUARDED_BY(mu_);
  std::atomic<bool> closed_{false};
  RuntimeCache rt_;
  // Starts, restarts, stops, health and idle loops, exit watchers: the
  // destructor waits for them.
  TaskGroup bg_;
};

}  // namespace kavo::pluginmgr
