// The plugin manifest ("manifest.json" at the root of every plugin package).
//
// Declares: Entry, Login, Dependency, Limits, Bundles, ManifestBrain, Panel,
// Output, BrainSpec, Alias, Retry, UIHint, CLIHint, MCPHint, Capability,
// Manifest; the vocabularies and patterns; ParseManifest, CheckRelPath,
// ValidateBrainPath.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/err.h"
#include "core/base/json.h"

namespace kavo::contract {

inline constexpr char kManifestSchema[] = "kavo-plugin/1";
inline constexpr size_t kMaxManifestBytes = 524288;  // 512 KiB
inline constexpr int kDefaultTimeoutSec = 600;

// Patterns (whole-text match), exactly as messages quote them.
inline constexpr char kPluginIDPattern[] = "^[a-z0-9][a-z0-9-]{2,63}$";
inline constexpr char kCapabilityIDPattern[] = "^[a-z0-9]+(\\.[a-z0-9-]+)+$";
inline constexpr char kVersionPattern[] =
    "^(0|[1-9]\\d*)\\.(0|[1-9]\\d*)\\.(0|[1-9]\\d*)(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$";
inline constexpr char kEnvKeyPattern[] = "^[A-Za-z_][A-Za-z0-9_]*$";
// Method segments may hold "_" after their first letter: the studio's
// copilot calls the director's "kling.director_info".
inline constexpr char kMethodNamePattern[] = "^[a-z][a-z0-9_-]*(\\.[a-z][a-z0-9_-]*){1,3}$";

// Whole-text matches of the patterns above.
bool IsPluginID(std::string_view s);
bool IsCapabilityID(std::string_view s);

// Fixed vocabularies.
const std::vector<std::string>& KnownTypes();          // image, video, voice, test
const std::vector<std::string>& KnownPermissions();    // network, chrome, fs:outputs, fs:userpick
const std::vector<std::string>& KnownRuntimes();       // node, python, binary
const std::vector<std::string>& ReservedMethods();     // describe, generate, health, ...

// Runtime names.
inline constexpr char kRuntimeNode[] = "node";
inline constexpr char kRuntimePython[] = "python";
inline constexpr char kRuntimeBinary[] = "binary";

// How to start the plugin process.
struct Entry {
  std::string Runtime;  // "node", "python" or "binary"
  // Raw "command": a text (relative path) or an object mapping platform keys
  // ("linux-amd64", "windows-x64", ...) to relative paths. nullopt when the
  // key is absent; a JSON null when it is present as null.
  std::optional<Json> Command;
  std::vector<std::string> Args;  // "args", omitted when empty
  std::string MinRuntime;         // "minRuntime", omitted when empty

  // The command for the platform (Go names: "linux"/"windows", "amd64"/"arm64").
  Result<std::string> CommandFor(std::string_view os, std::string_view arch) const;
  // The command for the running platform.
  Result<std::string> CommandFor() const;

  Json ToJson() const;
  static Result<Entry> FromJson(const Json& j);
};

struct Login {
  std::string Label;   // "label"
  int TimeoutSec = 0;  // "timeoutSec", omitted when zero

  Json ToJson() const;
  static Result<Login> FromJson(const Json& j);
};

struct Dependency {
  std::string ID;       // "id"
  std::string Version;  // "version", omitted when empty: a version range
  bool Optional = false;  // "optional", omitted when false

  Json ToJson() const;
  static Result<Dependency> FromJson(const Json& j);
  bool operator==(const Dependency&) const = default;
};

struct Limits {
  int MaxConcurrent = 0;  // "maxConcurrent", omitted when zero
  int MemoryMB = 0;       // "memoryMB", omitted when zero

  Json ToJson() const;
  static Result<Limits> FromJson(const Json& j);
};

struct Bundles {
  std::string Prompts;  // "prompts", omitted when empty: relative folder
  std::string Skills;   // "skills", omitted when empty: relative folder

  Json ToJson() const;
  static Result<Bundles> FromJson(const Json& j);
};

struct ManifestBrain {
  std::vector<std::string> Bootstrap;  // "bootstrap", omitted when empty: "GET /v1/..."

  Json ToJson() const;
  static Result<ManifestBrain> FromJson(const Json& j);
};

// A studio panel bound to one of the manifest's methods.
struct Panel {
  std::string ID;
  std::string Title;
  std::string Method;

  Json ToJson() const;
  static Result<Panel> FromJson(const Json& j);
  bool operator==(const Panel&) const = default;
};

struct Output {
  std::vector<std::string> Mime;  // "mime", omitted when empty
  bool Multiple = false;          // "multiple", omitted when false

  Json ToJson() const;
  static Result<Output> FromJson(const Json& j);
  bool operator==(const Output&) const = default;
};

// A cloud brain pre-step of a capability.
struct BrainSpec {
  std::string Method;     // GET or POST
  std::string Path;       // under "/v1/"
  Json Map;               // "map", omitted when empty
  bool Optional = false;  // "optional", omitted when false

  Json ToJson() const;
  static Result<BrainSpec> FromJson(const Json& j);
};

// Another plugin's capability offered under this plugin's name.
struct Alias {
  std::string Plugin;
  std::string Capability;

  Json ToJson() const;
  static Result<Alias> FromJson(const Json& j);
};

struct Retry {
  int Max = 0;  // extra attempts after a transient failure

  Json ToJson() const;
  static Result<Retry> FromJson(const Json& j);
};

struct UIHint {
  int Order = 0;         // omitted when zero
  std::string Icon;      // omitted when empty
  bool Primary = false;  // omitted when false
  std::string Group;     // omitted when empty

  Json ToJson() const;
  static Result<UIHint> FromJson(const Json& j);
  bool operator==(const UIHint&) const = default;
};

struct CLIHint {
  std::string Name;        // omitted when empty
  std::string Positional;  // omitted when empty

  Json ToJson() const;
  static Result<CLIHint> FromJson(const Json& j);
  bool operator==(const CLIHint&) const = default;
};

struct MCPHint {
  std::string Name;             // omitted when empty
  std::optional<bool> Expose;   // omitted when absent; false hides from MCP

  Json ToJson() const;
  static Result<MCPHint> FromJson(const Json& j);
};

struct Capability {
  std::string ID;
  std::string Type;
  std::string Title;
  std::string Description;                    // omitted when empty
  Json Params;                                // raw JSON Schema; omitted when empty
  std::optional<contract::Output> Output;     // omitted when absent
  std::optional<BrainSpec> Brain;             // omitted when absent
  std::optional<contract::Alias> Alias;       // omitted when absent
  int TimeoutSec = 0;                         // omitted when zero
  std::optional<contract::Retry> Retry;       // omitted when absent
  std::optional<UIHint> UI;                   // omitted when absent
  std::optional<CLIHint> CLI;                 // omitted when absent
  std::optional<MCPHint> MCP;                 // omitted when absent
  std::string Prompt;                         // omitted when empty

  // The capability rules; the first violated one is reported.
  Err Validate() const;
  // The MCP hint's name, else the ID with "." replaced by "_".
  std::string MCPName() const;
  // False only when the MCP hint sets expose to false.
  bool MCPExposed() const;
  // timeoutSec when ≥1, else 600.
  int EffectiveTimeoutSec() const;

  Json ToJson() const;
  static Result<Capability> FromJson(const Json& j);
};

struct Manifest {
  std::string Schema;
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Author;                              // omitted when empty
  std::string Description;                         // omitted when empty
  std::string Homepage;                            // omitted when empty
  std::string Icon;                                // omitted when empty
  std::vector<std::string> Types;
  contract::Entry Entry;
  std::map<std::string, std::string> Env;          // omitted when empty
  bool RequiresCloudBrain = false;                 // "requires_cloud_brain", always written
  bool RequiresLogin = false;                      // "requires_login", always written
  std::optional<contract::Login> Login;            // omitted when absent
  std::vector<Dependency> Dependencies;            // omitted when empty
  contract::Limits Limits;
  std::vector<std::string> Permissions;            // omitted when empty
  contract::Bundles Bundles;
  std::optional<ManifestBrain> Brain;              // omitted when absent
  std::vector<std::string> Methods;                // omitted when empty
  std::vector<Panel> Panels;                       // omitted when empty
  std::vector<Capability> Capabilities;

  // The manifest rules in order; the first violated one is reported.
  Err Validate() const;
  // limits.maxConcurrent when ≥1, else 1.
  int EffectiveMaxConcurrent() const;
  // True when `method` occurs in Methods (exact comparison).
  bool HasMethod(std::string_view method) const;

  Json ToJson() const;
  // Decoding only (no validation).
  static Result<Manifest> FromJson(const Json& j);
};

// Size check (≤ 512 KiB), JSON decoding ("manifest json: ..."), Validate.
Result<Manifest> ParseManifest(std::string_view data);

// Relative-path rule: non-empty, not absolute (after treating "\" as "/"),
// no drive letter, no ".." segment.
Err CheckRelPath(std::string_view path);
// Brain path rule: under "/v1/", not "/v1/admin[/...]", no "..", "?", "#", space.
Err ValidateBrainPath(std::string_view path);

}  // namespace kavo::contract
