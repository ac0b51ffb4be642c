/*
 * Reads, checks and writes plugin manifests. ParseManifest is the full path: size limit, JSON
 * parse, FromJson, then Validate. FromJson checks little beyond JSON types, so a record it returns
 * may still break the rules that Validate holds. Manifest::Validate checks the plugin's own
 * members, then calls Capability::Validate for each capability; both stop at the first broken rule
 * and share the path checks and the lists of known names. ToJson writes the keys that FromJson
 * reads. The shared state is constant patterns and lists, each built on first use.
 */
#include "core/contract/manifest.h"

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "core/base/text.h"
#include "core/contract/json_util.h"
#include "core/platform/sysinfo.h"

namespace kavo::contract {

using detail::NotObject;
using detail::ReadOptBool;
using detail::ReadRaw;
using detail::ReadRecord;
using detail::ReadRecordList;
using detail::RecordArray;

namespace {

// Compiled once; RE2 objects are safe for concurrent use.
const RE2& PluginIDRe() {
  // The language makes a second thread wait while the first one builds this static, so no caller
  // sees a half-built pattern.
  static const RE2 re(kPluginIDPattern);
  return re;
}
const RE2& CapabilityIDRe() {
  static const RE2 re(kCapabilityIDPattern);
  return re;
}
const RE2& VersionRe() {
  static const RE2 re(kVersionPattern);
  return re;
}
const RE2& EnvKeyRe() {
  static const RE2 re(kEnvKeyPattern);
  return re;
}
const RE2& MethodNameRe() {
  static const RE2 re(kMethodNamePattern);
  return re;
}

// The whole text must match, not a part of it. The view is passed by pointer and length because it
// need not end in a zero byte.
bool Matches(const RE2& re, std::string_view s) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

// An exact comparison, so case counts: "Image" is not found in a list that holds "image".
bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The result is a temporary. Callers use its c_str() inside the same Errorf call, because the
// pointer dies at the end of that expression.
std::string Q(std::string_view s) { return Quote(s); }

// The "entry.command" object form: every value a text (null counts as the
// empty text). nullopt when the value is not such an object.
std::optional<std::vector<std::pair<std::string, std::string>>> CommandMap(const Json& v) {
  // An empty object gives an empty list, not nullopt. ValidateCommand refuses both, while
  // CommandFor reports the empty list as having no build for the platform.
  if (!v.is_object()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_null()) {
      out.emplace_back(it.key(), "");
    } else if (it->is_string()) {
      out.emplace_back(it.key(), it->get<std::string>());
    } else {
      // One value of another type rejects the whole object, so callers never get a partial map.
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// Panel ids and dependency ids are checked with this too, so a change to the pattern reaches them
// as well.
bool IsPluginID(std::string_view s) { return Matches(PluginIDRe(), s); }
bool IsCapabilityID(std::string_view s) { return Matches(CapabilityIDRe(), s); }

// Both the manifest's types and each capability's type are checked against this list. The two are
// not compared with each other.
const std::vector<std::string>& KnownTypes() {
  static const std::vector<std::string> v{"image", "video", "voice", "test"};
  return v;
}
const std::vector<std::string>& KnownPermissions() {
  static const std::vector<std::string> v{"network", "chrome", "fs:outputs", "fs:userpick"};
  return v;
}
const std::vector<std::string>& KnownRuntimes() {
  static const std::vector<std::string> v{kRuntimeNode, kRuntimePython, kRuntimeBinary};
  return v;
}
// Names the protocol itself uses. Manifest::Validate refuses them in "methods", so a plugin cannot
// declare an extra method under one of them.
const std::vector<std::string>& ReservedMethods() {
  static const std::vector<std::string> v{"describe", "generate",    "health",     "progress",
                                          "cancel",   "shutdown",    "log",        "auth.status",
                                          "auth.login", "auth.logout"};
  return v;
}

// ---- Path rules

Err CheckRelPath(std::string_view path) {
  if (path.empty()) return Err::New("empty path");
  // Backslashes are turned into slashes first, so that "a\..\b" is split into segments and "\a"
  // counts as absolute. The length stays the same, so p is not empty and p[0] is valid.
  const std::string p = ReplaceAll(path, "\\", "/");
  // The colon test catches drive paths such as "C:a", which do not start with a slash.
  if (p[0] == '/' || (p.size() >= 2 && p[1] == ':')) return Err::New("must be relative");
  for (const auto& seg : Split(p, "/")) {
    // Only a whole segment counts: "a/../b" is refused, "a..b" passes. The check works on the text
    // alone, so the file need not exist.
    if (seg == "..") return Err::New("must not contain ..");
  }
  return Err();
}

Err ValidateBrainPath(std::string_view path) {
  if (!HasPrefix(path, "/v1/")) {
    return Errorf("brain path %s must start with /v1/", Q(path).c_str());
  }
  // The bare path and everything below it are refused, but a longer name such as "/v1/administer"
  // is not, as the prefix test includes the slash.
  if (path == "/v1/admin" || HasPrefix(path, "/v1/admin/")) {
    return Errorf("brain path %s is forbidden (/v1/admin/*)", Q(path).c_str());
  }
  // Stricter than CheckRelPath: two dots are refused anywhere, even inside a segment. Refusing "?"
  // and "#" keeps a query or fragment out of the path.
  if (path.find("..") != std::string_view::npos || path.find_first_of("?# ") != std::string_view::npos) {
    return Errorf("brain path %s contains forbidden characters", Q(path).c_str());
  }
  return Err();
}

// ---- Entry

Result<std::string> Entry::CommandFor(std::string_view os, std::string_view arch) const {
  // The string form is one command for all platforms, so os and arch are not used. Null counts as
  // an empty string and is refused as empty; a missing command falls through to the object form
  // and fails there.
  if (Command && (Command->is_string() || Command->is_null())) {
    std::string cmd = Command->is_string() ? Command->get<std::string>() : std::string();
    if (cmd.empty()) return Err::New("entry.command empty");
    return cmd;
  }
  auto m = Command ? CommandMap(*Command) : std::nullopt;
  if (!m) return Err::New("entry.command must be string or object");
  // The keys to try, best first. For os "linux" and arch "amd64" they are "linux-amd64" and then
  // "linux-x64"; for "arm64" the second is "linux-aarch64".
  std::vector<std::string> keys;
  keys.push_back(std::string(os) + "-" + std::string(arch));
  if (arch == "amd64") keys.push_back(std::string(os) + "-x64");
  if (arch == "arm64") keys.push_back(std::string(os) + "-aarch64");
  // The keys form the outer loop, so their order decides and not the order in the manifest. An
  // empty value is passed over, which lets the second spelling still supply the command.
  for (const auto& key : keys) {
    for (const auto& [k, v] : *m) {
      if (k == key && !v.empty()) return v;
    }
  }
  return Errorf("entry.command has no build for %.*s-%.*s", static_cast<int>(os.size()), os.data(),
                static_cast<int>(arch.size()), arch.data());
}

Result<std::string> Entry::CommandFor() const { return CommandFor(platform::OSName(), platform::ArchName()); }

Json Entry::ToJson() const {
  Json j = Json::object();
  j["runtime"] = Runtime;
  // The key is written even without a command, as null. Reading that back gives a Command that
  // holds null, not an absent one.
  j["command"] = Command ? *Command : Json();
  if (!Args.empty()) j["args"] = StringArray(Args);
  PutOmitEmpty(j, "minRuntime", MinRuntime);
  return j;
}

Result<Entry> Entry::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "Entry");
  Entry e;
  KAVO_READ(ReadString(j, "runtime", &e.Runtime));
  // Null is kept as a present value, which Validate tells from a missing one: null fails as an
  // empty path, a missing command as required.
  if (const Json* m = FindMember(j, "command")) e.Command = *m;
  KAVO_READ(ReadStringList(j, "args", &e.Args));
  KAVO_READ(ReadString(j, "minRuntime", &e.MinRuntime));
  return e;
}

// ---- Small sub-records

Json Login::ToJson() const {
  Json j = Json::object();
  j["label"] = Label;
  PutOmitEmpty(j, "timeoutSec", static_cast<int64_t>(TimeoutSec));
  return j;
}

Result<Login> Login::FromJson(const Json& j) {
  // The readers below share this form: the object test comes first, since members are looked up
  // next, and members are read into a local record. KAVO_READ returns on the first error, so a
  // failed read gives the caller no half-filled record.
  if (!j.is_object()) return NotObject(j, "Login");
  Login l;
  KAVO_READ(ReadString(j, "label", &l.Label));
  KAVO_READ(ReadInt(j, "timeoutSec", &l.TimeoutSec));
  return l;
}

Json Dependency::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  PutOmitEmpty(j, "version", Version);
  PutOmitEmpty(j, "optional", Optional);
  return j;
}

Result<Dependency> Dependency::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "Dependency");
  Dependency d;
  KAVO_READ(ReadString(j, "id", &d.ID));
  KAVO_READ(ReadString(j, "version", &d.Version));
  KAVO_READ(ReadBool(j, "optional", &d.Optional));
  return d;
}

Json Limits::ToJson() const {
  Json j = Json::object();
  PutOmitEmpty(j, "maxConcurrent", static_cast<int64_t>(MaxConcurrent));
  PutOmitEmpty(j, "memoryMB", static_cast<int64_t>(MemoryMB));
  return j;
}

Result<Limits> Limits::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "Limits");
  Limits l;
  KAVO_READ(ReadInt(j, "maxConcurrent", &l.MaxConcurrent));
  KAVO_READ(ReadInt(j, "memoryMB", &l.MemoryMB));
  return l;
}

Json Bundles::ToJson() const {
  Json j = Json::object();
  PutOmitEmpty(j, "prompts", Prompts);
  PutOmitEmpty(j, "skills", Skills);
  return j;
}

Result<Bundles> Bundles::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "Bundles");
  Bundles b;
  KAVO_READ(ReadString(j, "prompts", &b.Prompts));
  KAVO_READ(ReadString(j, "skills", &b.Skills));
  return b;
}

Json ManifestBrain::ToJson() const {
  Json j = Json::object();
  // An empty list leaves the key out instead of writing [].
  if (!Bootstrap.empty()) j["bootstrap"] = StringArray(Bootstrap);
  return j;
}

Result<ManifestBrain> ManifestBrain::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "ManifestBrain");
  ManifestBrain b;
  KAVO_READ(ReadStringList(j, "bootstrap", &b.Bootstrap));
  return b;
}

Json Panel::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["title"] = Title;
  j["method"] = Method;
  return j;
}

Result<Panel> Panel::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "Panel");
  Panel p;
  KAVO_READ(ReadString(j, "id", &p.ID));
  KAVO_READ(ReadString(j, "title", &p.Title));
  KAVO_READ(ReadString(j, "method", &p.Method));
  return p;
}

Json Output::ToJson() const {
  Json j = Json::object();
  if (!Mime.empty()) j["mime"] = StringArray(Mime);
  PutOmitEmpty(j, "multiple", Multiple);
  return j;
}

Result<Output> Output::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "Output");
  Output o;
  KAVO_READ(ReadStringList(j, "mime", &o.Mime));
  KAVO_READ(ReadBool(j, "multiple", &o.Multiple));
  return o;
}

Json BrainSpec::ToJson() const {
  Json j = Json::object();
  j["method"] = Method;
  j["path"] = Path;
  PutOmitEmptyJson(j, "map", Map);
  PutOmitEmpty(j, "optional", Optional);
  return j;
}

Result<BrainSpec> BrainSpec::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "BrainSpec");
  BrainSpec b;
  KAVO_READ(ReadString(j, "method", &b.Method));
  KAVO_READ(ReadString(j, "path", &b.Path));
  // Null counts as absent and leaves Map as it was built. Any other value that is not an object is
  // an error already here, unlike a capability's params, whose type Validate checks.
  if (const Json* m = FindMember(j, "map"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return detail::WrongType("map", *m, "object");
    b.Map = *m;
  }
  KAVO_READ(ReadBool(j, "optional", &b.Optional));
  return b;
}

Json Alias::ToJson() const {
  Json j = Json::object();
  j["plugin"] = Plugin;
  j["capability"] = Capability;
  return j;
}

Result<Alias> Alias::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "Alias");
  Alias a;
  KAVO_READ(ReadString(j, "plugin", &a.Plugin));
  KAVO_READ(ReadString(j, "capability", &a.Capability));
  return a;
}

Json Retry::ToJson() const {
  Json j = Json::object();
  // Max is written even when it is 0, so a retry record that asks for no retries keeps its number.
  j["max"] = Max;
  return j;
}

Result<Retry> Retry::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "Retry");
  Retry r;
  KAVO_READ(ReadInt(j, "max", &r.Max));
  return r;
}

Json UIHint::ToJson() const {
  Json j = Json::object();
  PutOmitEmpty(j, "order", static_cast<int64_t>(Order));
  PutOmitEmpty(j, "icon", Icon);
  PutOmitEmpty(j, "primary", Primary);
  PutOmitEmpty(j, "group", Group);
  return j;
}

Result<UIHint> UIHint::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "UIHint");
  UIHint u;
  KAVO_READ(ReadInt(j, "order", &u.Order));
  KAVO_READ(ReadString(j, "icon", &u.Icon));
  KAVO_READ(ReadBool(j, "primary", &u.Primary));
  KAVO_READ(ReadString(j, "group", &u.Group));
  return u;
}

Json CLIHint::ToJson() const {
  Json j = Json::object();
  PutOmitEmpty(j, "name", Name);
  PutOmitEmpty(j, "positional", Positional);
  return j;
}

Result<CLIHint> CLIHint::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "CLIHint");
  CLIHint c;
  KAVO_READ(ReadString(j, "name", &c.Name));
  KAVO_READ(ReadString(j, "positional", &c.Positional));
  return c;
}

Json MCPHint::ToJson() const {
  Json j = Json::object();
  PutOmitEmpty(j, "name", Name);
  // Expose has three states, and MCPExposed reads an absent one as true. An explicit false must
  // therefore be written, or the capability would be exposed after a round trip.
  if (Expose) j["expose"] = *Expose;
  return j;
}

Result<MCPHint> MCPHint::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "MCPHint");
  MCPHint m;
  KAVO_READ(ReadString(j, "name", &m.Name));
  KAVO_READ(ReadOptBool(j, "expose", &m.Expose));
  return m;
}

// ---- Capability

Err Capability::Validate() const {
  // The messages do not say which capability is at fault; Manifest::Validate puts the id in front
  // when it wraps the error.
  if (!IsCapabilityID(ID)) return Errorf("id invalid (want %s)", kCapabilityIDPattern);
  if (!Contains(KnownTypes(), Type)) return Errorf("type %s invalid", Q(Type).c_str());
  if (IsBlank(Title)) return Err::New("title required");
  // Zero is allowed and stands for no value: EffectiveTimeoutSec then gives the default.
  if (TimeoutSec < 0) return Err::New("timeoutSec must be ≥0");
  if (Retry && Retry->Max < 0) return Err::New("retry.max must be ≥0");

  // An alias points to another plugin's capability and is finished in this block; without the
  // early return the params rule below would refuse it. Only the form of the two ids is checked,
  // the target is not looked up.
  if (Alias) {
    if (!IsPluginID(Alias->Plugin) || !IsCapabilityID(Alias->Capability)) {
      return Err::New("alias.plugin/alias.capability invalid");
    }
    if (!Params.is_null()) return Err::New("alias capability must not declare params");
    if (Brain) return Err::New("alias capability must not declare brain");
    return Err();
  }

  // ReadRaw gives null for a missing member, so absent params and a written null end up here
  // alike.
  if (Params.is_null()) return Err::New("params (JSON-Schema object) required");
  if (!Params.is_object()) {
    return Errorf("params not an object: json: cannot unmarshal %s into Go value of type "
                  "map[string]interface {}",
                  Params.type_name());
  }
  auto type = Params.find("type");
  // The type must be the single text "object". A list such as ["object","null"] is not a string
  // and is refused.
  if (type == Params.end() || !type->is_string() || type->get<std::string>() != "object") {
    return Err::New("params.type must be \"object\"");
  }

  if (Brain) {
    const std::string method = Brain->Method;
    std::string upper = method;
    // Only the copy is changed, so "get" passes but Brain->Method keeps its spelling and the error
    // quotes it as written. The lambda takes unsigned char because std::toupper is undefined for
    // negative values, which a plain char can hold.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper != "GET" && upper != "POST") {
      return Errorf("brain.method %s must be GET or POST", Q(method).c_str());
    }
    if (Err e = ValidateBrainPath(Brain->Path)) return e;
  }
  // An empty prompt means none is set. It has to be skipped, as CheckRelPath refuses an empty
  // path.
  if (!Prompt.empty()) {
    if (Err e = CheckRelPath(Prompt)) return Wrap(e, "prompt");
  }
  return Err();
}

std::string Capability::MCPName() const {
  if (MCP && !MCP->Name.empty()) return MCP->Name;
  // Every dot is replaced, so the id "image.edit" gives "image_edit". An empty MCP name counts as
  // not set and ends here too.
  return ReplaceAll(ID, ".", "_");
}

bool Capability::MCPExposed() const {
  // Exposed unless the manifest says false: a missing mcp record and one without "expose" both
  // give true.
  if (!MCP || !MCP->Expose) return true;
  return *MCP->Expose;
}

int Capability::EffectiveTimeoutSec() const {
  return TimeoutSec >= 1 ? TimeoutSec : kDefaultTimeoutSec;
}

Json Capability::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["type"] = Type;
  j["title"] = Title;
  PutOmitEmpty(j, "description", Description);
  PutOmitEmptyJson(j, "params", Params);
  if (Output) j["output"] = Output->ToJson();
  if (Brain) j["brain"] = Brain->ToJson();
  if (Alias) j["alias"] = Alias->ToJson();
  PutOmitEmpty(j, "timeoutSec", static_cast<int64_t>(TimeoutSec));
  if (Retry) j["retry"] = Retry->ToJson();
  if (UI) j["ui"] = UI->ToJson();
  if (CLI) j["cli"] = CLI->ToJson();
  if (MCP) j["mcp"] = MCP->ToJson();
  PutOmitEmpty(j, "prompt", Prompt);
  return j;
}

Result<Capability> Capability::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "Capability");
  Capability c;
  KAVO_READ(ReadString(j, "id", &c.ID));
  KAVO_READ(ReadString(j, "type", &c.Type));
  KAVO_READ(ReadString(j, "title", &c.Title));
  KAVO_READ(ReadString(j, "description", &c.Description));
  // This step cannot fail. Params is taken as it stands, whatever its JSON type, and Validate
  // judges it later.
  ReadRaw(j, "params", &c.Params);
  // For the optional records an absent or null member stays unset, and ToJson then leaves the key
  // out.
  KAVO_READ(ReadRecord(j, "output", &c.Output));
  KAVO_READ(ReadRecord(j, "brain", &c.Brain));
  KAVO_READ(ReadRecord(j, "alias", &c.Alias));
  KAVO_READ(ReadInt(j, "timeoutSec", &c.TimeoutSec));
  KAVO_READ(ReadRecord(j, "retry", &c.Retry));
  KAVO_READ(ReadRecord(j, "ui", &c.UI));
  KAVO_READ(ReadRecord(j, "cli", &c.CLI));
  KAVO_READ(ReadRecord(j, "mcp", &c.MCP));
  KAVO_READ(ReadString(j, "prompt", &c.Prompt));
  return c;
}

// ---- Manifest

namespace {

Err ValidateCommand(const Entry& entry) {
  if (!entry.Command) return Err::New("entry.command required");
  const Json& cmd = *entry.Command;
  if (cmd.is_string() || cmd.is_null()) {
    // Null becomes the empty path, which CheckRelPath refuses, so a null command fails with "empty
    // path".
    const std::string path = cmd.is_string() ? cmd.get<std::string>() : std::string();
    if (Err e = CheckRelPath(path)) return Wrap(e, "entry.command");
    return Err();
  }
  auto m = CommandMap(cmd);
  if (!m || m->empty()) return Err::New("entry.command must be string or non-empty object");
  // Separate builds per platform are for the binary runtime; the other known runtimes must give
  // one path as a string.
  if (entry.Runtime != kRuntimeBinary) {
    return Err::New("entry.command object only allowed for runtime binary");
  }
  // Every entry is checked, not just the one for this machine, so the result is the same on each
  // platform. A null or empty path fails here, although CommandFor would pass over it.
  for (const auto& [key, path] : *m) {
    if (Err e = CheckRelPath(path)) return Wrapf(e, "entry.command[%s]", key.c_str());
  }
  return Err();
}

}  // namespace

Err Manifest::Validate() const {
  // The schema comes first, so a manifest in another format is reported as such and not by
  // whichever later rule it breaks.
  if (Schema != kManifestSchema) {
    return Errorf("schema must be %s, got %s", Q(kManifestSchema).c_str(), Q(Schema).c_str());
  }
  if (!IsPluginID(ID)) return Errorf("id %s invalid (want %s)", Q(ID).c_str(), kPluginIDPattern);
  // The limit is on characters, not bytes, so accented letters that take two bytes in UTF-8 do not
  // shorten it.
  if (IsBlank(Name) || Utf8Count(Name) > 80) return Err::New("name required, ≤80 chars");
  if (!Matches(VersionRe(), Version)) return Errorf("version %s is not semver", Q(Version).c_str());

  if (Types.empty()) return Err::New("types required (≥1)");
  for (const auto& t : Types) {
    if (!Contains(KnownTypes(), t)) return Errorf("unknown type %s", Q(t).c_str());
  }

  if (!Contains(KnownRuntimes(), Entry.Runtime)) {
    return Errorf("entry.runtime %s invalid", Q(Entry.Runtime).c_str());
  }
  if (Err e = ValidateCommand(Entry)) return e;

  for (const auto& [key, value] : Env) {
    if (!Matches(EnvKeyRe(), key)) return Errorf("env key %s invalid", Q(key).c_str());
    std::string upper = key;
    // The prefix is tested on an upper-case copy, so a spelling such as "Kavo_" that gets past the
    // key pattern is refused too. Windows treats names that differ in case as the same variable.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (HasPrefix(upper, "KAVO_")) {
      return Errorf("env key %s may not override KAVO_*", Q(key).c_str());
    }
  }

  // A label is needed only when login is required; a login record without that flag is accepted as
  // it is.
  if (RequiresLogin && (!Login || IsBlank(Login->Label))) {
    return Err::New("requires_login=true needs login.label");
  }

  std::set<std::string> methods;
  for (const auto& m : Methods) {
    if (!Matches(MethodNameRe(), m)) return Errorf("methods: %s invalid (want ns.verb)", Q(m).c_str());
    if (Contains(ReservedMethods(), m)) {
      return Errorf("methods: %s is a reserved protocol method", Q(m).c_str());
    }
    // insert reports false in second when the name is already in the set, so the second of two
    // equal names is the one refused.
    if (!methods.insert(m).second) return Errorf("methods: duplicate %s", Q(m).c_str());
  }

  std::set<std::string> panels;
  for (const auto& p : Panels) {
    if (!IsPluginID(p.ID) || !panels.insert(p.ID).second) {
      return Errorf("panels: id %s invalid or duplicate", Q(p.ID).c_str());
    }
    if (IsBlank(p.Title)) return Errorf("panels[%s]: title required", p.ID.c_str());
    // The methods were checked above, so a panel's method found in that list is known to be well
    // formed and not reserved.
    if (!HasMethod(p.Method)) {
      return Errorf("panels[%s]: method %s must be listed in methods", p.ID.c_str(),
                    Q(p.Method).c_str());
    }
  }

  for (const auto& d : Dependencies) {
    if (!IsPluginID(d.ID)) return Errorf("dependency id %s invalid", Q(d.ID).c_str());
    // Catches only a direct loop. A cycle through another plugin cannot be seen from one manifest.
    if (d.ID == ID) return Err::New("plugin cannot depend on itself");
  }

  // Zero passes and means unset for MaxConcurrent, which EffectiveMaxConcurrent turns into 1.
  if (Limits.MaxConcurrent < 0 || Limits.MemoryMB < 0) return Err::New("limits must be ≥0");

  for (const auto& p : Permissions) {
    if (!Contains(KnownPermissions(), p)) return Errorf("unknown permission %s", Q(p).c_str());
  }

  // These three paths are optional, so empty ones are skipped before CheckRelPath, which would
  // refuse them.
  for (const std::string* path : {&Icon, &Bundles.Prompts, &Bundles.Skills}) {
    if (path->empty()) continue;
    if (Err e = CheckRelPath(*path)) return Wrapf(e, "path %s", Q(*path).c_str());
  }

  if (Brain) {
    for (const auto& b : Brain->Bootstrap) {
      auto words = SplitWords(b);
      // Exactly two words are needed, and the count is tested first so that words[0] and words[1]
      // exist. "get /v1/x" passes; "POST /v1/x" does not, although a capability's own brain step
      // may use POST.
      if (words.size() != 2 || !EqualFold(words[0], "GET")) {
        return Errorf("brain.bootstrap %s must be \"GET /v1/...\"", Q(b).c_str());
      }
      if (Err e = ValidateBrainPath(words[1])) return e;
    }
  }

  if (Capabilities.empty()) return Err::New("capabilities required (≥1)");
  std::set<std::string> caps;
  for (const auto& c : Capabilities) {
    if (Err e = c.Validate()) return Wrapf(e, "capability %s", Q(c.ID).c_str());
    // A repeated id is refused even when the two capabilities differ in everything else, as the
    // set holds ids alone.
    if (!caps.insert(c.ID).second) return Errorf("duplicate capability id %s", Q(c.ID).c_str());
  }
  return Err();
}

int Manifest::EffectiveMaxConcurrent() const {
  // The fallback is one job at a time, both for an unset limit and for a negative one in a record
  // that was not validated.
  return Limits.MaxConcurrent >= 1 ? Limits.MaxConcurrent : 1;
}

bool Manifest::HasMethod(std::string_view method) const { return Contains(Methods, method); }

Json Manifest::ToJson() const {
  Json j = Json::object();
  j["schema"] = Schema;
  j["id"] = ID;
  j["name"] = Name;
  j["version"] = Version;
  PutOmitEmpty(j, "author", Author);
  PutOmitEmpty(j, "description", Description);
  PutOmitEmpty(j, "homepage", Homepage);
  PutOmitEmpty(j, "icon", Icon);
  // types and capabilities are written even when empty, because Validate requires them; the other
  // lists lose their key instead.
  j["types"] = StringArray(Types);
  j["entry"] = Entry.ToJson();
  if (!Env.empty()) {
    Json env = Json::object();
    for (const auto& [k, v] : Env) env[k] = v;
    j["env"] = std::move(env);
  }
  j["requires_cloud_brain"] = RequiresCloudBrain;
  j["requires_login"] = RequiresLogin;
  if (Login) j["login"] = Login->ToJson();
  if (!Dependencies.empty()) j["dependencies"] = RecordArray(Dependencies);
  // Limits and Bundles are plain members, not optional ones, so their keys are written even if
  // nothing in them is set.
  j["limits"] = Limits.ToJson();
  if (!Permissions.empty()) j["permissions"] = StringArray(Permissions);
  j["bundles"] = Bundles.ToJson();
  if (Brain) j["brain"] = Brain->ToJson();
  if (!Methods.empty()) j["methods"] = StringArray(Methods);
  if (!Panels.empty()) j["panels"] = RecordArray(Panels);
  j["capabilities"] = RecordArray(Capabilities);
  return j;
}

Result<Manifest> Manifest::FromJson(const Json& j) {
  if (!j.is_object()) return NotObject(j, "Manifest");
  Manifest m;
  KAVO_READ(ReadString(j, "schema", &m.Schema));
  KAVO_READ(ReadString(j, "id", &m.ID));
  KAVO_READ(ReadString(j, "name", &m.Name));
  KAVO_READ(ReadString(j, "version", &m.Version));
  KAVO_READ(ReadString(j, "author", &m.Author));
  KAVO_READ(ReadString(j, "description", &m.Description));
  KAVO_READ(ReadString(j, "homepage", &m.Homepage));
  KAVO_READ(ReadString(j, "icon", &m.Icon));
  KAVO_READ(ReadStringList(j, "types", &m.Types));
  // A missing entry is no error at this point; the record keeps its default and Validate judges
  // it.
  KAVO_READ(ReadRecord(j, "entry", &m.Entry));
  if (const Json* env = FindMember(j, "env"); env != nullptr && !env->is_null()) {
    if (!env->is_object()) return detail::WrongType("env", *env, "map[string]string");
    for (auto it = env->begin(); it != env->end(); ++it) {
      // Null is read as the empty text. Numbers and booleans are refused, so a port must be
      // written as "8080", not 8080.
      if (it->is_null()) {
        m.Env[it.key()] = "";
      } else if (it->is_string()) {
        m.Env[it.key()] = it->get<std::string>();
      } else {
        return detail::WrongType("env", *it, "string");
      }
    }
  }
  KAVO_READ(ReadBool(j, "requires_cloud_brain", &m.RequiresCloudBrain));
  KAVO_READ(ReadBool(j, "requires_login", &m.RequiresLogin));
  KAVO_READ(ReadRecord(j, "login", &m.Login));
  KAVO_READ(ReadRecordList(j, "dependencies", &m.Dependencies));
  KAVO_READ(ReadRecord(j, "limits", &m.Limits));
  KAVO_READ(ReadStringList(j, "permissions", &m.Permissions));
  KAVO_READ(ReadRecord(j, "bundles", &m.Bundles));
  KAVO_READ(ReadRecord(j, "brain", &m.Brain));
  KAVO_READ(ReadStringList(j, "methods", &m.Methods));
  KAVO_READ(ReadRecordList(j, "panels", &m.Panels));
  KAVO_READ(ReadRecordList(j, "capabilities", &m.Capabilities));
  return m;
}

Result<Manifest> ParseManifest(std::string_view data) {
  // The size is tested before parsing, so an oversized text costs no parse. A text of exactly
  // kMaxManifestBytes is accepted.
  if (data.size() > kMaxManifestBytes) {
    return Errorf("manifest too large (%zu bytes > %zu)", data.size(), kMaxManifestBytes);
  }
  auto parsed = ParseJson(data);
  if (!parsed.ok()) return Wrap(parsed.err(), "manifest json");
  auto m = Manifest::FromJson(*parsed);
  if (!m.ok()) return Wrap(m.err(), "manifest json");
  // Errors from Validate go out without the "manifest json" prefix, which marks only text that
  // could not be parsed or read into the record.
  if (Err e = m->Validate()) return e;
  return m;
}

}  // namespace kavo::contract
