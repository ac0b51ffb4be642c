/*
 * Resolves a plugin's manifest entry to an executable path and argument list. ResolveCommand first
 * settles the entry file, then returns at once for binaries; for other entries it finds the
 * runtime's row in a fixed table and asks RuntimeCache for a located, version-probed executable.
 * The version found is checked against the manifest's minimum or the row's default before the
 * arguments are assembled. The cache is the shared state, guarded by its mutex, and remembers
 * failed lookups as well as successful ones.
 */
#include "core/pluginmgr/runtime.h"

#include <cctype>
#include <climits>

#include "core/base/text.h"
#include "core/platform/fs.h"
#include "core/platform/process.h"
#include "core/platform/sysinfo.h"
#include "core/pluginmgr/launch.h"
#include "core/pluginmgr/rpc.h"

namespace kavo::pluginmgr {

namespace {

struct Candidate {
  const char* exe;
  std::vector<std::string> prefix;
};

// Candidates are tried in listed order until one probes successfully. defaultMin applies when the
// manifest names no minimum.
struct RuntimeRow {
  const char* name;
  const char* display;
  const char* defaultMin;
  std::vector<Candidate> candidates;
  std::vector<std::string> scriptArgs;  // after the prefix, before the script
};

// The "py -3" launcher of Windows does not exist here: python3, then python.
const std::vector<RuntimeRow>& Runtimes() {
  static const std::vector<RuntimeRow> rows = {
      {"node", "Node.js", ">=20", {{"node", {}}}, {}},
      {"python", "Python 3", ">=3.10", {{"python3", {}}, {"python", {}}}, {"-I", "-B", "-u"}},
  };
  return rows;
}

const RuntimeRow* FindRuntime(std::string_view name) {
  for (const auto& r : Runtimes()) {
    if (name == r.name) return &r;
  }
  return nullptr;
}

// Reads a run of digits, saturating instead of overflowing.
int ReadNumber(std::string_view s, size_t* i) {
  long long v = 0;
  while (*i < s.size() && isdigit(static_cast<unsigned char>(s[*i]))) {
    // Growth stops once v reaches INT_MAX, so the largest product is about ten times INT_MAX and
    // fits long long. Remaining digits are still consumed, leaving *i after the run.
    if (v < INT_MAX) v = v * 10 + (s[*i] - '0');
    ++*i;
  }
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// The digit check keeps a trailing dot out of the version: in "x 7. y" parsing stops at 7 and
// gives 7.0.0.
bool HasDigitsAfterDot(std::string_view s, size_t i) {
  return i + 1 < s.size() && s[i] == '.' && isdigit(static_cast<unsigned char>(s[i + 1]));
}

int Compare(const Version3& a, const Version3& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return 0;
}

}  // namespace

bool ParseVersion(std::string_view text, Version3* out) {
  size_t i = 0;
  while (i < text.size() && !isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return false;
  Version3 v;
  v.major = ReadNumber(text, &i);
  if (HasDigitsAfterDot(text, i)) {
    ++i;
    v.minor = ReadNumber(text, &i);
    if (HasDigitsAfterDot(text, i)) {
      ++i;
      v.patch = ReadNumber(text, &i);
    }
  }
  *out = v;
  return true;
}

bool Satisfies(std::string_view requirement, const Version3& v) {
  std::string req = TrimSpace(requirement);
  if (req.empty()) return true;
  std::string op = ">=";
  // ">=" has to be tried before ">". Otherwise ">=20" would match ">", the leftover "=20" would
  // still parse as 20, and version 20.0.0 would be refused.
  for (const char* cand : {">=", ">", "=="}) {
    if (HasPrefix(req, cand)) {
      op = cand;
      req = TrimSpace(std::string_view(req).substr(op.size()));
      break;
    }
  }
  Version3 want;
  if (!ParseVersion(req, &want)) return true;
  // Missing parts of the requirement count as 0, so "==3.11" accepts 3.11.0 and rejects 3.11.4.
  int c = Compare(v, want);
  if (op == ">") return c > 0;
  if (op == "==") return c == 0;
  return c >= 0;
}

Result<Version3> ProbeVersion(const std::string& exe, const std::vector<std::string>& prefix) {
  platform::SpawnOptions opts;
  opts.path = exe;
  opts.args = prefix;
  opts.args.push_back("--version");
  opts.env = BaseEnv(platform::Environ());
  platform::RunResult res;
  if (Err e = platform::RunCaptured(opts, std::chrono::seconds(5), &res)) {
    return Wrapf(e, "%s --version", exe.c_str());
  }
  Version3 v;
  if (!ParseVersion(res.output, &v)) {
    return Errorf("%s --version: cannot parse %s", exe.c_str(), Quote(TrimSpace(res.output)).c_str());
  }
  return v;
}

RtInfo RuntimeCache::Lookup(const std::string& name, const std::string& pathEnv) {
  // Held for the whole lookup, probes included: concurrent starts of plugins
  // that need a runtime wait for each other rather than probing twice.
  MutexLock l(&mu_);
  // The NUL byte separates the two parts, so a different split of the same characters between name
  // and path cannot produce the same key.
  std::string key = name + std::string(1, '\0') + pathEnv;
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  RtInfo info;
  // This error stands if no candidate is on the path. A failed probe replaces it, a candidate that
  // is not found leaves it alone, and success overwrites info with an empty Err.
  info.err = Errorf("%s not found in PATH", name.c_str());
  if (const RuntimeRow* row = FindRuntime(name)) {
    for (const auto& cand : row->candidates) {
      auto exe = platform::LookPath(cand.exe, &pathEnv);
      if (!exe.ok()) continue;
      ++probes_;
      auto v = ProbeVersion(exe.value(), cand.prefix);
      if (!v.ok()) {
        info.err = v.err();
        continue;
      }
      info = RtInfo{exe.value(), cand.prefix, v.value(), Err()};
      break;
    }
  }
  cache_[key] = info;
  return info;
}

int RuntimeCache::Probes() const {
  MutexLock l(&mu_);
  return probes_;
}

Err EntryMissing(const std::string& pluginId, const std::string& detail) {
  return CodedError(contract::kCodeUnavailable, "entry_missing: " + detail, "entry_missing",
                    Sprintf("Plugin %s bị thiếu tệp chạy. Hãy cài lại plugin.", pluginId.c_str()),
                    false);
}

Err RuntimeMissing(const std::string& pluginId, const std::string& runtime,
                   const std::string& requirement, const std::string& detail) {
  const RuntimeRow* row = FindRuntime(runtime);
  std::string display = row ? row->display : runtime;
  return CodedError(
      contract::kCodeUnavailable, "runtime_missing: " + detail, "runtime_missing",
      Sprintf("Máy chưa có %s %s để chạy plugin %s. Hãy cài đặt rồi bấm \"Khởi động lại\".",
              display.c_str(), requirement.c_str(), pluginId.c_str()),
      false);
}

Result<Command> ResolveCommand(const contract::PluginSpec& spec, RuntimeCache& rt,
                               const std::string& pathEnv) {
  const contract::Manifest& m = *spec.Manifest;
  auto rel = m.Entry.CommandFor(platform::OSName(), platform::ArchName());
  if (!rel.ok()) return EntryMissing(m.ID, rel.err().Text());
  // Paths in manifests may use either separator; ours is "/".
  std::string joined = JoinPath(spec.Dir, ReplaceAll(rel.value(), "\\", "/"));
  // A directory is refused too. This check comes before the runtime lookup, so a missing script is
  // reported without running a probe.
  if (!PathExists(joined) || IsDir(joined)) return EntryMissing(m.ID, joined);

  const std::string& runtime = m.Entry.Runtime;
  if (runtime == contract::kRuntimeBinary) return Command{joined, m.Entry.Args};
  const RuntimeRow* row = FindRuntime(runtime);
  if (!row) return EntryMissing(m.ID, "unknown runtime " + runtime);

  std::string req = m.Entry.MinRuntime.empty() ? row->defaultMin : m.Entry.MinRuntime;
  RtInfo info = rt.Lookup(runtime, pathEnv);
  if (info.err) return RuntimeMissing(m.ID, runtime, req, info.err.Text());
  if (!Satisfies(req, info.version)) {
    return RuntimeMissing(m.ID, runtime, req,
                          Sprintf("%s version %d.%d.%d does not satisfy %s", info.path.c_str(),
                                  info.version.major, info.version.minor, info.version.patch,
                                  req.c_str()));
  }
  // Order matters: the runtime's own options must precede the script, since whatever follows it is
  // passed to the script. For Python this gives -I -B -u, the script path, then the manifest's
  // arguments such as --fast.
  Command cmd{info.path, info.prefix};
  for (const auto& a : row->scriptArgs) cmd.args.push_back(a);
  cmd.args.push_back(joined);
  for (const auto& a : m.Entry.Args) cmd.args.push_back(a);
  return cmd;
}

}  // namespace kavo::pluginmgr
