/*
 * Builds a plugin's environment and starts its process. BuildEnv takes the allow-listed entries
 * from BaseEnv and appends those of the manifest and the KAVO_ variables. Spawn runs the command
 * with the result, moves the pipe ends into a Process, opens the log and starts the I/O before the
 * watcher task. A failed start is returned as an error, while a log that cannot be opened costs
 * only a warning.
 */
#include "core/pluginmgr/launch.h"

#include "core/base/text.h"
#include "core/platform/fs.h"
#include "core/platform/process.h"
#include "core/pluginmgr/logfile.h"

namespace kavo::pluginmgr {

namespace {

const char* const kAllowList[] = {"PATH", "HOME",       "USERPROFILE", "LANG",
                                  "LC_ALL", "TMPDIR",   "TEMP",        "TMP",
                                  "SYSTEMROOT", "APPDATA", "LOCALAPPDATA"};

// Compares in upper case, so a manifest entry named Kavo_Data_Dir is caught by the KAVO_ prefix
// too.
bool NeverPassed(const std::string& name) {
  std::string up;
  for (char c : name) up.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
  return HasPrefix(up, "KAVO_") || up == "NODE_OPTIONS" || up == "PYTHONPATH" ||
         up == "ELECTRON_RUN_AS_NODE";
}

}  // namespace

std::vector<std::string> BaseEnv(const std::vector<std::string>& environ) {
  std::vector<std::string> out;
  for (const auto& e : environ) {
    auto eq = e.find('=');
    // Without an equals sign the whole entry becomes the name. An entry that begins with one has
    // an empty name and is dropped.
    std::string name = e.substr(0, eq);
    if (name.empty()) continue;
    for (const char* allowed : kAllowList) {
      if (EqualFold(name, allowed)) {
        out.push_back(e);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> BuildEnv(const contract::PluginSpec& spec,
                                  const std::vector<std::string>& environ) {
  std::vector<std::string> env = BaseEnv(environ);
  // std::map iterates in ascending byte order of the names.
  for (const auto& [name, value] : spec.Manifest->Env) {
    if (NeverPassed(name)) continue;
    // Appended, not replaced: an inherited entry of the same name stays in the list ahead of this
    // one.
    env.push_back(name + "=" + value);
  }
  env.push_back("KAVO_PLUGIN_ID=" + spec.Manifest->ID);
  env.push_back("KAVO_DATA_DIR=" + spec.DataDir);
  env.push_back("KAVO_OUTPUT_ROOT=" + spec.OutputRoot);
  return env;
}

Result<std::shared_ptr<Process>> Spawn(const std::string& command,
                                       const std::vector<std::string>& args,
                                       const contract::PluginSpec& spec, SpawnConfig cfg) {
  const std::string& id = spec.Manifest->ID;
  platform::SpawnOptions opts;
  opts.path = command;
  opts.args = args;
  opts.env = BuildEnv(spec, platform::Environ());
  opts.dir = spec.Dir;
  auto started = platform::Spawn(opts);
  if (!started.ok()) return started.err();
  std::shared_ptr<platform::Child> child(std::move(started.value()));

  auto proc = std::make_shared<Process>(id, command, child, cfg.log, cfg.maxGarbage,
                                        std::move(child->stdin_w), std::move(child->stdout_r),
                                        std::move(child->stderr_r));

  // Stays null when there is no log folder or opening fails; StartIO and Watch are called with it
  // either way.
  std::shared_ptr<RotWriter> errLog;
  if (!spec.LogDir.empty()) {
    Err e = MkdirAll(spec.LogDir, 0755);
    if (!e) {
      auto w = RotWriter::Open(JoinPath(spec.LogDir, id + ".log"), kPluginLogMaxBytes,
                               kPluginLogFiles);
      if (w.ok()) {
        errLog = std::move(w.value());
      } else {
        e = w.err();
      }
    }
    if (e) cfg.log.Warn("cannot open plugin log", {{"plugin", id}, {"err", e}});
  }

  proc->StartIO(errLog);
  // The task's copy of proc keeps the Process alive until Watch returns, even if the caller drops
  // its own.
  cfg.watchers->Go("watcher", [proc, errLog, OnExit = std::move(cfg.OnExit)] {
    proc->Watch(errLog, OnExit);
  });
  cfg.log.Info("plugin spawned", {{"plugin", id}, {"pid", proc->Pid()}, {"cmd", command}});
  return proc;
}

}  // namespace kavo::pluginmgr
