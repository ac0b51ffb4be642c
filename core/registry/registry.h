// The plugin registry: reads every plugin folder under the plugins
// directory, checks it (manifest, checksums, signature), applies the user's
// enabled choices, detects capability clashes and dependency cycles,
// resolves aliases, and publishes the result as one immutable Snapshot.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/err.h"
#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/contract/manifest.h"
#include "core/contract/records.h"
#include "core/registry/install.h"
#include "core/registry/signature.h"
#include "core/registry/snapshot.h"

namespace kavo::registry {

inline constexpr int64_t kMaxManifestBytes = 524288;

struct Options {
  std::string PluginsDir;
  std::string StateFile;  // empty: enabled states are not persisted
  bool Dev = false;       // load plugins without integrity checks
  Logger Log;             // default discards
  // Public keys for signatures; nullopt means the keys set at build time.
  std::optional<PublicKeys> TrustedKeys;
};

// Enabled state of one plugin as the state file keeps it.
struct pluginState {
  bool Enabled = true;
};
using StateMap = std::map<std::string, pluginState>;

class Registry {
 public:
  // Publishes an empty snapshot; touches no file.
  static std::shared_ptr<Registry> New(Options opts);
  explicit Registry(Options opts);

  // Rereads the state file and the plugins directory and publishes a new
  // snapshot. Only an unreadable plugins directory is an error; broken
  // plugins are listed with their reason.
  Err Scan() EXCLUDES(write_mu_);

  // The current snapshot; use it without further locking.
  SnapshotRef Cur() const EXCLUDES(snapshot_mu_);

  // Records the user's choice (error -32025 for an unknown plugin) and
  // republishes.
  Err SetEnabled(const std::string& id, bool enabled) EXCLUDES(write_mu_);
  // Drops a removed plugin's entry from the state file.
  Err ForgetState(const std::string& id) EXCLUDES(write_mu_);

  // Plugins that need `id`: non-optional dependencies and aliases.
  std::vector<std::string> Dependents(const std::string& id) const;
  // For each dependency of the manifest: "present" or "missing".
  std::vector<contract::ProposalDep> DepStatus(const contract::Manifest& m) const;
  const std::string& PluginsDir() const { return opts_.PluginsDir; }

  // Bundle indexes of all INSTALLED plugins (enabled or not), snapshot order.
  std::vector<contract::PromptInfo> Prompts() const;
  std::vector<contract::SkillInfo> Skills() const;
  // Any regular file inside a plugin's folder, up to 8 MiB; every refusal
  // is the same -32025 "file_not_found".
  Result<std::string> ReadBundleFile(const std::string& pluginID, const std::string& path) const;

  // Loads one folder. An empty `name` takes the ID from the manifest.
  Plugin Load(const std::string& dir, const std::string& name, bool verify) const;

  // Package staging and installation (install.cpp). None of these rescans;
  // the caller calls Scan afterwards.
  Result<Staged> Stage(const std::string& packagePath) const;
  Err Commit(Staged& staged) const;
  Result<Swapped> Swap(Staged& staged);
  Err RemovePlugin(const std::string& id);
  Result<contract::Proposal> Proposal(const std::string& id) const;
  contract::Proposal ProposalFor(const registry::Plugin& p) const;
  // The plugin's folder; error -32600 "invalid_plugin_id" for a bad id.
  Result<std::string> PluginPath(const std::string& id) const;
  // The clash text of the first capability another plugin already declares.
  std::string ConflictWith(const contract::Manifest& m) const;

 private:
  Result<std::optional<StateMap>> LoadState() const;
  Err SaveStateLocked(const StateMap& state) const REQUIRES(write_mu_);
  // Builds from loaded_ and state_ and publishes.
  void PublishLocked() REQUIRES(write_mu_) EXCLUDES(snapshot_mu_);
  const PublicKeys& Keys() const;

  const Options opts_;

  // Serialises every change of loaded_ / state_ (including the state file
  // write, so the file always matches the map). Readers never take it.
  Mutex write_mu_ ACQUIRED_BEFORE(snapshot_mu_);
  std::vector<Plugin> loaded_ GUARDED_BY(write_mu_);
  StateMap state_ GUARDED_BY(write_mu_);

  // Guards only the snapshot pointer; held for a pointer copy or swap.
  mutable Mutex snapshot_mu_;
  SnapshotRef snap_ GUARDED_BY(snapshot_mu_);
};

// Builds a snapshot from loaded plugins and the enabled states.
SnapshotRef Build(const std::vector<Plugin>& loaded, const StateMap& state);
// Identifiers of plugins on a dependency cycle (optional dependencies
// count), ascending.
std::vector<std::string> CycleMembers(const std::map<std::string, PluginRef>& plugins);

// Reads a whole file after checking its size against `limit`: "file too
// large (%d bytes > %d)". A missing file gives an ErrKind::kNotExist error.
Result<std::string> ReadLimited(const std::string& path, int64_t limit);

}  // namespace kavo::registry
