/*
 * Converts the contract's record types to and from JSON, so that jobs, plugin state, catalogue
 * entries and HTTP bodies share one set of keys. Each record has a ToJson that builds an object
 * key by key and a FromJson that rejects anything but an object, then fills a fresh local record
 * and returns it by value. Records nest by calling each other's ToJson, directly or through
 * RecordArray, and are read back through ReadRecord and ReadRecordList. The key strings are the
 * only link between the two directions, so a key has to change in both methods of a record at
 * once. No state is shared between calls.
 */
#include "core/contract/records.h"

#include "core/contract/json_util.h"

namespace kavo::contract {

using detail::FormatTime;
using detail::NotObject;
using detail::ReadOptBool;
using detail::ReadRaw;
using detail::ReadRecord;
using detail::ReadRecordList;
using detail::ReadTime;
using detail::RecordArray;

// Compares against exactly three statuses. Any other text, including an unknown or misspelt
// status, counts as not terminal, so a new final status has to be added here or callers will treat
// such jobs as still running.
bool IsTerminal(std::string_view status) {
  return status == kJobDone || status == kJobFailed || status == kJobCancelled;
}

// ---- FileOut, GenerateResult, BrainResult, GenerateParams, ProgressParams

Json FileOut::ToJson() const {
  // Starting from an explicit object keeps the result an object even when optional keys are left
  // out, which matters because FromJson refuses every other JSON kind. The path is assigned
  // directly and so is present even when it is empty.
  Json j = Json::object();
  j["path"] = Path;
  PutOmitEmpty(j, "mime", Mime);
  PutOmitEmpty(j, "bytes", Bytes);
  // Zero means there is no duration to report, so the key is left out: 0 writes nothing, while 2.5
  // writes "durationSec". Doubles pass through detail::Number here and in Quota, whereas integers
  // are assigned as they are.
  if (DurationSec != 0) j["durationSec"] = detail::Number(DurationSec);
  // The cast gives PutOmitEmpty a 64-bit integer whatever the declared type of Width. The same
  // pattern is used for Height, Busy and PID.
  PutOmitEmpty(j, "width", static_cast<int64_t>(Width));
  PutOmitEmpty(j, "height", static_cast<int64_t>(Height));
  // Tests whether a value is set, not whether it is true. A file known to have no audio writes
  // false, while an unset value writes no key, so the reader can tell "no audio" from "not known".
  if (HasAudio) j["hasAudio"] = *HasAudio;
  return j;
}

// The object check comes first because every later line looks up a member by key. The record name
// passed to NotObject identifies which record was being read, which helps when the bad value is
// nested inside a larger one.
Result<FileOut> FileOut::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "FileOut");
  FileOut f;
  KAVO_READ(ReadString(j, "path", &f.Path));
  KAVO_READ(ReadString(j, "mime", &f.Mime));
  KAVO_READ(ReadInt(j, "bytes", &f.Bytes));
  KAVO_READ(ReadDouble(j, "durationSec", &f.DurationSec));
  KAVO_READ(ReadInt(j, "width", &f.Width));
  KAVO_READ(ReadInt(j, "height", &f.Height));
  KAVO_READ(ReadOptBool(j, "hasAudio", &f.HasAudio));
  return f;
}

Json GenerateResult::ToJson() const {
  Json j = Json::object();
  // Written even when Files is empty, so consumers can rely on the key. Optional lists elsewhere,
  // such as Tile's chips, are skipped when empty.
  j["files"] = RecordArray(Files);
  PutOmitEmptyJson(j, "meta", Meta);
  return j;
}

Result<GenerateResult> GenerateResult::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "GenerateResult");
  GenerateResult r;
  KAVO_READ(ReadRecordList(j, "files", &r.Files));
  // A missing "meta" and an explicit null are treated alike: both skip the block and leave Meta at
  // its default. The null test must come before the object test, since null is not an object and
  // would otherwise be rejected as the wrong type.
  if (const Json* m = FindMember(j, "meta"); m != nullptr && !m->is_null()) {
    // Meta has to be an object when present. For example, {"meta": {"a": 1}} is stored as it
    // stands, while {"meta": [1]} returns a WrongType error that names the key and the expected
    // kind.
    if (!m->is_object()) return detail::WrongType("meta", *m, "object");
    r.Meta = *m;
  }
  return r;
}

Json BrainResult::ToJson() const {
  Json j = Json::object();
  j["endpoint"] = Endpoint;
  // The response is embedded as a JSON value, not as text, and no shape is imposed on it here.
  j["response"] = Response;
  return j;
}

Result<BrainResult> BrainResult::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "BrainResult");
  BrainResult b;
  KAVO_READ(ReadString(j, "endpoint", &b.Endpoint));
  // ReadRaw is called without KAVO_READ, unlike the typed readers, because a raw field accepts
  // whatever JSON is there and yields no error to pass on. The other raw fields, such as "input"
  // and "params", follow the same pattern.
  ReadRaw(j, "response", &b.Response);
  return b;
}

Json GenerateParams::ToJson() const {
  Json j = Json::object();
  j["jobId"] = JobID;
  j["capability"] = Capability;
  j["input"] = Input;
  // The key is always present: without a Brain it holds a default-constructed Json instead of
  // being dropped. This differs from the optional records in Job and HealthResult, whose keys are
  // left out when unset.
  j["brain"] = Brain ? Brain->ToJson() : Json();
  j["outputDir"] = OutputDir;
  j["deadlineMs"] = DeadlineMs;
  return j;
}

Result<GenerateParams> GenerateParams::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "GenerateParams");
  GenerateParams p;
  KAVO_READ(ReadString(j, "jobId", &p.JobID));
  // The full key "capability" is used here, while Job stores its Capability member under "cap".
  // The two keys are not interchangeable.
  KAVO_READ(ReadString(j, "capability", &p.Capability));
  ReadRaw(j, "input", &p.Input);
  KAVO_READ(ReadRecord(j, "brain", &p.Brain));
  KAVO_READ(ReadString(j, "outputDir", &p.OutputDir));
  KAVO_READ(ReadInt(j, "deadlineMs", &p.DeadlineMs));
  return p;
}

Json ProgressParams::ToJson() const {
  Json j = Json::object();
  j["jobId"] = JobID;
  j["stage"] = Stage;
  // Assigned directly so that 0 still appears. A job that has just started therefore reports
  // "pct": 0 and not a missing key, while the message, ETA and preview go through PutOmitEmpty.
  j["pct"] = Pct;
  PutOmitEmpty(j, "message", Message);
  PutOmitEmpty(j, "etaSec", EtaSec);
  PutOmitEmpty(j, "preview", Preview);
  return j;
}

Result<ProgressParams> ProgressParams::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "ProgressParams");
  ProgressParams p;
  KAVO_READ(ReadString(j, "jobId", &p.JobID));
  KAVO_READ(ReadString(j, "stage", &p.Stage));
  KAVO_READ(ReadInt(j, "pct", &p.Pct));
  KAVO_READ(ReadString(j, "message", &p.Message));
  KAVO_READ(ReadInt(j, "etaSec", &p.EtaSec));
  KAVO_READ(ReadString(j, "preview", &p.Preview));
  return p;
}

// ---- Job, JobEvent

Json Job::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  // The key is shorter than the member name; FromJson reads the same "cap", as SubmitRequest does
  // for its own Cap.
  j["cap"] = Capability;
  j["plugin"] = Plugin;
  j["input"] = Input;
  j["status"] = Status;
  PutOmitEmpty(j, "stage", Stage);
  j["pct"] = Pct;
  PutOmitEmpty(j, "message", Message);
  PutOmitEmpty(j, "outputDir", OutputDir);
  // Result and Error are tested separately, so a job can carry neither, either or both keys.
  // Nothing here ties them to Status, so readers should check the status instead of inferring it
  // from which key is present.
  if (Result) j["result"] = Result->ToJson();
  if (Error) j["error"] = Error->ToJson();
  // Both timestamps are written unconditionally, without the IsZero check that PluginStatus
  // applies to StartedAt.
  j["createdAt"] = FormatTime(CreatedAt);
  j["updatedAt"] = FormatTime(UpdatedAt);
  return j;
}

// Job has a field called Result, which hides the result template inside the class, so the return
// type is spelled with its namespace. CallResponse does the same for the same reason.
kavo::Result<Job> Job::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "Job");
  Job out;
  KAVO_READ(ReadString(j, "id", &out.ID));
  KAVO_READ(ReadString(j, "cap", &out.Capability));
  KAVO_READ(ReadString(j, "plugin", &out.Plugin));
  ReadRaw(j, "input", &out.Input);
  KAVO_READ(ReadString(j, "status", &out.Status));
  KAVO_READ(ReadString(j, "stage", &out.Stage));
  KAVO_READ(ReadInt(j, "pct", &out.Pct));
  KAVO_READ(ReadString(j, "message", &out.Message));
  KAVO_READ(ReadString(j, "outputDir", &out.OutputDir));
  KAVO_READ(ReadRecord(j, "result", &out.Result));
  KAVO_READ(ReadRecord(j, "error", &out.Error));
  KAVO_READ(ReadTime(j, "createdAt", &out.CreatedAt));
  KAVO_READ(ReadTime(j, "updatedAt", &out.UpdatedAt));
  return out;
}

Json JobEvent::ToJson() const {
  Json j = Json::object();
  j["type"] = Type;
  // Job here is the member held by value, not the type, so every event carries a complete job
  // record. Progress is added only when set.
  j["job"] = Job.ToJson();
  if (Progress) j["progress"] = Progress->ToJson();
  return j;
}

Result<JobEvent> JobEvent::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "JobEvent");
  JobEvent ev;
  KAVO_READ(ReadString(j, "type", &ev.Type));
  // ReadRecord serves both the plain Job member and the optional Progress member; the type of the
  // destination is what differs between the two calls.
  KAVO_READ(ReadRecord(j, "job", &ev.Job));
  KAVO_READ(ReadRecord(j, "progress", &ev.Progress));
  return ev;
}

// ---- Plugin process records

Json LoginStatus::ToJson() const {
  Json j = Json::object();
  // Both flags are written even when false, so a reader sees an explicit "required": false and
  // need not guess from a missing key.
  j["required"] = Required;
  j["loggedIn"] = LoggedIn;
  PutOmitEmpty(j, "account", Account);
  return j;
}

Result<LoginStatus> LoginStatus::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "LoginStatus");
  LoginStatus s;
  KAVO_READ(ReadBool(j, "required", &s.Required));
  KAVO_READ(ReadBool(j, "loggedIn", &s.LoggedIn));
  KAVO_READ(ReadString(j, "account", &s.Account));
  return s;
}

Json Quota::ToJson() const {
  Json j = Json::object();
  // Zero is written, unlike a zero DurationSec in FileOut, because a quota with 0 remaining is
  // real information. An unknown quota is expressed one level up, where HealthResult leaves out
  // the whole "quota" record.
  j["remaining"] = detail::Number(Remaining);
  PutOmitEmpty(j, "unit", Unit);
  return j;
}

Result<Quota> Quota::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "Quota");
  Quota q;
  KAVO_READ(ReadDouble(j, "remaining", &q.Remaining));
  KAVO_READ(ReadString(j, "unit", &q.Unit));
  return q;
}

Json HealthResult::ToJson() const {
  Json j = Json::object();
  j["status"] = Status;
  if (Login) j["login"] = Login->ToJson();
  // Within this method Quota names the optional member and not the record type. Login and Quota
  // are independent, so a health report may hold only one of them.
  if (Quota) j["quota"] = Quota->ToJson();
  // Busy goes through PutOmitEmpty here, while PluginStatus assigns its own Busy directly and so
  // always shows it. Consumers of the two records should not expect the same presence rule.
  PutOmitEmpty(j, "busy", static_cast<int64_t>(Busy));
  PutOmitEmpty(j, "detail", Detail);
  return j;
}

Result<HealthResult> HealthResult::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "HealthResult");
  HealthResult h;
  KAVO_READ(ReadString(j, "status", &h.Status));
  KAVO_READ(ReadRecord(j, "login", &h.Login));
  KAVO_READ(ReadRecord(j, "quota", &h.Quota));
  KAVO_READ(ReadInt(j, "busy", &h.Busy));
  KAVO_READ(ReadString(j, "detail", &h.Detail));
  return h;
}

Json CoreInfo::ToJson() const {
  Json j = Json::object();
  j["version"] = Version;
  j["protocol"] = Protocol;
  j["os"] = OS;
  j["arch"] = Arch;
  return j;
}

Result<CoreInfo> CoreInfo::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "CoreInfo");
  CoreInfo c;
  KAVO_READ(ReadString(j, "version", &c.Version));
  KAVO_READ(ReadString(j, "protocol", &c.Protocol));
  KAVO_READ(ReadString(j, "os", &c.OS));
  KAVO_READ(ReadString(j, "arch", &c.Arch));
  return c;
}

Json DescribeParams::ToJson() const {
  Json j = Json::object();
  // Core is held by value, so the nested object is always written, even if all of its fields are
  // empty.
  j["core"] = Core.ToJson();
  j["dataDir"] = DataDir;
  return j;
}

Result<DescribeParams> DescribeParams::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "DescribeParams");
  DescribeParams p;
  KAVO_READ(ReadRecord(j, "core", &p.Core));
  KAVO_READ(ReadString(j, "dataDir", &p.DataDir));
  return p;
}

Json DescribeResult::ToJson() const {
  Json j = Json::object();
  j["protocol"] = Protocol;
  j["id"] = ID;
  j["version"] = Version;
  j["capabilities"] = StringArray(Capabilities);
  // Ready is always explicit, with Reason as an optional companion text. Nothing here enforces
  // that a reason accompanies "ready": false.
  j["ready"] = Ready;
  PutOmitEmpty(j, "reason", Reason);
  return j;
}

Result<DescribeResult> DescribeResult::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "DescribeResult");
  DescribeResult d;
  KAVO_READ(ReadString(j, "protocol", &d.Protocol));
  KAVO_READ(ReadString(j, "id", &d.ID));
  KAVO_READ(ReadString(j, "version", &d.Version));
  KAVO_READ(ReadStringList(j, "capabilities", &d.Capabilities));
  KAVO_READ(ReadBool(j, "ready", &d.Ready));
  KAVO_READ(ReadString(j, "reason", &d.Reason));
  return d;
}

Json PluginStatus::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["state"] = State;
  PutOmitEmpty(j, "reason", Reason);
  PutOmitEmpty(j, "pid", static_cast<int64_t>(PID));
  // Restarts and busy are always present, so 0 can be read as a real count, whereas the pid above
  // goes through PutOmitEmpty.
  j["restarts"] = Restarts;
  j["busy"] = Busy;
  // The last health report and the describe result are embedded only once they are set, so a
  // status without them is still complete and valid to read.
  if (LastHealth) j["lastHealth"] = LastHealth->ToJson();
  if (Describe) j["describe"] = Describe->ToJson();
  // A zero time stands for "no start time", so it is left out and never formatted as a misleading
  // date. Code that reads the status must accept a missing "startedAt".
  if (!StartedAt.IsZero()) j["startedAt"] = FormatTime(StartedAt);
  return j;
}

Result<PluginStatus> PluginStatus::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "PluginStatus");
  PluginStatus s;
  KAVO_READ(ReadString(j, "id", &s.ID));
  KAVO_READ(ReadString(j, "state", &s.State));
  KAVO_READ(ReadString(j, "reason", &s.Reason));
  KAVO_READ(ReadInt(j, "pid", &s.PID));
  KAVO_READ(ReadInt(j, "restarts", &s.Restarts));
  KAVO_READ(ReadInt(j, "busy", &s.Busy));
  KAVO_READ(ReadRecord(j, "lastHealth", &s.LastHealth));
  KAVO_READ(ReadRecord(j, "describe", &s.Describe));
  KAVO_READ(ReadTime(j, "startedAt", &s.StartedAt));
  return s;
}

// ---- Catalogue records

Json CapabilityInfo::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["plugin"] = Plugin;
  j["pluginName"] = PluginName;
  j["type"] = Type;
  j["title"] = Title;
  PutOmitEmpty(j, "description", Description);
  PutOmitEmptyJson(j, "params", Params);
  // Output is optional and skipped when unset, while UI and CLI below are plain members whose
  // objects are written every time.
  if (Output) j["output"] = Output->ToJson();
  j["hasBrain"] = HasBrain;
  PutOmitEmpty(j, "aliasOf", AliasOf);
  // The member is Target but the key is "targetPlugin"; FromJson uses the same pair.
  PutOmitEmpty(j, "targetPlugin", Target);
  j["timeoutSec"] = TimeoutSec;
  j["ui"] = UI.ToJson();
  j["cli"] = CLI.ToJson();
  j["mcpName"] = MCPName;
  j["mcpExpose"] = MCPExpose;
  j["state"] = State;
  PutOmitEmpty(j, "reason", Reason);
  PutOmitEmpty(j, "loginLabel", LoginLabel);
  return j;
}

Result<CapabilityInfo> CapabilityInfo::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "CapabilityInfo");
  CapabilityInfo c;
  KAVO_READ(ReadString(j, "id", &c.ID));
  KAVO_READ(ReadString(j, "plugin", &c.Plugin));
  KAVO_READ(ReadString(j, "pluginName", &c.PluginName));
  KAVO_READ(ReadString(j, "type", &c.Type));
  KAVO_READ(ReadString(j, "title", &c.Title));
  KAVO_READ(ReadString(j, "description", &c.Description));
  // Params is taken as raw JSON, so its structure is not checked at this point and any code that
  // uses it has to inspect the kind itself.
  ReadRaw(j, "params", &c.Params);
  KAVO_READ(ReadRecord(j, "output", &c.Output));
  KAVO_READ(ReadBool(j, "hasBrain", &c.HasBrain));
  KAVO_READ(ReadString(j, "aliasOf", &c.AliasOf));
  KAVO_READ(ReadString(j, "targetPlugin", &c.Target));
  KAVO_READ(ReadInt(j, "timeoutSec", &c.TimeoutSec));
  KAVO_READ(ReadRecord(j, "ui", &c.UI));
  KAVO_READ(ReadRecord(j, "cli", &c.CLI));
  KAVO_READ(ReadString(j, "mcpName", &c.MCPName));
  KAVO_READ(ReadBool(j, "mcpExpose", &c.MCPExpose));
  KAVO_READ(ReadString(j, "state", &c.State));
  KAVO_READ(ReadString(j, "reason", &c.Reason));
  KAVO_READ(ReadString(j, "loginLabel", &c.LoginLabel));
  return c;
}

Json Chip::ToJson() const {
  Json j = Json::object();
  j["label"] = Label;
  j["prompt"] = Prompt;
  PutOmitEmpty(j, "cap", Cap);
  PutOmitEmpty(j, "group", Group);
  return j;
}

Result<Chip> Chip::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "Chip");
  Chip c;
  KAVO_READ(ReadString(j, "label", &c.Label));
  KAVO_READ(ReadString(j, "prompt", &c.Prompt));
  KAVO_READ(ReadString(j, "cap", &c.Cap));
  KAVO_READ(ReadString(j, "group", &c.Group));
  return c;
}

Json Tile::ToJson() const {
  Json j = Json::object();
  j["plugin"] = Plugin;
  j["pluginName"] = PluginName;
  j["cap"] = Cap;
  j["type"] = Type;
  j["title"] = Title;
  // Tile's Desc uses the key "description", the same key CapabilityInfo uses for its Description
  // member.
  PutOmitEmpty(j, "description", Desc);
  PutOmitEmpty(j, "icon", Icon);
  // Order is written even when it is 0, so a tile placed at 0 keeps an explicit position.
  j["order"] = Order;
  j["state"] = State;
  PutOmitEmpty(j, "reason", Reason);
  PutOmitEmptyJson(j, "schema", Schema);
  // An empty list writes no key at all, so after a round trip "no chips" and "chips never
  // supplied" cannot be told apart.
  if (!Chips.empty()) j["chips"] = RecordArray(Chips);
  PutOmitEmpty(j, "aliasOf", AliasOf);
  PutOmitEmpty(j, "loginLabel", LoginLabel);
  return j;
}

Result<Tile> Tile::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "Tile");
  Tile t;
  KAVO_READ(ReadString(j, "plugin", &t.Plugin));
  KAVO_READ(ReadString(j, "pluginName", &t.PluginName));
  KAVO_READ(ReadString(j, "cap", &t.Cap));
  KAVO_READ(ReadString(j, "type", &t.Type));
  KAVO_READ(ReadString(j, "title", &t.Title));
  KAVO_READ(ReadString(j, "description", &t.Desc));
  KAVO_READ(ReadString(j, "icon", &t.Icon));
  KAVO_READ(ReadInt(j, "order", &t.Order));
  KAVO_READ(ReadString(j, "state", &t.State));
  KAVO_READ(ReadString(j, "reason", &t.Reason));
  ReadRaw(j, "schema", &t.Schema);
  KAVO_READ(ReadRecordList(j, "chips", &t.Chips));
  KAVO_READ(ReadString(j, "aliasOf", &t.AliasOf));
  KAVO_READ(ReadString(j, "loginLabel", &t.LoginLabel));
  return t;
}

Json PluginInfo::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["name"] = Name;
  j["version"] = Version;
  PutOmitEmpty(j, "description", Description);
  PutOmitEmpty(j, "author", Author);
  // Types and capabilities are written even when empty, while dependencies, permissions, methods
  // and panels appear only when they have entries. Moving a list from one group to the other
  // changes what clients receive for a plugin that has none.
  j["types"] = StringArray(Types);
  j["dir"] = Dir;
  j["enabled"] = Enabled;
  j["dev"] = Dev;
  j["state"] = State;
  PutOmitEmpty(j, "reason", Reason);
  j["capabilities"] = StringArray(Capabilities);
  if (!Dependencies.empty()) j["dependencies"] = RecordArray(Dependencies);
  if (!Permissions.empty()) j["permissions"] = StringArray(Permissions);
  j["requiresLogin"] = RequiresLogin;
  // The member RequiresBrain maps to the longer key "requiresCloudBrain". Renaming the member is
  // harmless to the format, but renaming the key has to be done in FromJson too.
  j["requiresCloudBrain"] = RequiresBrain;
  j["restarts"] = Restarts;
  PutOmitEmpty(j, "pid", static_cast<int64_t>(PID));
  if (!Methods.empty()) j["methods"] = StringArray(Methods);
  if (!Panels.empty()) j["panels"] = RecordArray(Panels);
  return j;
}

Result<PluginInfo> PluginInfo::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "PluginInfo");
  PluginInfo p;
  KAVO_READ(ReadString(j, "id", &p.ID));
  KAVO_READ(ReadString(j, "name", &p.Name));
  KAVO_READ(ReadString(j, "version", &p.Version));
  KAVO_READ(ReadString(j, "description", &p.Description));
  KAVO_READ(ReadString(j, "author", &p.Author));
  KAVO_READ(ReadStringList(j, "types", &p.Types));
  KAVO_READ(ReadString(j, "dir", &p.Dir));
  KAVO_READ(ReadBool(j, "enabled", &p.Enabled));
  KAVO_READ(ReadBool(j, "dev", &p.Dev));
  KAVO_READ(ReadString(j, "state", &p.State));
  KAVO_READ(ReadString(j, "reason", &p.Reason));
  KAVO_READ(ReadStringList(j, "capabilities", &p.Capabilities));
  // Lists of records use ReadRecordList and lists of plain strings use ReadStringList, mirroring
  // RecordArray and StringArray in ToJson. A list whose element type changes needs both of its
  // calls changed.
  KAVO_READ(ReadRecordList(j, "dependencies", &p.Dependencies));
  KAVO_READ(ReadStringList(j, "permissions", &p.Permissions));
  KAVO_READ(ReadBool(j, "requiresLogin", &p.RequiresLogin));
  KAVO_READ(ReadBool(j, "requiresCloudBrain", &p.RequiresBrain));
  KAVO_READ(ReadInt(j, "restarts", &p.Restarts));
  KAVO_READ(ReadInt(j, "pid", &p.PID));
  KAVO_READ(ReadStringList(j, "methods", &p.Methods));
  KAVO_READ(ReadRecordList(j, "panels", &p.Panels));
  return p;
}

// ---- Proposal and bundle entries

Json ProposalCap::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["title"] = Title;
  j["surfaces"] = StringArray(Surfaces);
  return j;
}

Result<ProposalCap> ProposalCap::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "ProposalCap");
  ProposalCap c;
  KAVO_READ(ReadString(j, "id", &c.ID));
  KAVO_READ(ReadString(j, "title", &c.Title));
  KAVO_READ(ReadStringList(j, "surfaces", &c.Surfaces));
  return c;
}

Json ProposalDep::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["action"] = Action;
  return j;
}

Result<ProposalDep> ProposalDep::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "ProposalDep");
  ProposalDep d;
  KAVO_READ(ReadString(j, "id", &d.ID));
  KAVO_READ(ReadString(j, "action", &d.Action));
  return d;
}

Json PromptInfo::ToJson() const {
  Json j = Json::object();
  j["plugin"] = Plugin;
  j["file"] = File;
  j["title"] = Title;
  PutOmitEmpty(j, "usedBy", UsedBy);
  return j;
}

Result<PromptInfo> PromptInfo::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "PromptInfo");
  PromptInfo p;
  KAVO_READ(ReadString(j, "plugin", &p.Plugin));
  KAVO_READ(ReadString(j, "file", &p.File));
  KAVO_READ(ReadString(j, "title", &p.Title));
  KAVO_READ(ReadString(j, "usedBy", &p.UsedBy));
  return p;
}

Json SkillInfo::ToJson() const {
  Json j = Json::object();
  j["plugin"] = Plugin;
  j["name"] = Name;
  // The description is always written for a skill, whereas plugins, capabilities and registry
  // entries pass theirs through PutOmitEmpty.
  j["description"] = Description;
  j["file"] = File;
  return j;
}

Result<SkillInfo> SkillInfo::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "SkillInfo");
  SkillInfo s;
  KAVO_READ(ReadString(j, "plugin", &s.Plugin));
  KAVO_READ(ReadString(j, "name", &s.Name));
  KAVO_READ(ReadString(j, "description", &s.Description));
  KAVO_READ(ReadString(j, "file", &s.File));
  return s;
}

Json Proposal::ToJson() const {
  Json j = Json::object();
  j["plugin"] = Plugin;
  j["version"] = Version;
  // These lists are written even when empty, so a consumer finds capabilities, prompts, skills,
  // dependencies and needs in every proposal. Permissions is the exception and appears only when
  // something is listed.
  j["capabilities"] = RecordArray(Capabilities);
  j["prompts"] = RecordArray(Prompts);
  j["skills"] = RecordArray(Skills);
  j["dependencies"] = RecordArray(Dependencies);
  j["needs"] = StringArray(Needs);
  if (!Permissions.empty()) j["permissions"] = StringArray(Permissions);
  return j;
}

Result<Proposal> Proposal::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "Proposal");
  Proposal p;
  KAVO_READ(ReadString(j, "plugin", &p.Plugin));
  KAVO_READ(ReadString(j, "version", &p.Version));
  KAVO_READ(ReadRecordList(j, "capabilities", &p.Capabilities));
  KAVO_READ(ReadRecordList(j, "prompts", &p.Prompts));
  KAVO_READ(ReadRecordList(j, "skills", &p.Skills));
  KAVO_READ(ReadRecordList(j, "dependencies", &p.Dependencies));
  KAVO_READ(ReadStringList(j, "needs", &p.Needs));
  KAVO_READ(ReadStringList(j, "permissions", &p.Permissions));
  return p;
}

Json RegistryPlugin::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["name"] = Name;
  j["version"] = Version;
  PutOmitEmpty(j, "author", Author);
  PutOmitEmpty(j, "icon", Icon);
  PutOmitEmpty(j, "description", Description);
  // Official is a flag, yet it goes through PutOmitEmpty, unlike Enabled and Dev in PluginInfo,
  // which are assigned directly. A reader should therefore not depend on this key being present.
  PutOmitEmpty(j, "official", Official);
  return j;
}

Result<RegistryPlugin> RegistryPlugin::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "RegistryPlugin");
  RegistryPlugin p;
  KAVO_READ(ReadString(j, "id", &p.ID));
  KAVO_READ(ReadString(j, "name", &p.Name));
  KAVO_READ(ReadString(j, "version", &p.Version));
  KAVO_READ(ReadString(j, "author", &p.Author));
  KAVO_READ(ReadString(j, "icon", &p.Icon));
  KAVO_READ(ReadString(j, "description", &p.Description));
  KAVO_READ(ReadBool(j, "official", &p.Official));
  return p;
}

// ---- HTTP bodies

Json SubmitRequest::ToJson() const {
  Json j = Json::object();
  j["cap"] = Cap;
  j["input"] = Input;
  return j;
}

Result<SubmitRequest> SubmitRequest::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "SubmitRequest");
  SubmitRequest r;
  KAVO_READ(ReadString(j, "cap", &r.Cap));
  // Same rule as "meta" in GenerateResult: absent or null input keeps the default, an object is
  // copied, and anything else fails. So {"cap": "x"} and {"cap": "x", "input": null} read alike,
  // while "input": "text" returns WrongType. Job and GenerateParams read their "input" with
  // ReadRaw, so this is the place where the shape is enforced.
  if (const Json* m = FindMember(j, "input"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return detail::WrongType("input", *m, "object");
    r.Input = *m;
  }
  return r;
}

Json SubmitResponse::ToJson() const {
  Json j = Json::object();
  j["jobId"] = JobID;
  // The id is always sent and the full job only when it is set, so a client must be able to carry
  // on with "jobId" alone.
  if (Job) j["job"] = Job->ToJson();
  return j;
}

Result<SubmitResponse> SubmitResponse::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "SubmitResponse");
  SubmitResponse r;
  KAVO_READ(ReadString(j, "jobId", &r.JobID));
  KAVO_READ(ReadRecord(j, "job", &r.Job));
  return r;
}

Json CallRequest::ToJson() const {
  Json j = Json::object();
  j["method"] = Method;
  PutOmitEmptyJson(j, "params", Params);
  return j;
}

Result<CallRequest> CallRequest::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "CallRequest");
  CallRequest r;
  KAVO_READ(ReadString(j, "method", &r.Method));
  // Raw, so a call may carry parameters of any JSON kind; contrast SubmitRequest, which insists on
  // an object for its input.
  ReadRaw(j, "params", &r.Params);
  return r;
}

Json CallResponse::ToJson() const {
  Json j = Json::object();
  // Written unconditionally, so the "result" key exists even for a method that returns nothing
  // useful. The name refers to the field, not the result template.
  j["result"] = Result;
  return j;
}

kavo::Result<CallResponse> CallResponse::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "CallResponse");
  CallResponse r;
  ReadRaw(j, "result", &r.Result);
  return r;
}

Json InstallRequest::ToJson() const {
  Json j = Json::object();
  j["path"] = Path;
  return j;
}

Result<InstallRequest> InstallRequest::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "InstallRequest");
  InstallRequest r;
  KAVO_READ(ReadString(j, "path", &r.Path));
  return r;
}

Json HealthResponse::ToJson() const {
  Json j = Json::object();
  j["ok"] = OK;
  j["version"] = Version;
  // UpdatedAt is plain text in this record, read back with ReadString, and is not formatted or
  // parsed as a time the way Job's field with the same key is.
  PutOmitEmpty(j, "updatedAt", UpdatedAt);
  j["pid"] = PID;
  return j;
}

Result<HealthResponse> HealthResponse::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "HealthResponse");
  HealthResponse r;
  KAVO_READ(ReadBool(j, "ok", &r.OK));
  KAVO_READ(ReadString(j, "version", &r.Version));
  KAVO_READ(ReadString(j, "updatedAt", &r.UpdatedAt));
  KAVO_READ(ReadInt(j, "pid", &r.PID));
  return r;
}

Json ErrorEnvelope::ToJson() const {
  Json j = Json::object();
  // The error sits one level down, as {"error": {...}}, and is written every time. Job uses the
  // same key but only when it has an error, so the key alone does not show which of the two
  // records was received.
  j["error"] = Error.ToJson();
  return j;
}

Result<ErrorEnvelope> ErrorEnvelope::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "ErrorEnvelope");
  ErrorEnvelope r;
  KAVO_READ(ReadRecord(j, "error", &r.Error));
  return r;
}

Json OKResponse::ToJson() const {
  Json j = Json::object();
  j["ok"] = OK;
  return j;
}

Result<OKResponse> OKResponse::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "OKResponse");
  OKResponse r;
  // Clears the flag before reading, so that a default set by the type cannot pass for a reported
  // success. If the reader leaves the field untouched, as for a body of {}, the result is false;
  // only an explicit "ok": true turns it on. The order matters: clearing after the read would
  // discard the value.
  r.OK = false;
  KAVO_READ(ReadBool(j, "ok", &r.OK));
  return r;
}

}  // namespace kavo::contract
