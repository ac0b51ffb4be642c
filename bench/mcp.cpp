// The MCP server's own cost, measured from a client of the real
// `kavo-media mcp` over its standard input and output:
//   M1  tools/call of an instant capability (bench.noop), in-process mode,
//       against the same job run by Service::Invoke in this process
//       (target: ≤ 1 ms added at the median)
//   M2  the same with a running core (the MCP process uses it over HTTP),
//       against Invoke of a Remote of that core in this process (≤ 2 ms)
//   M3  100 tools/call sent at once, each mode: all answered, none an error
//   M4  with a running core: initialize → first tools/list answer in a new
//       process (≤ 50 ms at the median), and from the program's start
// The MCP call and the direct call alternate, so load on the machine
// weighs on both sides alike.
// Usage: kavo_bench_mcp [--runs N] [--table FILE]
#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>

#include "bench/benchutil.h"
#include "cmd/kavo-media/assembly.h"
#include "core/base/json.h"
#include "core/base/mutex.h"
#include "core/base/text.h"
#include "core/config/config.h"
#include "core/facade/cli/remote.h"
#include "core/platform/fs.h"
#include "core/platform/process.h"
#include "testdata/plugins/test_plugins.h"
#include "tests/harness/harness.h"

namespace kavo::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kCap[] = "bench.noop";

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A client of one `kavo-media mcp` process: numbered requests, answers
// matched by id on a reader thread.
class McpClient {
 public:
  static Result<std::unique_ptr<McpClient>> Start(const std::vector<std::string>& env) {
    platform::SpawnOptions so;
    so.path = e2e::CoreBinary();
    so.args = {"mcp"};
    for (const auto& e : platform::Environ()) {
      if (!HasPrefix(e, "KAVO_")) so.env.push_back(e);
    }
    so.env.insert(so.env.end(), env.begin(), env.end());
    auto child = platform::Spawn(so);
    if (!child.ok()) return child.err();
    auto c = std::unique_ptr<McpClient>(new McpClient(std::move(*child)));
    return c;
  }

  ~McpClient() {
    child_->stdin_w.Close();
    (void)child_->WaitExit();
    out_reader_.join();
    err_reader_.join();
  }

  // Sends a request and returns its id without waiting.
  int64_t Send(const std::string& method, const Json& params) {
    int64_t id;
    {
      MutexLock l(&mu_);
      id = ++last_id_;
    }
    Write({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    return id;
  }

  void Notify(const std::string& method) { Write({{"jsonrpc", "2.0"}, {"method", method}}); }

  // The answer of request `id` (its "result", or an error naming its "error").
  Result<Json> Wait(int64_t id) {
    auto deadline = Clock::now() + 60s;
    MutexLock l(&mu_);
    while (answers_.find(id) == answers_.end()) {
      if (ended_ || !arrived_.WaitUntil(&mu_, deadline)) {
        if (answers_.count(id)) break;
        return Errorf("no answer to request %lld (stderr: %s)", static_cast<long long>(id), stderr_.c_str());
      }
    }
    Json answer = std::move(answers_[id]);
    answers_.erase(id);
    if (answer.contains("error")) return Errorf("error answer: %s", Dump(answer["error"]).c_str());
    return answer["result"];
  }

  Result<Json> Call(const std::string& method, const Json& params) { return Wait(Send(method, params)); }

  Err Initialize() {
    Json params = {{"protocolVersion", "2025-06-18"},
                   {"capabilities", Json::object()},
                   {"clientInfo", {{"name", "kavo-bench"}, {"version", "1"}}}};
    auto r = Call("initialize", params);
    if (!r.ok()) return r.err();
    Notify("notifications/initialized");
    return Err();
  }

 private:
  explicit McpClient(std::unique_ptr<platform::Child> child) : child_(std::move(child)) {
    out_reader_ = std::thread([this] { ReadAnswers(); });
    err_reader_ = std::thread([this] {
      char buf[4096];
      while (auto n = child_->stderr_r.Read(buf, sizeof buf)) {
        if (!n.ok() || *n == 0) break;
        MutexLock l(&mu_);
        if (stderr_.size() < 65536) stderr_.append(buf, *n);
      }
    });
  }

  void Write(const Json& message) {
    std::string line = Dump(message) + "\n";
    MutexLock l(&write_mu_);
    (void)child_->stdin_w.WriteAll(line.data(), line.size());
  }

  void ReadAnswers() {
    std::string pending;
    char buf[65536];
    while (auto n = child_->stdout_r.Read(buf, sizeof buf)) {
      if (!n.ok() || *n == 0) break;
      pending.append(buf, *n);
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto msg = ParseJson(std::string_view(pending).substr(start, nl - start));
        if (!msg.ok() || !msg->contains("id") || !(*msg)["id"].is_number_integer()) continue;
        const int64_t id = (*msg)["id"].get<int64_t>();
        MutexLock l(&mu_);
        answers_[id] = std::move(*msg);
        arrived_.SignalAll();
      }
      pending.erase(0, start);
    }
    MutexLock l(&mu_);
    ended_ = true;
    arrived_.SignalAll();
  }

  std::unique_ptr<platform::Child> child_;
  Mutex write_mu_;  // one whole line per write
  Mutex mu_;
  CondVar arrived_;
  int64_t last_id_ GUARDED_BY(mu_) = 0;
  std::map<int64_t, Json> answers_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  std::string stderr_ GUARDED_BY(mu_);
  std::thread out_reader_;
  std::thread err_reader_;
};

// The MCP name under which the server lists bench.noop.
Result<std::string> NoopTool(McpClient& c) {
  auto tools = c.Call("tools/list", Json::object());
  if (!tools.ok()) return tools.err();
  for (const auto& t : (*tools)["tools"]) {
    std::string name = t.value("name", "");
    if (name.find("noop") != std::string::npos) return name;
  }
  return Errorf("no tool for %s in %s", kCap, Dump(*tools).c_str());
}

bool IsErrorResult(const Json& result) { return result.value("isError", false); }

struct Overhead {
  double mcp_ms = 0;
  double direct_ms = 0;
};

// Medians of `runs` MCP calls and as many direct Invokes, alternating.
Result<Overhead> MeasureOverhead(McpClient& c, const std::string& tool, contract::Service& direct, int runs) {
  const Json args = {{"name", tool}, {"arguments", {{"prompt", "x"}}}};
  std::vector<double> mcp, straight;
  for (int i = 0; i < runs + 10; ++i) {  // the first ten warm both sides up
    auto t0 = Clock::now();
    auto r = c.Call("tools/call", args);
    double m = MsSince(t0);
    if (!r.ok()) return r.err();
    if (IsErrorResult(*r)) return Errorf("tool error: %s", Dump(*r).c_str());
    t0 = Clock::now();
    auto out = direct.Invoke(Context::Background(), kCap, Json{{"prompt", "x"}}, nullptr);
    double d = MsSince(t0);
    if (!out.ok()) return Wrapf(out.err(), "direct invoke");
    if (i >= 10) {
      mcp.push_back(m);
      straight.push_back(d);
    }
  }
  return Overhead{Median(mcp), Median(straight)};
}

// 100 calls written at once; the wall time until the last answer.
Result<double> Burst(McpClient& c, const std::string& tool, int calls) {
  const Json args = {{"name", tool}, {"arguments", {{"prompt", "x"}}}};
  auto t0 = Clock::now();
  std::vector<int64_t> ids;
  for (int i = 0; i < calls; ++i) ids.push_back(c.Send("tools/call", args));
  int failed = 0;
  for (int64_t id : ids) {
    auto r = c.Wait(id);
    if (!r.ok() || IsErrorResult(*r)) ++failed;
  }
  double ms = MsSince(t0);
  if (failed > 0) return Errorf("%d of %d calls failed", failed, calls);
  return ms;
}

Row OverheadRow(const std::string& id, const std::string& what, const std::string& reference,
                const Result<Overhead>& o, double target_ms) {
  Row r;
  r.id = id;
  r.what = what;
  r.target = "≤ +" + Fixed(target_ms, 0) + " ms";
  r.command = "build/release/bench/kavo_bench_mcp";
  if (!o.ok()) {
    r.figure = "not run";
    r.baseline = "-";
    r.result = o.err().Text();
    return r;
  }
  double added = o->mcp_ms - o->direct_ms;
  r.figure = Fixed(o->mcp_ms, 2) + " ms median";
  r.baseline = reference + ": " + Fixed(o->direct_ms, 2) + " ms";
  r.result = (added >= 0 ? "+" : "−") + Fixed(std::abs(added), 2) + " ms";
  r.pass = added <= target_ms;
  return r;
}

Row BurstRow(const std::string& what, const Result<double>& ms, int calls) {
  Row r;
  r.id = "M3";
  r.what = what;
  r.baseline = "-";
  r.target = "all answered, no error";
  r.command = "build/release/bench/kavo_bench_mcp";
  if (!ms.ok()) {
    r.figure = "not run";
    r.result = ms.err().Text();
    return r;
  }
  r.figure = std::to_string(calls) + "/" + std::to_string(calls) + " answered in " + Fixed(*ms, 1) + " ms";
  r.result = "0 errors";
  r.pass = true;
  return r;
}

// With a running core: the time from sending initialize to the answer of
// the first tools/list (the session's first use of the core), and from
// the program's start to that answer; medians over `runs` new processes.
struct FirstListTimes {
  double from_initialize_ms = 0;
  double from_start_ms = 0;
};

Result<FirstListTimes> FirstList(const std::vector<std::string>& env, int runs) {
  std::vector<double> from_initialize, from_start;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto c = McpClient::Start(env);
    if (!c.ok()) return c.err();
    // A ping is answered once the program reads its input (and connects
    // nowhere): the start-up is over.
    if (auto pong = (*c)->Call("ping", Json::object()); !pong.ok()) return pong.err();
    auto t1 = Clock::now();
    if (Err e = (*c)->Initialize()) return e;
    auto tools = (*c)->Call("tools/list", Json::object());
    if (!tools.ok()) return tools.err();
    if ((*tools)["tools"].size() < 4) return Errorf("tools/list without the core's tools: %s", Dump(*tools).c_str());
    from_start.push_back(MsSince(t0));
    from_initialize.push_back(MsSince(t1));
  }
  return FirstListTimes{Median(from_initialize), Median(from_start)};
}

// One `kavo-media mcp` session measured against `direct`: the row `id`
// (cost per call, target `target_ms` added) and an M3 row (a burst).
Err MeasureSession(const std::vector<std::string>& env, const std::string& id, const std::string& mode,
                   const std::string& reference, contract::Service& direct, double target_ms, int runs, int calls,
                   const std::string& table) {
  auto c = McpClient::Start(env);
  if (!c.ok()) return c.err();
  if (Err e = (*c)->Initialize()) return e;
  auto tool = NoopTool(**c);
  if (!tool.ok()) return tool.err();
  EmitRow(OverheadRow(id, "MCP tools/call of an instant capability, " + mode + ", " + std::to_string(runs) + " calls",
                      reference, MeasureOverhead(**c, *tool, direct, runs), target_ms),
          table);
  EmitRow(BurstRow(std::to_string(calls) + " concurrent tools/call, " + mode, Burst(**c, *tool, calls), calls), table);
  return Err();
}

int Fail(const std::string& what, const Err& e) {
  std::cerr << "kavo_bench_mcp: " << what << ": " << e.Text() << "\n";
  return 1;
}

int Main(int argc, char** argv) {
  Args args(argc, argv);
  const int runs = static_cast<int>(args.Num("runs", 300));
  const int calls = static_cast<int>(args.Num("calls", 100));
  const std::string table = args.Str("table", "");
  TempDir tmp("kavo-bench-mcp");
  const std::string plugins = JoinPath(tmp.Path(), "plugins");
  Err copied = MkdirAll(plugins, 0755);
  if (!copied) copied = e2e::CopyTree(testplugins::kBinBenchDir, JoinPath(plugins, "bin-bench"));
  if (copied) return Fail("plugins", copied);

  // In-process: the MCP process and this process each build their own
  // service over the same plugins folder, on data homes of their own.
  const std::vector<std::string> local_env = {
      "KAVO_MEDIA_HOME=" + JoinPath(tmp.Path(), "mcp-home"), "KAVO_MEDIA_OUTPUTS=" + JoinPath(tmp.Path(), "mcp-out"),
      "KAVO_MEDIA_PLUGINS_DIR=" + plugins, "KAVO_MEDIA_ADDR=127.0.0.1:1"};
  ::setenv("KAVO_MEDIA_HOME", JoinPath(tmp.Path(), "direct-home").c_str(), 1);
  ::setenv("KAVO_MEDIA_OUTPUTS", JoinPath(tmp.Path(), "direct-out").c_str(), 1);
  ::setenv("KAVO_MEDIA_PLUGINS_DIR", plugins.c_str(), 1);
  auto cfg = config::Load("");
  if (!cfg.ok()) return Fail("config", cfg.err());
  auto conn = cmd::LocalConnector(*cfg, Logger())(Context::Background());
  if (!conn.ok()) return Fail("in-process service", conn.err());
  if (Err e = MeasureSession(local_env, "M1", "in-process", "Service::Invoke in one process", *conn->service, 1,
                             runs, calls, table)) {
    return Fail("in-process session", e);
  }
  conn->cleanup();

  e2e::CoreOptions o;
  o.bin = e2e::CoreBinary();
  o.home = JoinPath(tmp.Path(), "core-home");
  o.outputs = JoinPath(tmp.Path(), "core-out");
  o.plugins = plugins;
  auto core = e2e::CoreProcess::Start(o);
  if (!core.ok()) return Fail("start core", core.err());
  const std::vector<std::string> remote_env = {"KAVO_MEDIA_HOME=" + o.home, "KAVO_MEDIA_OUTPUTS=" + o.outputs,
                                               "KAVO_MEDIA_ADDR=" + (*core)->HostPort()};
  auto remote = cli::NewRemote("http://" + (*core)->HostPort(), (*core)->Token());
  if (Err e = MeasureSession(remote_env, "M2", "running core", "Remote::Invoke in one process", *remote, 2, runs,
                             calls, table)) {
    return Fail("remote session", e);
  }
  const int starts = std::max(5, runs / 15);
  auto first = FirstList(remote_env, starts);
  Row r;
  r.id = "M4";
  r.what = "`kavo-media mcp`, running core: initialize sent → first tools/list answer (" + std::to_string(starts) +
           " new processes)";
  r.baseline = "-";
  r.target = "≤ 50 ms";
  r.command = "build/release/bench/kavo_bench_mcp";
  if (first.ok()) {
    r.figure = Fixed(first->from_initialize_ms, 1) + " ms median";
    r.result = "from the program's start: " + Fixed(first->from_start_ms, 1) + " ms";
    r.pass = first->from_initialize_ms <= 50;
  } else {
    r.figure = "not run";
    r.result = first.err().Text();
  }
  EmitRow(r, table);
  (*core)->Stop(10s);
  return 0;
}

}  // namespace
}  // namespace kavo::bench

int main(int argc, char** argv) { return kavo::bench::Main(argc, argv); }
