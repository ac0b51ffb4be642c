/*
 * Gives a reliability test its temporary world, starts cores on it and ends leftover processes
 * afterwards. Install records each plugin id, and PluginPids and Grandchildren later read the
 * journals of just those ids under the data home. The destructor kills leftovers first, while the
 * folder member is still alive, and only then lets the folder go or keeps it. The two free
 * functions supply the suites with sizes and a replayable seed.
 */
#include "tests/reliability/lab.h"

#include <signal.h>

#include <cstdlib>
#include <iostream>

#include "core/base/rand.h"
#include "core/base/text.h"
#include "core/platform/fs.h"

namespace kavo::reliability {

using std::chrono::seconds;

// ---- sizes and seeds ----------------------------------------------------------------

int EnvInt(const char* name, int def) {
  std::string v = platform::GetEnv(name);
  if (v.empty()) return def;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  // The whole text must be a number: "12x" and "x" give the default, while "-3" comes back as -3.
  if (end == v.c_str() || *end != '\0') return def;
  return static_cast<int>(n);
}

uint64_t SuiteSeed(const std::string& suite) {
  uint64_t seed = 0;
  std::string v = platform::GetEnv("KAVO_RELIABILITY_SEED");
  if (!v.empty()) {
    seed = std::strtoull(v.c_str(), nullptr, 10);
  } else {
    auto b = RandomBytes(8);
    if (b.ok()) {
      for (unsigned char c : *b) seed = seed << 8 | c;
    }
    seed &= (uint64_t{1} << 53) - 1;  // printable as a plain decimal everywhere
  }
  std::cerr << "[" << suite << "] seed " << seed << " (replay: KAVO_RELIABILITY_SEED=" << seed << ")\n";
  return seed;
}

// ---- one test's world --------------------------------------------------------------

Lab::Lab(const std::string& name) : dir_("kavo-" + name) {
  if (!Root().empty()) (void)MkdirAll(Plugins(), 0755);
}

Lab::~Lab() {
  KillLeftovers();
  if (!platform::GetEnv("KAVO_RELIABILITY_KEEP").empty() && !Root().empty()) {
    dir_.Keep();
    std::cerr << "kept " << Root() << "\n";
  }
}

Err Lab::Install(const PluginSetup& s) {
  if (Err e = InstallEchoPlugin(Plugins(), s)) return e;
  // Reached only when the copy succeeded, so a failed install leaves no id behind.
  ids_.push_back(s.id);
  return Err();
}

Result<std::unique_ptr<CoreProcess>> Lab::StartCore() {
  CoreOptions o;
  o.bin = CoreBinary();
  o.home = Home();
  o.outputs = Outputs();
  o.plugins = Plugins();
  // Counting up before use makes the first log core-1.log, and a restart in the same world gets
  // its own file.
  o.log_path = Root() + "/core-" + std::to_string(++starts_) + ".log";
  o.start_limit = seconds(60);
  return CoreProcess::Start(o);
}

std::vector<pid_t> Lab::PluginPids() const {
  std::vector<pid_t> out;
  for (const auto& id : ids_) {
    for (const auto& ev : ReadJournal(Home(), id)) {
      // A plugin started twice contributes two pids, and some may already be gone.
      if (ev.event == "start" && ev.pid > 0) out.push_back(ev.pid);
    }
  }
  return out;
}

std::vector<JournalEvent> Lab::Grandchildren() const {
  std::vector<JournalEvent> out;
  for (const auto& id : ids_) {
    for (const auto& ev : ReadJournal(Home(), id)) {
      if (ev.event == "grandchild" && ev.child > 0) out.push_back(ev);
    }
  }
  return out;
}

void Lab::KillLeftovers() const {
  if (Root().empty()) return;
  // Plugins run an executable copied under the root; everything they start
  // inherits their environment, whose KAVO_DATA_DIR lies under our home.
  // Nothing else can match either mark.
  const std::string mark = "KAVO_DATA_DIR=" + Home() + "/";
  for (pid_t pid : AllPids()) {
    bool ours = HasPrefix(ExePath(pid), Root() + "/");
    if (!ours) {
      auto env = ReadFile("/proc/" + std::to_string(pid) + "/environ");
      if (env.ok()) {
        // Entries in environ are separated by NUL bytes. The explicit length keeps that byte,
        // since a plain "\0" literal would become an empty separator.
        for (const auto& entry : Split(*env, std::string(1, '\0'))) {
          if (HasPrefix(entry, mark)) {
            ours = true;
            break;
          }
        }
      }
    }
    if (ours) ::kill(pid, SIGKILL);
  }
}

}  // namespace kavo::reliability
