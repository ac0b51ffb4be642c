// Whole-system harness for the reliability suites: the real kavo-media
// program started in server mode on a temporary data home, driven over HTTP,
// the test plugin copied into its plugins folder, and the process table read
// from /proc to see which processes survive.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/err.h"
#include "core/base/json.h"
#include "core/base/sync.h"
#include "core/platform/process.h"

namespace kavo::reliability {

// ---- sizes and seeds ----------------------------------------------------------------

// Integer from the environment, or `def` when unset or not a number (the
// suites' sizes: KAVO_CHAOS_JOBS, KAVO_CRASH_ROUNDS, KAVO_CRASH_JOBS).
int EnvInt(const char* name, int def);
// The seed of a randomised suite: KAVO_RELIABILITY_SEED when set, else fresh.
// Printed either way so that a failing run can be replayed.
uint64_t SuiteSeed(const std::string& suite);

// ---- plugins ------------------------------------------------------------------------

// A copy of the binary echo plugin under another id. Its capabilities are
// "<prefix>.image" (timeout `imageTimeoutSec`, retried twice on transient
// failures) and "<prefix>.voice".
struct PluginSetup {
  std::string id;
  std::string prefix;
  int maxConcurrent = 2;
  int imageTimeoutSec = 120;
  Json startBehave = Json::object();  // start-up switches (ECHO_BEHAVE)
};
Err InstallEchoPlugin(const std::string& pluginsDir, const PluginSetup& setup);

// One line of a plugin's journal.
struct JournalEvent {
  std::string event;  // "start", "recv", "exit", "grandchild"
  pid_t pid = 0;      // the plugin process that wrote it
  pid_t child = 0;    // "grandchild": the grandchild's pid
  bool escape = false;
  std::string method;
  std::string jobId;
};
// Reads <home>/plugins-data/<id>/echo-journal.jsonl (empty when missing).
// A torn last line (the writer was killed mid-line) is skipped.
std::vector<JournalEvent> ReadJournal(const std::string& home, const std::string& id);

// ---- the process table --------------------------------------------------------------

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  char state = '?';
};
// Live (non-zombie) process facts; nullopt-like: ok() false when gone.
Result<ProcInfo> ReadProc(pid_t pid);
bool Running(pid_t pid);  // exists and is not a zombie
// Every running process whose parent is `ppid`.
std::vector<ProcInfo> ChildrenOf(pid_t ppid);
// Every running process whose process group is one of `pgids`.
std::vector<ProcInfo> MembersOfGroups(const std::set<pid_t>& pgids);
// Waits until none of `pids` is running; returns those still running at the deadline.
std::vector<pid_t> WaitGone(const std::vector<pid_t>& pids, Duration limit);
// Pipe inode of a descriptor ("pipe:[123]" -> 123), 0 when not a pipe.
uint64_t PipeInode(pid_t pid, int fd);
// Pids of every process that holds the write end of the pipe inode.
std::vector<pid_t> PipeWriters(uint64_t inode);
// Resident memory of a process in KiB (VmRSS).
int64_t RssKiB(pid_t pid);

// ---- HTTP ---------------------------------------------------------------------------

struct Resp {
  int status = 0;  // 0: no answer (connection error or timeout)
  std::string body;
  std::string err;
  Json json() const;  // parsed body, null when not JSON
};

// A client of one core: token header, bounded timeouts, one connection.
class Api {
 public:
  Api(std::string host, int port, std::string token);
  ~Api();
  Resp Get(const std::string& path, int timeoutMs = 30000);
  Resp Post(const std::string& path, const Json& body, int timeoutMs = 30000);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- the core -----------------------------------------------------------------------

// The kavo-media program in server mode on `home` (KAVO_MEDIA_HOME) with
// `pluginsDir` as its plugins folder, listening on a port of its choice.
// Its standard error goes to <home>/../core-<n>.log.
class Core {
 public:
  struct Options {
    std::string bin;         // kavo-media
    std::string home;        // data home
    std::string outputs;     // outputs root
    std::string pluginsDir;  // --plugins-dir
    std::string logPath;     // where its standard error is copied
  };
  static Result<std::unique_ptr<Core>> Start(const Options& o, Duration readyWithin);
  ~Core();

  pid_t pid() const;
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::unique_ptr<Api> NewApi() const { return std::make_unique<Api>(host_, port_, token_); }

  // SIGTERM (the orderly shutdown) and waits for the exit; false at the deadline.
  bool Terminate(Duration limit, platform::ExitStatus* st);
  // SIGKILL, then waits for the exit.
  void Kill();
  bool Exited();
  // The last `bytes` of what it printed.
  std::string LogTail(size_t bytes = 4000) const;

 private:
  Core() = default;
  void drain();

  std::unique_ptr<platform::Child> child_;
  std::thread drainer_;
  std::string logPath_;
  mutable std::mutex mu_;
  std::string head_;  // the first 64 KiB of its output (the address line)
  Signal urlSeen_;
  Signal ended_;
  std::string host_;
  int port_ = 0;
  std::string token_;
  bool reaped_ = false;
};

// Path of the program under test (set by the build).
std::string CoreBinary();

// Polls GET /api/jobs/{id} until the job is terminal or `limit` passes.
Result<Json> WaitTerminal(Api& api, const std::string& jobId, Duration limit);
bool IsTerminalStatus(const std::string& s);

// Waits for `cond` (polled every 20 ms) until `limit`; returns its last value.
bool WaitFor(const std::function<bool()>& cond, Duration limit);

// ---- one test's world ---------------------------------------------------------------

// A temporary folder with a plugins folder, a data home and an outputs root.
// On destruction every process we can tie to it is killed: plugin processes
// (their executable lies under the folder) and whatever they started (it
// carries their KAVO_DATA_DIR, which lies under the folder).
class Lab {
 public:
  explicit Lab(const std::string& name);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& root() const { return root_; }
  std::string plugins() const { return root_ + "/plugins"; }
  std::string home() const { return root_ + "/home"; }
  std::string outputs() const { return root_ + "/outputs"; }

  Err Install(const PluginSetup& s);
  const std::vector<std::string>& pluginIds() const { return ids_; }
  // Starts a core on this world (its n-th start logs to core-<n>.log).
  Result<std::unique_ptr<Core>> StartCore();
  // Every plugin process the journals name ("start" events), all plugins.
  std::vector<pid_t> PluginPids() const;
  // Grandchildren named by the journals, split by whether they escaped.
  std::vector<JournalEvent> Grandchildren() const;
  // Kills what is left of ours (see the class comment).
  void KillLeftovers() const;

 private:
  std::string root_;
  std::vector<std::string> ids_;
  int starts_ = 0;
};

}  // namespace kavo::reliability
