// The world of one reliability test: a temporary folder holding a plugins
// folder, a data home and an outputs root, the cores started on it, and the
// clean-up of every process that can be tied to it. Also the suites' sizes
// and seeds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/err.h"
#include "tests/harness/harness.h"

namespace kavo::reliability {

// The suites are written against the whole-system harness.
using namespace kavo::e2e;

// ---- sizes and seeds ----------------------------------------------------------------

// Integer from the environment, or `def` when unset or not a number (the
// suites' sizes: KAVO_CHAOS_JOBS, KAVO_CRASH_ROUNDS, KAVO_CRASH_JOBS).
int EnvInt(const char* name, int def);
// The seed of a randomised suite: KAVO_RELIABILITY_SEED when set, else fresh.
// Printed either way so that a failing run can be replayed.
uint64_t SuiteSeed(const std::string& suite);

// ---- one test's world ---------------------------------------------------------------

// A temporary folder with a plugins folder, a data home and an outputs root.
// On destruction every process we can tie to it is killed: plugin processes
// (their executable lies under the folder) and whatever they started (it
// carries their KAVO_DATA_DIR, which lies under the folder). The folder is
// removed unless KAVO_RELIABILITY_KEEP is set.
class Lab {
 public:
  explicit Lab(const std::string& name);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& Root() const { return dir_.Path(); }
  std::string Plugins() const { return Root() + "/plugins"; }
  std::string Home() const { return Root() + "/home"; }
  std::string Outputs() const { return Root() + "/outputs"; }

  Err Install(const PluginSetup& s);
  // Starts a core on this world (its n-th start logs to core-<n>.log).
  Result<std::unique_ptr<CoreProcess>> StartCore();
  // Every plugin process the journals name ("start" events), all plugins.
  std::vector<pid_t> PluginPids() const;
  // Grandchildren named by the journals, split by whether they escaped.
  std::vector<JournalEvent> Grandchildren() const;
  // Kills what is left of ours (see the class comment).
  void KillLeftovers() const;

 private:
  TempDir dir_;
  std::vector<std::string> ids_;
  int starts_ = 0;
};

}  // namespace kavo::reliability
