/*
 * Runs the core as a real child process on a scratch directory tree, drives it over HTTP and
 * watches the processes around it through /proc. Lab creates the tree, installs echo plugins in it
 * and starts cores that share one home, so a later start sees what an earlier core left. Each Core
 * has a drainer thread that copies the child's stderr to a log and signals when the address is
 * printed, and Start waits for that signal before it fills in host, port and token. The caller
 * owns each Core, while Lab's destructor kills leftover processes before it removes the tree.
 */
#include "tests/reliability/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include <httplib.h>

#include "core/base/fs.h"
#include "core/base/rand.h"
#include "core/base/text.h"
#include "testdata/plugins/test_plugins.h"

namespace kavo::reliability {

using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- sizes and seeds ----------------------------------------------------------------

int EnvInt(const char* name, int def) {
  // The whole value must be a decimal number: "50" gives 50, while an unset variable, "abc" or
  // "50x" gives the default.
  std::string v = platform::GetEnv(name);
  if (v.empty()) return def;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (end == v.c_str() || *end != '\0') return def;
  return static_cast<int>(n);
}

// A seed from the environment is used as given, without the 53-bit mask, and text that is no
// number counts as 0. The seed is printed in both cases, so a failing run can be repeated.
uint64_t SuiteSeed(const std::string& suite) {
  uint64_t seed = 0;
  std::string v = platform::GetEnv("KAVO_RELIABILITY_SEED");
  if (!v.empty()) {
    seed = std::strtoull(v.c_str(), nullptr, 10);
  } else {
    auto b = RandomBytes(8);
    if (b.ok()) {
      // Packs the bytes with the first one highest: 0x01 then 0x02 gives 0x0102. If no random
      // bytes are available, the seed stays 0.
      for (unsigned char c : *b) seed = seed << 8 | c;
    }
    seed &= (uint64_t{1} << 53) - 1;  // printable as a plain decimal everywhere
  }
  std::cerr << "[" << suite << "] seed " << seed << " (replay: KAVO_RELIABILITY_SEED=" << seed << ")\n";
  return seed;
}

// ---- plugins ------------------------------------------------------------------------

Err InstallEchoPlugin(const std::string& pluginsDir, const PluginSetup& s) {
  // The executable goes in first and the manifest last, so a manifest written here never precedes
  // the binary it belongs to. An error on the way returns at once and leaves the partly filled
  // folder in place.
  const std::string dir = JoinPath(pluginsDir, s.id);
  if (Err e = MkdirAll(dir, 0755)) return e;
  auto bin = ReadFile(JoinPath(testplugins::kBinEchoDir, testplugins::kBinName));
  if (!bin.ok()) return bin.err();
  const std::string exe = JoinPath(dir, testplugins::kBinName);
  if (Err e = WriteFileAtomic(exe, *bin, 0755)) return e;
  auto text = ReadFile(JoinPath(testplugins::kBinEchoDir, "manifest.json"));
  if (!text.ok()) return text.err();
  auto parsed = ParseJson(*text);
  if (!parsed.ok()) return parsed.err();
  Json m = *parsed;
  m["id"] = s.id;
  m["name"] = "Echo " + s.id;
  m["limits"]["maxConcurrent"] = s.maxConcurrent;
  // Replaces any env object of the copied manifest as a whole; with an empty startBehave the
  // manifest's own env stays.
  if (!s.startBehave.empty()) m["env"] = Json{{"ECHO_BEHAVE", Dump(s.startBehave)}};
  for (auto& cap : m["capabilities"]) {
    std::string kind = cap["type"].get<std::string>();  // "image" or "voice"
    // Names are derived from the prefix so that several copies of one plugin do not collide:
    // prefix "crashwork" and kind "image" give the capability "crashwork.image", the command
    // "crashwork-image" and the MCP name "crashwork_image".
    cap["id"] = s.prefix + "." + kind;
    cap["title"] = s.prefix + " " + kind;
    if (cap.contains("cli")) cap["cli"]["name"] = s.prefix + "-" + kind;
    if (cap.contains("mcp")) cap["mcp"]["name"] = s.prefix + "_" + kind;
    if (kind == "image") cap["timeoutSec"] = s.imageTimeoutSec;
  }
  return WriteFileAtomic(JoinPath(dir, "manifest.json"), Dump(m), 0644);
}

// A file that cannot be read yields an empty list, just like a plugin that logged nothing. Fields
// that cannot be read do not drop the line, so callers check that a pid is above 0 before they use
// it.
std::vector<JournalEvent> ReadJournal(const std::string& home, const std::string& id) {
  std::vector<JournalEvent> out;
  auto text = ReadFile(JoinPath(home, "plugins-data/" + id + "/echo-journal.jsonl"));
  if (!text.ok()) return out;
  for (const auto& line : Split(*text, "\n")) {
    if (TrimSpace(line).empty()) continue;
    auto j = ParseJson(line);
    if (!j.ok() || !j->is_object()) continue;  // torn by a kill
    JournalEvent ev;
    (void)ReadString(*j, "event", &ev.event);
    int64_t pid = 0, child = 0;
    (void)ReadInt(*j, "pid", &pid);
    (void)ReadInt(*j, "child", &child);
    ev.pid = static_cast<pid_t>(pid);
    ev.child = static_cast<pid_t>(child);
    (void)ReadBool(*j, "escape", &ev.escape);
    (void)ReadString(*j, "method", &ev.method);
    (void)ReadString(*j, "jobId", &ev.jobId);
    out.push_back(std::move(ev));
  }
  return out;
}

// ---- the process table --------------------------------------------------------------

Result<ProcInfo> ReadProc(pid_t pid) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text.ok()) return text.err();
  // "pid (comm) state ppid pgrp session ..."; comm may hold spaces and ')'.
  size_t close = text->rfind(')');
  // Parsing starts after the last ')', so a name cannot shift the fields: "42 (a) b) S 1 42 42"
  // gives state S, parent 1, group 42 and session 42.
  if (close == std::string::npos) return Err::New("bad stat");
  ProcInfo p;
  p.pid = pid;
  int ppid = 0, pgid = 0, sid = 0;
  char state = '?';
  if (std::sscanf(text->c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgid, &sid) != 4) {
    return Err::New("bad stat");
  }
  p.state = state;
  p.ppid = ppid;
  p.pgid = pgid;
  p.sid = sid;
  return p;
}

// A zombie keeps its /proc entry until its parent reaps it, so states Z and X count as not
// running. Without that test, a killed but unreaped process would look alive.
bool Running(pid_t pid) {
  if (pid <= 0) return false;
  auto p = ReadProc(pid);
  return p.ok() && p->state != 'Z' && p->state != 'X';
}

namespace {
std::vector<pid_t> AllPids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    // Names such as "self" or "meminfo" turn into 0 and are dropped. The list is a snapshot: a
    // process may exit before the caller reads its entry, so callers skip pids whose entry cannot
    // be read.
    int pid = std::atoi(e->d_name);
    if (pid > 0) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}
}  // namespace

// Finds direct children only. A process whose parent has died is given a new parent and no longer
// shows up under the old one.
std::vector<ProcInfo> ChildrenOf(pid_t ppid) {
  std::vector<ProcInfo> out;
  for (pid_t pid : AllPids()) {
    auto p = ReadProc(pid);
    if (p.ok() && p->state != 'Z' && p->state != 'X' && p->ppid == ppid) out.push_back(*p);
  }
  return out;
}

// A process keeps its group when its parent dies, so this still finds orphans that ChildrenOf
// misses, unless they moved to another group.
std::vector<ProcInfo> MembersOfGroups(const std::set<pid_t>& pgids) {
  std::vector<ProcInfo> out;
  for (pid_t pid : AllPids()) {
    auto p = ReadProc(pid);
    if (!p.ok() || p->state == 'Z' || p->state == 'X') continue;
    if (pgids.count(p->pgid)) out.push_back(*p);
  }
  return out;
}

// Returns the pids still running at the deadline; an empty result means all are gone. The pids are
// checked at least once, even with a limit of zero.
std::vector<pid_t> WaitGone(const std::vector<pid_t>& pids, Duration limit) {
  std::vector<pid_t> alive;
  auto deadline = Clock::now() + limit;
  for (;;) {
    alive.clear();
    for (pid_t p : pids) {
      if (Running(p)) alive.push_back(p);
    }
    if (alive.empty() || Clock::now() >= deadline) return alive;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

uint64_t PipeInode(pid_t pid, int fd) {
  char buf[256];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  // readlink does not terminate the text, so one byte is kept back for the NUL. A link reading
  // "pipe:[12345]" gives 12345; 0 means the descriptor is unreadable or not a pipe.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long long ino = 0;
  if (std::sscanf(buf, "pipe:[%llu]", &ino) != 1) return 0;
  return ino;
}

// Both ends of a pipe show the same inode, so a matching link alone does not tell a writer from a
// reader; the open flags in fdinfo do. Processes whose descriptors cannot be listed are skipped,
// and each pid is reported once however many write ends it holds.
std::vector<pid_t> PipeWriters(uint64_t inode) {
  std::vector<pid_t> out;
  const std::string want = "pipe:[" + std::to_string(inode) + "]";
  for (pid_t pid : AllPids()) {
    const std::string base = "/proc/" + std::to_string(pid);
    DIR* d = ::opendir((base + "/fd").c_str());
    if (!d) continue;
    bool writes = false;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char buf[256];
      ssize_t n = ::readlink((base + "/fd/" + e->d_name).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      buf[n] = '\0';
      if (want != buf) continue;
      // "flags:\t0100001" (octal): the access mode tells the write end.
      auto info = ReadFile(base + "/fdinfo/" + e->d_name);
      if (!info.ok()) continue;
      size_t at = info->find("flags:");
      if (at == std::string::npos) continue;
      unsigned long flags = std::strtoul(info->c_str() + at + 6, nullptr, 8);
      // For 0100001 the access bits are 1, which is O_WRONLY; a read end has 0 there.
      if ((flags & O_ACCMODE) == O_WRONLY) {
        writes = true;
        break;
      }
    }
    ::closedir(d);
    if (writes) out.push_back(pid);
  }
  return out;
}

int64_t RssKiB(pid_t pid) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text.ok()) return 0;
  size_t at = text->find("VmRSS:");
  // "VmRSS:" is six characters long and atoll skips the blanks after it, so "VmRSS:   5120 kB"
  // gives 5120. A process that is gone or has no such line gives 0.
  return at == std::string::npos ? 0 : std::atoll(text->c_str() + at + 6);
}

// ---- HTTP ---------------------------------------------------------------------------

Json Resp::json() const {
  // A body that does not parse becomes a null value rather than an error, so callers check the
  // type before they read fields.
  auto j = ParseJson(body);
  return j.ok() ? *j : Json();
}

struct Api::Impl {
  Impl(const std::string& host, int port) : cli(host, port) {}
  httplib::Client cli;
  httplib::Headers headers;
};

Api::Api(std::string host, int port, std::string token) : impl_(std::make_unique<Impl>(host, port)) {
  impl_->headers = {{"X-Kavo-Token", token}};
  impl_->cli.set_keep_alive(true);
}

// Defined here because unique_ptr can delete Impl only where its type is complete.
Api::~Api() = default;

namespace {
Resp FromResult(const httplib::Result& r) {
  Resp out;
  if (!r) {
    // Without an HTTP response only err is filled and status is left untouched; callers take
    // status 0 to mean that the core could not be reached.
    out.err = httplib::to_string(r.error());
    return out;
  }
  out.status = r->status;
  out.body = r->body;
  return out;
}

void SetTimeouts(httplib::Client& cli, int timeoutMs) {
  // The limit applies to connecting, reading and writing separately, so a whole call may take
  // longer than timeoutMs. It is stored in the client, which is why each request sets it again.
  auto d = milliseconds(timeoutMs);
  cli.set_connection_timeout(d);
  cli.set_read_timeout(d);
  cli.set_write_timeout(d);
}
}  // namespace

Resp Api::Get(const std::string& path, int timeoutMs) {
  SetTimeouts(impl_->cli, timeoutMs);
  return FromResult(impl_->cli.Get(path, impl_->headers));
}

Resp Api::Post(const std::string& path, const Json& body, int timeoutMs) {
  SetTimeouts(impl_->cli, timeoutMs);
  return FromResult(impl_->cli.Post(path, impl_->headers, Dump(body), "application/json"));
}

// ---- the core -----------------------------------------------------------------------

std::string CoreBinary() { return KAVO_MEDIA_BIN; }

Result<std::unique_ptr<Core>> Core::Start(const Options& o, Duration readyWithin) {
  platform::SpawnOptions so;
  so.path = o.bin;
  // Port 0 lets the system pick a free port, so the real one has to be read from the core's
  // output.
  so.args = {"--no-browser", "--addr", "127.0.0.1:0", "--plugins-dir", o.pluginsDir};
  for (const auto& e : platform::Environ()) {
    if (HasPrefix(e, "KAVO_")) continue;  // nothing of the caller's own setup leaks in
    so.env.push_back(e);
  }
  so.env.push_back("KAVO_MEDIA_HOME=" + o.home);
  so.env.push_back("KAVO_MEDIA_OUTPUTS=" + o.outputs);
  auto child = platform::Spawn(so);
  if (!child.ok()) return Wrap(child.err(), "start " + o.bin);
  std::unique_ptr<Core> c(new Core());
  c->child_ = std::move(*child);
  c->logPath_ = o.logPath;
  // The drainer must run before the wait below, since it fires both events. It keeps a raw pointer
  // to the Core, which stays valid because the object is on the heap and its destructor joins the
  // thread.
  c->drainer_ = std::thread([p = c.get()] { p->drain(); });

  // Index 0 is the address event; anything else means the output ended or time ran out. Returning
  // then destroys c, which kills the child.
  if (WaitAny({c->urlSeen_, c->ended_}, readyWithin) != 0) {
    return Errorf("core did not print its address (log tail: %s)", c->LogTail().c_str());
  }
  std::string line;
  {
    // The drainer may still be appending to head_, hence the lock. The search cannot fail, as
    // urlSeen_ fires only once the marker and its line end are both there.
    std::lock_guard<std::mutex> l(c->mu_);
    const std::string marker = "Kavo Media Core đang chạy: http://";
    size_t at = c->head_.find(marker) + marker.size();
    size_t end = c->head_.find('\n', at);
    line = TrimSpace(c->head_.substr(at, end - at));
  }
  size_t colon = line.rfind(':');
  c->host_ = line.substr(0, colon);
  c->port_ = std::atoi(line.c_str() + colon + 1);
  auto tok = ReadFile(JoinPath(o.home, "local.token"));
  if (!tok.ok()) return Wrap(tok.err(), "read token");
  c->token_ = TrimSpace(*tok);
  return c;
}

void Core::drain() {
  std::ofstream log(logPath_, std::ios::app);
  char buf[16384];
  for (;;) {
    // Reading goes on after the address is found, because a child whose stderr pipe is full would
    // block on its next write.
    auto n = child_->stderr_r.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    log.write(buf, static_cast<std::streamsize>(*n));
    std::lock_guard<std::mutex> l(mu_);
    // Only the start of the output is kept in memory; the log gets everything. The whole of head_
    // is searched each time because the marker or its line end may be split between two reads.
    if (head_.size() < 65536) {
      head_.append(buf, *n);
      size_t at = head_.find("Kavo Media Core đang chạy: http://");  // printed once serving
      if (at != std::string::npos && head_.find('\n', at) != std::string::npos) urlSeen_.Fire();
    }
  }
  // Flushed before ended_ fires, so that Start's error message after an early exit can quote the
  // complete log.
  log.flush();
  ended_.Fire();
}

Core::~Core() {
  // The order matters: the child is ended first, then the read is interrupted, because another
  // process holding the inherited stderr could keep the pipe open and the join waiting. The child
  // is released last, once the drainer no longer uses it.
  if (!Exited()) Kill();
  child_->stderr_r.Interrupt();
  if (drainer_.joinable()) drainer_.join();
  child_->Release();
}

pid_t Core::pid() const { return child_->pid(); }

bool Core::Exited() {
  platform::ExitStatus st;
  return child_->TryWaitExit(&st);
}

// Returns false if the core outlives the limit and leaves it running; Kill or the destructor then
// has to end it.
bool Core::Terminate(Duration limit, platform::ExitStatus* st) {
  ::kill(child_->pid(), SIGTERM);
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (child_->TryWaitExit(st)) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// Waits for the exit, so on return the core writes no more and its files can be examined. Only the
// core's own pid is signalled; plugin processes may live on.
void Core::Kill() {
  ::kill(child_->pid(), SIGKILL);
  child_->WaitExit();
}

std::string Core::LogTail(size_t bytes) const {
  auto text = ReadFile(logPath_);
  if (!text.ok()) return "";
  return text->size() > bytes ? text->substr(text->size() - bytes) : *text;
}

bool IsTerminalStatus(const std::string& s) { return s == "done" || s == "failed" || s == "cancelled"; }

Result<Json> WaitTerminal(Api& api, const std::string& jobId, Duration limit) {
  auto deadline = Clock::now() + limit;
  Json last;
  for (;;) {
    // Failed requests and other statuses are retried until the deadline. The last request may
    // itself take its full timeout, so the call can run past the limit.
    Resp r = api.Get("/api/jobs/" + jobId, 15000);
    if (r.status == 200) {
      last = r.json();
      std::string st;
      if (last.is_object()) (void)ReadString(last, "status", &st);
      if (IsTerminalStatus(st)) return last;
    }
    if (Clock::now() >= deadline) {
      return Errorf("job %s not terminal after the deadline (last: status %d %s)", jobId.c_str(), r.status,
                    r.body.substr(0, 300).c_str());
    }
    std::this_thread::sleep_for(milliseconds(25));
  }
}

bool WaitFor(const std::function<bool()>& cond, Duration limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    // The condition gets one more try at the deadline, so a change that came just after the
    // previous check still counts.
    if (Clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// ---- Lab ----------------------------------------------------------------------------

Lab::Lab(const std::string& name) {
  std::string base = platform::GetEnv("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string tmpl = base + "/kavo-" + name + "-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, NUL-terminated copy. On
  // failure root_ stays empty, which the cleanup code checks for.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) != nullptr) root_ = buf.data();
  (void)MkdirAll(plugins(), 0755);
}

Lab::~Lab() {
  // Must come before the removal, or surviving processes could still create files in the tree
  // being deleted.
  KillLeftovers();
  if (platform::GetEnv("KAVO_RELIABILITY_KEEP").empty() && !root_.empty()) (void)RemoveAll(root_);
  else std::cerr << "kept " << root_ << "\n";
}

Err Lab::Install(const PluginSetup& s) {
  if (Err e = InstallEchoPlugin(plugins(), s)) return e;
  ids_.push_back(s.id);
  return Err();
}

Result<std::unique_ptr<Core>> Lab::StartCore() {
  Core::Options o;
  o.bin = CoreBinary();
  o.home = home();
  o.outputs = outputs();
  o.pluginsDir = plugins();
  // Each start gets its own log, core-1.log, core-2.log and so on, so a restart does not mix its
  // output with the previous core's.
  o.logPath = root_ + "/core-" + std::to_string(++starts_) + ".log";
  return Core::Start(o, seconds(60));
}

// The pids come from the journals, so they include plugins that have already exited; use Running
// or WaitGone to see which are alive.
std::vector<pid_t> Lab::PluginPids() const {
  std::vector<pid_t> out;
  for (const auto& id : ids_) {
    for (const auto& ev : ReadJournal(home(), id)) {
      if (ev.event == "start" && ev.pid > 0) out.push_back(ev.pid);
    }
  }
  return out;
}

std::vector<JournalEvent> Lab::Grandchildren() const {
  std::vector<JournalEvent> out;
  for (const auto& id : ids_) {
    for (const auto& ev : ReadJournal(home(), id)) {
      if (ev.event == "grandchild" && ev.child > 0) out.push_back(ev);
    }
  }
  return out;
}

namespace {
std::string ExeOf(pid_t pid) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return buf;
}
}  // namespace

void Lab::KillLeftovers() const {
  // With an empty root the prefix below would be just "/", which matches the executable path of
  // any process, and all of them would be killed.
  if (root_.empty()) return;
  // Plugins run an executable copied under the root; everything they start
  // inherits their environment, whose KAVO_DATA_DIR lies under our home.
  // Nothing else can match either mark.
  const std::string mark = "KAVO_DATA_DIR=" + home() + "/";
  for (pid_t pid : AllPids()) {
    // The slash at the end keeps a root such as /tmp/kavo-crash-abc from matching a sibling whose
    // name merely starts the same way.
    bool ours = HasPrefix(ExeOf(pid), root_ + "/");
    if (!ours) {
      auto env = ReadFile("/proc/" + std::to_string(pid) + "/environ");
      if (env.ok()) {
        // Entries in environ are separated by NUL bytes. The separator is built with an explicit
        // length because the literal "\0" would convert to an empty string.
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
