/*
 * Turns the plugin folders and the saved state into a snapshot that is replaced as a whole, and
 * answers queries from it. Scan reads and verifies the folders without a lock, then stores the
 * result under write_mu_ and publishes it; snapshot_mu_ is taken inside that and guards only the
 * pointer. Build settles the plugins first (enabled, conflicts, cycles), then lists the
 * capabilities of those still installed, and resolves aliases last, because an alias depends on
 * the final state of its target.
 */
#include "core/registry/registry.h"

#include <filesystem>
#include <functional>
#include <set>

#include "core/base/text.h"
#include "core/platform/files.h"
#include "core/platform/fs.h"
#include "core/registry/bundles.h"
#include "core/registry/checksum.h"
#include "core/registry/semver.h"

namespace kavo::registry {

std::shared_ptr<Registry> Registry::New(Options opts) { return std::make_shared<Registry>(std::move(opts)); }

Registry::Registry(Options opts) : opts_(std::move(opts)), snap_(std::make_shared<Snapshot>()) {}

// The returned reference keeps its snapshot alive after a newer one is published. Take it once per
// operation, or two lookups may see different sets of plugins.
SnapshotRef Registry::Cur() const {
  MutexLock lock(&snapshot_mu_);
  return snap_;
}

// A set that is given but empty still counts and replaces the built-in keys.
const PublicKeys& Registry::Keys() const { return opts_.TrustedKeys ? *opts_.TrustedKeys : TrustedKeys(); }

Result<std::string> ReadLimited(const std::string& path, int64_t limit) {
  return platform::ReadRegularFile(path, limit);
}

Err Registry::Scan() {
  std::optional<StateMap> state;
  // If this fails, "state" stays unset and the scan goes on with whatever state_ already holds.
  auto loadedState = LoadState();
  if (!loadedState.ok()) {
    opts_.Log.Warn("plugins state unreadable, using defaults", {{"err", loadedState.err()}});
  } else {
    state = std::move(*loadedState);
  }

  std::vector<std::string> names;
  auto entries = ReadDirNames(opts_.PluginsDir);
  if (!entries.ok()) {
    // A missing directory means no plugins, and an empty set is published. Any other error returns
    // before anything is changed, so the old snapshot stays in use.
    if (!entries.err().Is(ErrKind::kNotExist)) return Wrap(entries.err(), "read plugins dir");
  } else {
    for (const std::string& name : *entries) {
      if (HasPrefix(name, ".")) continue;  // staging and rollback folders
      auto info = platform::LinkInfo(JoinPath(opts_.PluginsDir, name));
      if (!info.ok() || !info->IsDir()) continue;
      names.push_back(name);  // ReadDirNames sorts bytewise
    }
  }

  std::vector<Plugin> loaded;
  loaded.reserve(names.size());
  // One bad folder does not stop the scan: Load reports failure inside the Plugin, so broken
  // plugins stay visible with their reason.
  for (const std::string& name : names) {
    loaded.push_back(Load(JoinPath(opts_.PluginsDir, name), name, !opts_.Dev));
  }

  MutexLock lock(&write_mu_);
  loaded_ = std::move(loaded);
  if (state) state_ = std::move(*state);
  PublishLocked();
  return Err();
}

void Registry::PublishLocked() {
  // Call with write_mu_ held. Building happens before snapshot_mu_ is taken, so readers wait only
  // for the pointer to be replaced.
  SnapshotRef next = Build(loaded_, state_);
  MutexLock lock(&snapshot_mu_);
  snap_ = std::move(next);
}

Plugin Registry::Load(const std::string& dir, const std::string& name, bool verify) const {
  Plugin p;
  p.ID = name;
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  p.Dir = ec ? dir : abs.lexically_normal().string();
  // "/x/demo/" becomes "/x/demo"; the size check keeps a bare "/" intact.
  if (p.Dir.size() > 1 && p.Dir.back() == '/') p.Dir.pop_back();
  p.Dev = !verify;

  // Returns a copy of p as filled so far, so a plugin that fails its checksums still carries its
  // manifest.
  auto Broken = [&](std::string reason) {
    p.State = contract::kStateBroken;
    p.Reason = std::move(reason);
    opts_.Log.Warn("plugin broken", {{"plugin", name}, {"reason", p.Reason}});
    return p;
  };

  auto data = ReadLimited(JoinPath(dir, kManifestFile), kMaxManifestBytes);
  if (!data.ok()) {
    if (data.err().Is(ErrKind::kNotExist)) return Broken("manifest_missing");
    return Broken("manifest_invalid: " + data.err().Text());
  }
  auto manifest = contract::ParseManifest(*data);
  if (!manifest.ok()) return Broken("manifest_invalid: " + manifest.err().Text());
  p.Manifest = std::make_shared<const contract::Manifest>(std::move(*manifest));
  // An empty name means that the folder name says nothing about the id, so the manifest decides.
  // Otherwise the two must be equal, because the id is used to find the folder.
  if (name.empty()) {
    p.ID = p.Manifest->ID;
  } else if (name != p.Manifest->ID) {
    return Broken(Sprintf("%s: manifest id %s != directory %s", "id_mismatch", Quote(p.Manifest->ID).c_str(),
                          Quote(name).c_str()));
  }

  if (verify) {
    if (Err e = VerifyChecksums(dir)) return Broken(e.Text());
    auto sig = VerifySignature(dir, Keys());
    if (!sig.ok()) return Broken(sig.err().Text());
    p.Signed = sig->Signed;
    // A warning does not break the plugin; only a failed signature check does.
    if (!sig->Warning.empty()) {
      p.Warnings.push_back(sig->Warning);
      opts_.Log.Warn(sig->Warning, {{"plugin", p.ID}});
    }
  } else {
    p.Warnings.push_back("DEV: checksum/signature not verified");
  }
  // Runs last, so in verify mode bundles are read only after checksums and signature have passed.
  LoadBundles(p);
  return p;
}

namespace {

// Fills in what really runs an alias, or why it cannot run.
void ResolveCap(const Snapshot& snap, Cap& c) {
  const contract::Capability& decl = *c.Capability;
  // The plugin's own chips win; those of an alias target are used further down only if there are
  // none.
  if (auto it = c.Plugin->Chips.find(decl.ID); it != c.Plugin->Chips.end()) c.Chips = it->second;
  c.TimeoutSec = decl.EffectiveTimeoutSec();
  if (!decl.Alias) {
    c.Target = c.Plugin;
    c.TargetCap = c.Capability;
    c.Params = decl.Params;
    c.Output = decl.Output;
    return;
  }
  const contract::Alias& alias = *decl.Alias;
  PluginRef target = snap.FindPlugin(alias.Plugin);
  if (!target || !target->Installed()) {
    c.Unavailable = true;
    c.Reason = "Cần cài " + alias.Plugin;
    return;
  }
  if (!target->Enabled) {
    c.Unavailable = true;
    c.Reason = "Cần bật " + target->Name();
    return;
  }
  for (const contract::Capability& tc : target->Manifest->Capabilities) {
    // A target that is itself an alias is passed over, so aliases go one step deep and cannot
    // loop.
    if (tc.ID != alias.Capability || tc.Alias) continue;
    c.Target = target;
    // Points into the manifest while sharing ownership of it, so the capability lives as long as
    // this reference.
    c.TargetCap = CapabilityRef(target->Manifest, &tc);
    c.Params = tc.Params;
    c.Output = tc.Output;
    c.TimeoutSec = decl.TimeoutSec >= 1 ? decl.TimeoutSec : tc.EffectiveTimeoutSec();
    if (c.Chips.empty()) {
      if (auto it = target->Chips.find(tc.ID); it != target->Chips.end()) c.Chips = it->second;
    }
    return;
  }
  c.Unavailable = true;
  c.Reason = Sprintf("Cần cài %s (thiếu %s)", alias.Plugin.c_str(), alias.Capability.c_str());
}

}  // namespace

SnapshotRef Build(const std::vector<Plugin>& loaded, const StateMap& state) {
  auto snap = std::make_shared<Snapshot>();
  std::vector<std::shared_ptr<Plugin>> copies;
  std::map<std::string, std::string> claimed;  // capability id -> plugin id
  for (const Plugin& orig : loaded) {
    // Works on copies, so conflicts, cycles and the enabled flag are worked out afresh on each
    // publish and never stick to loaded_.
    auto p = std::make_shared<Plugin>(orig);
    auto st = state.find(p->ID);
    p->Enabled = st == state.end() || st->second.Enabled;
    if (p->Installed() && p->Manifest) {
      for (const contract::Capability& c : p->Manifest->Capabilities) {
        auto it = claimed.find(c.ID);
        if (it != claimed.end()) {
          p->State = contract::kStateConflict;
          p->Reason = Sprintf("%s: %s already provided by %s", "capability_conflict", Quote(c.ID).c_str(),
                              it->second.c_str());
          break;
        }
      }
      // Claims are made only after all capabilities passed, so a conflicting plugin claims none.
      // If a has x, b has x and y, and c has y, then b is in conflict and c still gets y. Earlier
      // plugins win, disabled ones too.
      if (p->Installed()) {
        for (const contract::Capability& c : p->Manifest->Capabilities) claimed.emplace(c.ID, p->ID);
      }
    }
    copies.push_back(p);
    snap->plugins.push_back(p);
    snap->byID[p->ID] = p;
  }

  for (const std::string& id : CycleMembers(snap->byID)) {
    // The copies are the same objects that the snapshot holds, so the change shows there as well.
    for (auto& p : copies) {
      if (p->ID != id) continue;
      p->State = contract::kStateBroken;
      p->Reason = "dependency_cycle";
    }
  }

  for (const PluginRef& p : snap->plugins) {
    if (!p->Installed() || !p->Manifest) continue;
    for (const contract::Capability& c : p->Manifest->Capabilities) {
      Cap cap;
      cap.Plugin = p;
      cap.Capability = CapabilityRef(p->Manifest, &c);
      // Stores the index, not a pointer, because the vector may move its elements as it grows.
      snap->capByID[c.ID] = snap->caps.size();
      snap->caps.push_back(std::move(cap));
    }
  }
  for (Cap& c : snap->caps) ResolveCap(*snap, c);
  return snap;
}

// Depth-first search in which meeting a plugin still on the path closes a cycle. With a -> b -> c
// -> b the path is a, b, c; walking back from c to b marks those two, and a, which only leads into
// the cycle, is left out. Optional dependencies count; ones that are not in the map are skipped.
std::vector<std::string> CycleMembers(const std::map<std::string, PluginRef>& plugins) {
  enum Mark { kNone, kOnPath, kDone };
  std::map<std::string, Mark> mark;
  std::vector<std::string> path;
  std::set<std::string> members;

  std::function<void(const std::string&)> visit = [&](const std::string& id) {
    mark[id] = kOnPath;
    path.push_back(id);
    const PluginRef& p = plugins.at(id);
    if (p->Manifest) {
      for (const contract::Dependency& d : p->Manifest->Dependencies) {
        if (plugins.count(d.ID) == 0) continue;
        Mark m = mark[d.ID];
        if (m == kNone) {
          visit(d.ID);
        } else if (m == kOnPath) {
          for (auto it = path.rbegin(); it != path.rend(); ++it) {
            members.insert(*it);
            if (*it == d.ID) break;
          }
        }
      }
    }
    path.pop_back();
    mark[id] = kDone;
  };
  for (const auto& [id, p] : plugins) {
    if (mark[id] == kNone) visit(id);
  }
  return std::vector<std::string>(members.begin(), members.end());
}

// Lists plugins that need this one, through a dependency that is not optional or an alias to it.
// Disabled plugins are listed too.
std::vector<std::string> Registry::Dependents(const std::string& id) const {
  SnapshotRef snap = Cur();
  std::vector<std::string> out;
  for (const PluginRef& p : snap->plugins) {
    if (p->ID == id || !p->Manifest) continue;
    bool needs = false;
    for (const contract::Dependency& d : p->Manifest->Dependencies) {
      needs = needs || (d.ID == id && !d.Optional);
    }
    for (const contract::Capability& c : p->Manifest->Capabilities) {
      needs = needs || (c.Alias && c.Alias->Plugin == id);
    }
    if (needs) out.push_back(p->ID);
  }
  return out;
}

std::vector<contract::ProposalDep> Registry::DepStatus(const contract::Manifest& m) const {
  SnapshotRef snap = Cur();
  std::vector<contract::ProposalDep> out;
  for (const contract::Dependency& d : m.Dependencies) {
    PluginRef p = snap->FindPlugin(d.ID);
    // Enabled is not looked at: an installed but disabled plugin with a fitting version is
    // "present".
    bool present = p && p->Installed() && p->Manifest && SatisfiesVersion(p->Manifest->Version, d.Version);
    out.push_back({d.ID, present ? "present" : "missing"});
  }
  return out;
}

std::string Plugin::Name() const {
  if (Manifest && !Manifest->Name.empty()) return Manifest->Name;
  return ID;
}

PluginRef Snapshot::FindPlugin(const std::string& id) const {
  auto it = byID.find(id);
  return it == byID.end() ? nullptr : it->second;
}

// The pointer leads into the snapshot's own vector, so the caller must hold the snapshot while
// using it.
const Cap* Snapshot::FindCap(const std::string& id) const {
  auto it = capByID.find(id);
  return it == capByID.end() ? nullptr : &caps[it->second];
}

}  // namespace kavo::registry
