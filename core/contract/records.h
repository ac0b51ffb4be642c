// Records shared across subsystems, with their JSON forms.
//
// Declares: status vocabularies (kJob*, kState*, kTile*, IsTerminal), FileOut,
// GenerateResult, BrainResult, GenerateParams, ProgressParams, ProgressSink,
// Job, JobEvent, PluginSpec, LoginStatus, Quota, HealthResult, CoreInfo,
// DescribeParams, DescribeResult, PluginStatus, CapabilityInfo, Chip, Tile,
// PluginInfo, ProposalCap, ProposalDep, PromptInfo, SkillInfo, Proposal,
// RegistryPlugin, the HTTP bodies (SubmitRequest, SubmitResponse,
// CallRequest, CallResponse, InstallRequest, HealthResponse, ErrorEnvelope,
// OKResponse).
//
// ToJson writes members in their fixed order with the omit-when-empty rules;
// FromJson ignores unknown members and matches names without regard to case.
// Lists that are always written come out as [] when empty.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/err.h"
#include "core/base/json.h"
#include "core/base/time.h"
#include "core/contract/errors.h"
#include "core/contract/manifest.h"

namespace kavo::contract {

// JobStatus.
inline constexpr char kJobQueued[] = "queued";
inline constexpr char kJobRunning[] = "running";
inline constexpr char kJobDone[] = "done";
inline constexpr char kJobFailed[] = "failed";
inline constexpr char kJobCancelled[] = "cancelled";
// True for "done", "failed" and "cancelled".
bool IsTerminal(std::string_view status);

// JobEvent type of a progress update (terminal events carry the status).
inline constexpr char kEventProgress[] = "progress";

// PluginState: installed plugins on disk ...
inline constexpr char kStateInstalled[] = "INSTALLED";
inline constexpr char kStateBroken[] = "BROKEN";
inline constexpr char kStateConflict[] = "CONFLICT";
// ... switched off by the user ...
inline constexpr char kStateDisabled[] = "DISABLED";
// ... and plugin processes.
inline constexpr char kStateStarting[] = "STARTING";
inline constexpr char kStateReady[] = "READY";
inline constexpr char kStateDegraded[] = "DEGRADED";
inline constexpr char kStateFaulted[] = "FAULTED";
inline constexpr char kStateCrashed[] = "CRASHED";
inline constexpr char kStateStopped[] = "STOPPED";

// TileState.
inline constexpr char kTileReady[] = "ready";
inline constexpr char kTileDisabled[] = "disabled";
inline constexpr char kTileUnavailable[] = "unavailable";
inline constexpr char kTileNeedsLogin[] = "needs_login";
inline constexpr char kTilePluginDown[] = "plugin_down";

// One output file of a job.
struct FileOut {
  std::string Path;
  std::string Mime;                // omitted when empty
  int64_t Bytes = 0;               // omitted when zero
  double DurationSec = 0;          // omitted when zero
  int Width = 0;                   // omitted when zero
  int Height = 0;                  // omitted when zero
  std::optional<bool> HasAudio;    // omitted when unknown; false is written

  Json ToJson() const;
  static Result<FileOut> FromJson(const Json& j);
  bool operator==(const FileOut&) const = default;
};

struct GenerateResult {
  std::vector<FileOut> Files;  // always written ([] when empty)
  Json Meta;                   // object, omitted when empty

  Json ToJson() const;
  static Result<GenerateResult> FromJson(const Json& j);
};

struct BrainResult {
  std::string Endpoint;  // method and path called
  Json Response;         // raw JSON returned by the brain service

  Json ToJson() const;
  static Result<BrainResult> FromJson(const Json& j);
};

// Params of the plugin's generate request.
struct GenerateParams {
  std::string JobID;
  std::string Capability;  // the plugin's own capability id
  Json Input;              // object
  std::optional<BrainResult> Brain;  // written as null when absent
  std::string OutputDir;
  int64_t DeadlineMs = 0;  // time left in milliseconds

  Json ToJson() const;
  static Result<GenerateParams> FromJson(const Json& j);
};

// Params of the plugin's progress notification; also a job's progress.
struct ProgressParams {
  std::string JobID;
  std::string Stage;
  int Pct = 0;
  std::string Message;  // omitted when empty
  int64_t EtaSec = 0;   // omitted when zero
  std::string Preview;  // omitted when empty

  Json ToJson() const;
  static Result<ProgressParams> FromJson(const Json& j);
  bool operator==(const ProgressParams&) const = default;
};

// Receives every progress update of one job.
using ProgressSink = std::function<void(const ProgressParams&)>;

struct Job {
  std::string ID;                                // "id"
  std::string Capability;                        // "cap"
  std::string Plugin;                            // "plugin"
  Json Input;                                    // "input" (object)
  std::string Status;                            // "status"
  std::string Stage;                             // omitted when empty
  int Pct = 0;                                   // always written
  std::string Message;                           // omitted when empty
  std::string OutputDir;                         // omitted when empty
  std::optional<GenerateResult> Result;          // omitted when absent
  std::optional<contract::Error> Error;          // omitted when absent
  WallTime CreatedAt;                            // always written
  WallTime UpdatedAt;                            // always written

  Json ToJson() const;
  static kavo::Result<Job> FromJson(const Json& j);
};

struct JobEvent {
  std::string Type;  // "progress", or the terminal status
  contract::Job Job;
  std::optional<ProgressParams> Progress;  // omitted when absent

  Json ToJson() const;
  static Result<JobEvent> FromJson(const Json& j);
};

// What the plugin host needs to run one plugin (no JSON form).
struct PluginSpec {
  std::shared_ptr<const contract::Manifest> Manifest;
  std::string Dir;         // plugin directory
  std::string DataDir;     // the plugin's private data directory
  std::string OutputRoot;
  std::string LogDir;
  std::string CoreVersion;
};

struct LoginStatus {
  bool Required = false;
  bool LoggedIn = false;
  std::string Account;  // omitted when empty

  Json ToJson() const;
  static Result<LoginStatus> FromJson(const Json& j);
};

struct Quota {
  double Remaining = 0;  // always written
  std::string Unit;      // omitted when empty

  Json ToJson() const;
  static Result<Quota> FromJson(const Json& j);
};

// Result of the plugin's health request.
struct HealthResult {
  std::string Status;
  std::optional<LoginStatus> Login;      // omitted when absent
  std::optional<contract::Quota> Quota;  // omitted when absent
  int Busy = 0;                          // omitted when zero
  std::string Detail;                    // omitted when empty

  Json ToJson() const;
  static Result<HealthResult> FromJson(const Json& j);
};

struct CoreInfo {
  std::string Version;
  std::string Protocol;
  std::string OS;
  std::string Arch;

  Json ToJson() const;
  static Result<CoreInfo> FromJson(const Json& j);
};

// Params of the plugin's describe request.
struct DescribeParams {
  CoreInfo Core;
  std::string DataDir;

  Json ToJson() const;
  static Result<DescribeParams> FromJson(const Json& j);
};

struct DescribeResult {
  std::string Protocol;
  std::string ID;
  std::string Version;
  std::vector<std::string> Capabilities;  // always written
  bool Ready = false;
  std::string Reason;  // omitted when empty

  Json ToJson() const;
  static Result<DescribeResult> FromJson(const Json& j);
};

// State of a plugin process as the host reports it.
struct PluginStatus {
  std::string ID;
  std::string State;
  std::string Reason;                         // omitted when empty
  int PID = 0;                                // omitted when zero
  int Restarts = 0;
  int Busy = 0;                               // requests in flight
  std::optional<HealthResult> LastHealth;     // omitted when absent
  std::optional<DescribeResult> Describe;     // omitted when absent
  WallTime StartedAt;                         // omitted when zero

  Json ToJson() const;
  static Result<PluginStatus> FromJson(const Json& j);
};

// One capability in the catalogue.
struct CapabilityInfo {
  std::string ID;
  std::string Plugin;
  std::string PluginName;
  std::string Type;
  std::string Title;
  std::string Description;                 // omitted when empty
  Json Params;                             // omitted when empty
  std::optional<contract::Output> Output;  // omitted when absent
  bool HasBrain = false;
  std::string AliasOf;                     // omitted when empty
  std::string Target;                      // "targetPlugin", omitted when empty
  int TimeoutSec = 0;                      // always written (effective)
  UIHint UI;                               // always written
  CLIHint CLI;                             // always written
  std::string MCPName;
  bool MCPExpose = false;
  std::string State;                       // TileState
  std::string Reason;                      // omitted when empty
  std::string LoginLabel;                  // omitted when empty

  Json ToJson() const;
  static Result<CapabilityInfo> FromJson(const Json& j);
};

// A ready-made prompt suggestion.
struct Chip {
  std::string Label;
  std::string Prompt;
  std::string Cap;    // omitted when empty
  std::string Group;  // omitted when empty

  Json ToJson() const;
  static Result<Chip> FromJson(const Json& j);
  bool operator==(const Chip&) const = default;
};

// One capability as a tile of the web studio.
struct Tile {
  std::string Plugin;
  std::string PluginName;
  std::string Cap;
  std::string Type;
  std::string Title;
  std::string Desc;        // "description", omitted when empty
  std::string Icon;        // omitted when empty
  int Order = 0;           // always written
  std::string State;       // TileState
  std::string Reason;      // omitted when empty
  Json Schema;             // omitted when empty
  std::vector<Chip> Chips; // omitted when empty
  std::string AliasOf;     // omitted when empty
  std::string LoginLabel;  // omitted when empty

  Json ToJson() const;
  static Result<Tile> FromJson(const Json& j);
};

// One installed plugin in the catalogue.
struct PluginInfo {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Description;                 // omitted when empty
  std::string Author;                      // omitted when empty
  std::vector<std::string> Types;          // always written
  std::string Dir;
  bool Enabled = false;
  bool Dev = false;
  std::string State;                       // PluginState
  std::string Reason;                      // omitted when empty
  std::vector<std::string> Capabilities;   // always written
  std::vector<Dependency> Dependencies;    // omitted when empty
  std::vector<std::string> Permissions;    // omitted when empty
  bool RequiresLogin = false;
  bool RequiresBrain = false;              // "requiresCloudBrain"
  int Restarts = 0;
  int PID = 0;                             // omitted when zero
  std::vector<std::string> Methods;        // omitted when empty
  std::vector<Panel> Panels;               // omitted when empty

  Json ToJson() const;
  static Result<PluginInfo> FromJson(const Json& j);
};

inline constexpr char kSurfaceUI[] = "ui";
inline constexpr char kSurfaceMCP[] = "mcp";
inline constexpr char kSurfaceCLI[] = "cli";

struct ProposalCap {
  std::string ID;
  std::string Title;
  std::vector<std::string> Surfaces;  // "ui", "mcp", "cli"; always written

  Json ToJson() const;
  static Result<ProposalCap> FromJson(const Json& j);
  bool operator==(const ProposalCap&) const = default;
};

inline constexpr char kDepPresent[] = "present";
inline constexpr char kDepMissing[] = "missing";
inline constexpr char kDepInstall[] = "install";

struct ProposalDep {
  std::string ID;
  std::string Action;  // "present", "missing" or "install"

  Json ToJson() const;
  static Result<ProposalDep> FromJson(const Json& j);
  bool operator==(const ProposalDep&) const = default;
};

struct PromptInfo {
  std::string Plugin;
  std::string File;    // path inside the plugin's prompt bundle
  std::string Title;
  std::string UsedBy;  // omitted when empty

  Json ToJson() const;
  static Result<PromptInfo> FromJson(const Json& j);
  bool operator==(const PromptInfo&) const = default;
};

struct SkillInfo {
  std::string Plugin;
  std::string Name;
  std::string Description;
  std::string File;

  Json ToJson() const;
  static Result<SkillInfo> FromJson(const Json& j);
  bool operator==(const SkillInfo&) const = default;
};

// What a plugin package brings. The lists are always written ([] when empty)
// except Permissions, omitted when empty.
struct Proposal {
  std::string Plugin;
  std::string Version;
  std::vector<ProposalCap> Capabilities;
  std::vector<PromptInfo> Prompts;
  std::vector<SkillInfo> Skills;
  std::vector<ProposalDep> Dependencies;
  std::vector<std::string> Needs;
  std::vector<std::string> Permissions;  // omitted when empty

  Json ToJson() const;
  static Result<Proposal> FromJson(const Json& j);
};

// One entry of the remote plugin catalogue.
struct RegistryPlugin {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Author;       // omitted when empty
  std::string Icon;         // omitted when empty
  std::string Description;  // omitted when empty
  bool Official = false;    // omitted when false

  Json ToJson() const;
  static Result<RegistryPlugin> FromJson(const Json& j);
  bool operator==(const RegistryPlugin&) const = default;
};

// HTTP bodies.

struct SubmitRequest {
  std::string Cap;
  Json Input;  // object

  Json ToJson() const;
  static Result<SubmitRequest> FromJson(const Json& j);
};

struct SubmitResponse {
  std::string JobID;
  std::optional<contract::Job> Job;  // omitted when absent

  Json ToJson() const;
  static Result<SubmitResponse> FromJson(const Json& j);
};

struct CallRequest {
  std::string Method;
  Json Params;  // raw JSON, omitted when empty

  Json ToJson() const;
  static Result<CallRequest> FromJson(const Json& j);
};

struct CallResponse {
  Json Result;  // raw JSON, always written (null when none)

  Json ToJson() const;
  static kavo::Result<CallResponse> FromJson(const Json& j);
};

struct InstallRequest {
  std::string Path;

  Json ToJson() const;
  static Result<InstallRequest> FromJson(const Json& j);
};

struct HealthResponse {
  bool OK = false;
  std::string Version;
  std::string UpdatedAt;  // omitted when empty
  int PID = 0;

  Json ToJson() const;
  static Result<HealthResponse> FromJson(const Json& j);
};

// The body of every failed HTTP response: {"error": {...}}.
struct ErrorEnvelope {
  contract::Error Error;

  Json ToJson() const;
  static Result<ErrorEnvelope> FromJson(const Json& j);
};

struct OKResponse {
  bool OK = true;

  Json ToJson() const;
  static Result<OKResponse> FromJson(const Json& j);
};

}  // namespace kavo::contract
