// Whole-system test harness: runs the real kavo-media program in server mode
// on a private data home and talks to it two ways: over plain sockets, byte
// for byte, so that a test can send exactly the request an attacker would
// (no client library fixing up Host, paths or lengths), and through an
// ordinary HTTP client for the bulk of the traffic. It also installs copies
// of the binary echo plugin, reads the journals they write, and reads the
// process table from /proc to see which processes survive.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/err.h"
#include "core/base/json.h"
#include "core/platform/process.h"
#include "core/platform/tempdir.h"

namespace kavo::e2e {

// ---- folders and helper programs ----------------------------------------------------

using platform::TempDir;

// Copies a folder tree, keeping modes (the plugin executables stay
// executable). `to` must not exist yet.
Err CopyTree(const std::string& from, const std::string& to);

// Every path below `root` (files, folders, links), relative, sorted.
std::vector<std::string> ListTree(const std::string& root);

// Runs a program to its end within `limit`; a non-zero exit is an error
// that carries the program's output.
Err RunProgram(const std::vector<std::string>& argv, Duration limit);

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

// One line of an echo plugin's journal.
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
// Process facts from /proc/<pid>/stat; ok() false when it is gone.
Result<ProcInfo> ReadProc(pid_t pid);
bool Running(pid_t pid);  // exists and is not a zombie
// Every pid in /proc.
std::vector<pid_t> AllPids();
// The executable a process runs ("" when unknown).
std::string ExePath(pid_t pid);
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

// ---- HTTP through a client library --------------------------------------------------

struct Resp {
  int status = 0;  // 0: no answer (connection error or timeout)
  std::string body;
  std::string err;
  Json JsonBody() const;  // parsed body, null when not JSON
};

// A client of one program: token header, bounded timeouts, one connection.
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

// Polls GET /api/jobs/{id} until the job is terminal or `limit` passes.
Result<Json> WaitTerminal(Api& api, const std::string& jobId, Duration limit);
bool IsTerminalStatus(const std::string& s);

// Waits for `cond` (polled every 20 ms) until `limit`; returns its last value.
bool WaitFor(const std::function<bool()>& cond, Duration limit);

// ---- raw HTTP -----------------------------------------------------------------------

// One HTTP answer as received.
struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const;
  // The body as JSON (null when it is not JSON).
  Json JsonBody() const;
};

// What to send on one fresh connection.
struct RawRequest {
  RawRequest() = default;
  RawRequest(std::string b) : bytes(std::move(b)) {}  // NOLINT: implicit by design

  std::string bytes;          // request line, headers, blank line and any body, exactly as sent
  int64_t filler = 0;         // then this many "x" bytes...
  bool chunked_filler = false;  // ...framed as chunks, ending with the last chunk
  std::string trailer;        // then these bytes (sent inside the chunk framing when chunked)
};

// Connects to 127.0.0.1:port, sends the request while reading the answer
// (so an early refusal is seen even when the rest of a large body is then
// refused by the peer), and parses one response (Content-Length, chunked,
// or up to the end of the connection). Sending stops once the answer is
// complete.
Result<RawResponse> Exchange(int port, const RawRequest& req, Duration limit = std::chrono::seconds(60));

// Builds "METHOD target HTTP/1.1" with the headers in the given order, a
// Content-Length when a body is given (unless one is listed), and
// "Connection: close".
std::string BuildRequest(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body = "", bool with_length = true);

// A multipart/form-data body with one file part; the boundary is kBoundary.
inline constexpr char kBoundary[] = "kavo-sec-boundary-7f3a";
std::string MultipartHead(const std::string& field, const std::string& filename);
std::string MultipartTail();

// ---- the program --------------------------------------------------------------------

// Path of the program under test (set by the build).
std::string CoreBinary();

struct CoreOptions {
  std::string bin;      // the kavo-media program
  std::string home;     // KAVO_MEDIA_HOME
  std::string outputs;  // KAVO_MEDIA_OUTPUTS
  std::string plugins;  // --plugins-dir (dev mode); empty: <home>/plugins
  std::string tmpdir;   // TMPDIR of the program; empty: inherited
  std::vector<std::string> env;  // more "NAME=value" entries
  std::vector<std::string> args;  // more flags after --no-browser, --addr and --plugins-dir
  std::string log_path;  // when set, everything it prints is appended here
  Duration start_limit = std::chrono::seconds(60);
};

// The program in server mode on 127.0.0.1 and a port of its choosing, with
// nothing of the caller's own KAVO_* set-up in its environment. Its standard
// output and error are read as one stream.
class CoreProcess {
 public:
  // Starts the program and waits until it prints its address; the local
  // token is then read from the data home.
  static Result<std::unique_ptr<CoreProcess>> Start(const CoreOptions& opts);
  ~CoreProcess();  // Stop with a short grace period
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& Token() const { return token_; }
  pid_t Pid() const;
  // "127.0.0.1:<port>", the Host a browser would send.
  std::string HostPort() const { return host_ + ":" + std::to_string(port_); }
  std::unique_ptr<Api> NewApi() const { return std::make_unique<Api>(host_, port_, token_); }

  // True while the process runs.
  bool Alive();
  // What the program printed so far (the first MiB).
  std::string Output();
  // The last `bytes` of what it printed (from the log file when there is one).
  std::string LogTail(size_t bytes = 4000);

  // SIGTERM (the orderly shutdown) and waits for the exit; false at the deadline.
  bool Terminate(Duration limit, platform::ExitStatus* st);
  // SIGKILL to the program alone (no chance to stop anything), then waits for the exit.
  void Kill();
  // The interrupt a user would send; then its process group is killed
  // (when it still runs after `grace`, or helpers of its own are left) and
  // its output is read to the end.
  void Stop(Duration grace);

  class Impl;

 private:
  explicit CoreProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string host_;
  int port_ = 0;
  std::string token_;
};

}  // namespace kavo::e2e
