// Starting a plugin process: its environment, its pipes and group, its
// standard-error log, and the exit watcher that tears the channel down.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/err.h"
#include "core/base/log.h"
#include "core/base/task_group.h"
#include "core/contract/records.h"
#include "core/pluginmgr/process.h"

namespace kavo::pluginmgr {

// The allow-listed part of an environment ("NAME=value" entries, order and
// letter case kept; names compared without regard to case).
std::vector<std::string> BaseEnv(const std::vector<std::string>& environ);

// The child's environment: BaseEnv of `environ`, then the manifest's env in
// ascending name order (reserved names left out), then the KAVO_ variables,
// which therefore win over everything before them.
std::vector<std::string> BuildEnv(const contract::PluginSpec& spec,
                                  const std::vector<std::string>& environ);

struct SpawnConfig {
  Logger log;
  int maxGarbage = 20;
  // Called once by the exit watcher after the process exited, before the
  // pending requests are failed.
  std::function<void(std::shared_ptr<Process>)> OnExit;
  // Runs the exit watcher. REQUIRES: not null, and outlives the process.
  TaskGroup* watchers = nullptr;
};

// Starts the plugin with three pipes in a new process group, its standard
// error copied to "<LogDir>/<id>.log" (rotated), and the four tasks running.
Result<std::shared_ptr<Process>> Spawn(const std::string& command,
                                       const std::vector<std::string>& args,
                                       const contract::PluginSpec& spec, SpawnConfig cfg);

}  // namespace kavo::pluginmgr
