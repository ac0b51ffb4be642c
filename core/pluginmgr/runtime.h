// Turning a plugin's entry into a command line: locating and version-checking
// the Node.js or Python runtime, and the entry's errors.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/base/err.h"
#include "core/base/mutex.h"
#include "core/contract/records.h"

namespace kavo::pluginmgr {

struct Version3 {
  int major = 0, minor = 0, patch = 0;
};

// The first "(\d+)(?:\.(\d+))?(?:\.(\d+))?" in the text; missing parts are 0.
bool ParseVersion(std::string_view text, Version3* out);

// Lenient requirement check: ">=", ">" or "==" (anything else means ">="
// with the whole text); a requirement without a version is satisfied.
bool Satisfies(std::string_view requirement, const Version3& v);

// A located runtime.
struct RtInfo {
  std::string path;                 // full path of the executable
  std::vector<std::string> prefix;  // arguments before everything else
  Version3 version;
  Err err;                          // why it could not be located
};

// Runs "<exe> <prefix...> --version" with the allow-listed environment only,
// bounded by 5 s, and parses the version it prints.
Result<Version3> ProbeVersion(const std::string& exe, const std::vector<std::string>& prefix);

// Located runtimes, cached per runtime name and PATH value for the life of
// the plugin host (failures included).
class RuntimeCache {
 public:
  // `pathEnv` is the search path to use (the core's PATH in production).
  RtInfo Lookup(const std::string& name, const std::string& pathEnv) EXCLUDES(mu_);
  int Probes() const EXCLUDES(mu_);  // number of version probes run (for tests)

 private:
  mutable Mutex mu_;
  std::map<std::string, RtInfo> cache_ GUARDED_BY(mu_);
  int probes_ GUARDED_BY(mu_) = 0;
};

// The command and its arguments.
struct Command {
  std::string path;
  std::vector<std::string> args;
};

// Resolves the entry of a registered plugin. Errors are -32021 records with
// reason "entry_missing" or "runtime_missing".
Result<Command> ResolveCommand(const contract::PluginSpec& spec, RuntimeCache& rt,
                               const std::string& pathEnv);

Err EntryMissing(const std::string& pluginId, const std::string& detail);
Err RuntimeMissing(const std::string& pluginId, const std::string& runtime,
                   const std::string& requirement, const std::string& detail);

}  // namespace kavo::pluginmgr
