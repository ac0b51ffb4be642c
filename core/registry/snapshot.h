// The catalogue as the registry publishes it: immutable snapshots of the
// installed plugins and their capabilities. A reader fetches the current
// snapshot once and keeps using it without any lock while a rescan replaces
// it; nothing inside a published snapshot ever changes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/contract/manifest.h"
#include "core/contract/records.h"

namespace kavo::registry {

// One installed plugin folder.
struct Plugin {
  std::string ID;   // the folder name (the manifest id when healthy)
  std::string Dir;  // absolute path of the folder
  std::shared_ptr<const contract::Manifest> Manifest;  // null when missing or unreadable
  std::string State = contract::kStateInstalled;      // INSTALLED, BROKEN or CONFLICT
  std::string Reason;                                  // why not INSTALLED
  bool Dev = false;      // loaded without integrity checks
  bool Signed = false;   // a trusted key verified its signature
  bool Enabled = true;   // the user's choice
  std::vector<std::string> Warnings;
  std::vector<contract::PromptInfo> Prompts;
  std::vector<contract::SkillInfo> Skills;
  std::map<std::string, std::vector<contract::Chip>> Chips;  // by capability id

  // The manifest's name when there is one, else the ID.
  std::string Name() const;
  bool Installed() const { return State == contract::kStateInstalled; }
};

using PluginRef = std::shared_ptr<const Plugin>;
// A capability declaration; shares ownership of the manifest it lives in.
using CapabilityRef = std::shared_ptr<const contract::Capability>;

// One capability of the catalogue, resolved to what really runs it.
struct Cap {
  PluginRef Plugin;           // the plugin that declares it
  CapabilityRef Capability;   // its declaration
  PluginRef Target;           // who really runs it; null for an unresolved alias
  CapabilityRef TargetCap;    // what really runs; null for an unresolved alias
  Json Params;                // the input schema in force
  std::optional<contract::Output> Output;  // the output description in force
  int TimeoutSec = 0;         // effective timeout
  bool Unavailable = false;   // an alias whose target cannot run
  std::string Reason;         // Vietnamese reason of an unavailable alias
  std::vector<contract::Chip> Chips;
};

struct Snapshot {
  std::vector<PluginRef> plugins;             // folder-name order
  std::map<std::string, PluginRef> byID;
  std::vector<Cap> caps;                      // INSTALLED plugins only, manifest order
  std::map<std::string, size_t> capByID;      // index into caps

  PluginRef FindPlugin(const std::string& id) const;
  const Cap* FindCap(const std::string& id) const;
};

using SnapshotRef = std::shared_ptr<const Snapshot>;

}  // namespace kavo::registry
