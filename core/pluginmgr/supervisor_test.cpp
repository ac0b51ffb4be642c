// The plugin host against real plugin processes (python, node and a compiled
// one), with every product duration shrunk through options. After each test
// no plugin process or grandchild may be alive.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/contract/manifest.h"
#include "core/platform/fs.h"
#include "core/platform/process.h"
#include "core/pluginmgr/pluginmgr.h"
#include "testdata/plugins/test_plugins.h"

namespace kavo::pluginmgr {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;

// Checks about every 10 ms and once more after the limit, so a condition that turns true during
// the last sleep still counts.
bool Eventually(const std::function<bool()>& cond, Duration limit = seconds(15)) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return cond();
}

// Alive and not a zombie.
bool Alive(int pid) {
  // Zero and negative numbers must not reach kill, where they address process groups. Signal 0
  // delivers nothing and only tests that the process exists, which is also true of a zombie.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  // The state letter stands two characters after the last closing parenthesis. The search runs
  // from the end because the process name may contain one itself: in "12 (a) b) Z 1" the first
  // would give "b", the last gives "Z". Text without that shape counts as alive.
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

std::shared_ptr<contract::Error> CodeOf(const Err& e) { return contract::AsError(e); }

// One echo plugin per runtime. The name becomes part of plugin ids and test names; cap is the
// capability its jobs ask for.
struct Runtime {
  const char* name;
  const char* dir;
  const char* cap;
};

const Runtime kPy{"py", testplugins::kPyEchoDir, "pyecho.image"};
const Runtime kNode{"node", testplugins::kNodeEchoDir, "nodeecho.image"};
const Runtime kBin{"bin", testplugins::kBinEchoDir, "binecho.image"};

class HostTest : public testing::Test {
 protected:
  std::string root;
  // Shared with the logger, which a late cancel task may still hold.
  struct LogStore {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<LogStore> store = std::make_shared<LogStore>();
  std::unique_ptr<Manager> mgr;
  std::set<int> extraPids;  // grandchildren learnt from results
  std::atomic<int> jobSeq{0};  // jobs are submitted from several threads

  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/pluginmgr-hostXXXXXX";
    root = mkdtemp(tmpl);
  }

  // The order matters: closing the manager ends the processes, the journals then tell which ones
  // existed, and only after that may the folder holding those journals go.
  void TearDown() override {
    if (mgr) {
      // The result is ignored because a test may have closed the manager already or may have done
      // so with an ended context.
      mgr->Close(Context::Background()).IgnoreError();
      mgr.reset();
    }
    for (int pid : AllPids()) {
      // A survivor fails the test and is then killed, so that it cannot disturb the tests that
      // follow.
      EXPECT_TRUE(Eventually([&] { return !Alive(pid); }, seconds(5))) << "process left alive: " << pid;
      if (Alive(pid)) {
        ::kill(pid, SIGKILL);
      }
    }
    RemoveAll(root).IgnoreError();
  }

  // Health checks and the idle stop are set to 600 s, far beyond a test's length, so they act only
  // in tests that shorten them. Backoff and grace are cut to milliseconds to keep crashes and
  // stops quick.
  Options Opts() {
    Options o;
    o.CoreVersion = "1.2.0";
    o.HealthInterval = seconds(600);
    o.IdleTimeout = seconds(600);
    o.BackoffBase = milliseconds(20);
    o.BackoffMax = milliseconds(200);
    o.ShutdownGrace = milliseconds(500);
    o.DescribeTimeout = seconds(10);
    o.Log = Logger::ToSink(
        [store = store](std::string_view line) {
          std::lock_guard<std::mutex> l(store->mu);
          store->lines.emplace_back(line);
        },
        LogLevel::kDebug);
    return o;
  }

  // The deadline grace of 100 ms is added to each job limit, so a job given 200 ms ends after
  // about 300 ms. A stop allows 500 ms after the shutdown request and 300 ms after SIGTERM.
  void NewManager(Options o, Duration cancelWait = milliseconds(500)) {
    Manager::Timings t;
    t.cancelWait = cancelWait;
    t.deadlineGrace = milliseconds(100);
    t.termGrace = milliseconds(300);
    mgr = std::make_unique<Manager>(std::move(o), t);
  }

  // Looks at what has been logged so far and does not wait, so a line written later by a
  // background task needs Eventually around this call.
  bool Logged(const std::string& needle) {
    std::lock_guard<std::mutex> l(store->mu);
    for (const auto& s : store->lines) {
      if (s.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Copies a plugin folder under the given id, with start-up switches.
  contract::PluginSpec Install(const Runtime& rt, const std::string& id, Json behave = Json(),
                               std::function<void(Json&)> edit = nullptr) {
    std::string dir = root + "/plugins/" + id;
    // An Err converts to true when it holds an error, so EXPECT_FALSE on a call returning one
    // means that it succeeded.
    EXPECT_FALSE(MkdirAll(root + "/plugins", 0755));
    platform::SpawnOptions cp;
    // cp turns dir itself into the copy only if it does not exist yet, which is why just the
    // parent folder is created above.
    cp.path = "/bin/cp";
    cp.args = {"-r", rt.dir, dir};
    EXPECT_FALSE(platform::RunCaptured(cp, seconds(30), nullptr));
    Json m = ParseJson(ReadFile(dir + "/manifest.json").value()).value();
    // Each copy gets its own id, so one plugin folder can serve many registrations. The edit runs
    // afterwards and sees the final id.
    m["id"] = id;
    if (edit) edit(m);
    EXPECT_FALSE(WriteFileAtomic(dir + "/manifest.json", Dump(m), 0644));
    if (!behave.is_null()) {
      // Switches in this file act on the plugin from its start; the "behave" entry that Params
      // puts into a job's input affects that job alone.
      EXPECT_FALSE(WriteFileAtomic(dir + "/behave.json", Dump(behave), 0644));
    }
    auto parsed = contract::ParseManifest(Dump(m));
    EXPECT_TRUE(parsed.ok()) << parsed.err().Text();
    contract::PluginSpec spec;
    spec.Manifest = std::make_shared<contract::Manifest>(parsed.value());
    spec.Dir = dir;
    // Not created here: RunStart makes this folder before it spawns the plugin, and the plugin
    // keeps its journal in it.
    spec.DataDir = root + "/data/" + id;
    spec.OutputRoot = root + "/out";
    spec.LogDir = root + "/logs";
    return spec;
  }

  // Only registers; the process starts with the first use or an explicit Start.
  std::string Register(const Runtime& rt, const std::string& id, Json behave = Json(),
                       std::function<void(Json&)> edit = nullptr) {
    EXPECT_FALSE(mgr->Register(Install(rt, id, behave, edit)));
    return id;
  }

  // A missing file means that the plugin has not run yet and gives an empty list. Pieces that are
  // not JSON objects are skipped, such as the empty one after the last newline.
  std::vector<Json> Journal(const std::string& id) {
    std::vector<Json> out;
    auto text = ReadFile(root + "/data/" + id + "/echo-journal.jsonl");
    if (!text.ok()) return out;
    for (const auto& line : Split(text.value(), "\n")) {
      auto j = ParseJson(line);
      if (j.ok() && j->is_object()) out.push_back(j.value());
    }
    return out;
  }

  // Covers every process that ever wrote to a journal in this test, including those long gone. An
  // event without a pid adds 0, which Alive reports as dead.
  std::set<int> AllPids() {
    std::set<int> pids = extraPids;
    auto names = ReadDirNames(root + "/data");
    if (!names.ok()) return pids;
    for (const auto& id : names.value()) {
      for (const auto& ev : Journal(id)) {
        if (ev.value("event", "") == "start") pids.insert(ev.value("pid", 0));
        if (ev.value("event", "") == "grandchild") pids.insert(ev.value("child", 0));
      }
    }
    return pids;
  }

  // Counts processes and not successful starts: one that failed its describe still left a start
  // event.
  int Starts(const std::string& id) {
    int n = 0;
    for (const auto& ev : Journal(id)) n += ev.value("event", "") == "start";
    return n;
  }

  // Every job gets a fresh id and with it an output folder of its own, even when several threads
  // call this at once. A deadlineMs of 0 means no limit.
  contract::GenerateParams Params(const std::string& cap, Json behave = Json(), int64_t deadlineMs = 0) {
    contract::GenerateParams p;
    p.JobID = "job_" + std::to_string(++jobSeq);
    p.Capability = cap;
    p.Input = Json{{"prompt", "xin chào"}};
    if (!behave.is_null()) p.Input["behave"] = behave;
    p.OutputDir = root + "/out/" + p.JobID;
    EXPECT_FALSE(MkdirAll(p.OutputDir, 0755));
    p.DeadlineMs = deadlineMs;
    return p;
  }

  // An unknown id fails the test but still yields a default status, so the caller never
  // dereferences an empty optional.
  contract::PluginStatus St(const std::string& id) {
    auto s = mgr->Status(id);
    EXPECT_TRUE(s.has_value());
    return s.value_or(contract::PluginStatus{});
  }
};

// ---- per runtime ---------------------------------------------------------------------------

class RuntimeTest : public HostTest, public testing::WithParamInterface<Runtime> {};

TEST_P(RuntimeTest, MainPathStartGenerateCallStop) {
  NewManager(Opts());
  const Runtime rt = GetParam();
  std::string id = Register(rt, std::string(rt.name) + "-main");
  // Registering alone starts nothing.
  EXPECT_EQ(St(id).State, "INSTALLED");

  // The sink may run on another thread than this one, so the list is guarded.
  std::mutex mu;
  std::vector<contract::ProgressParams> progress;
  auto params = Params(rt.cap);
  auto res = mgr->Generate(Context::Background(), id, params, [&](const contract::ProgressParams& p) {
    std::lock_guard<std::mutex> l(mu);
    progress.push_back(p);
  });
  ASSERT_TRUE(res.ok()) << res.err().Text();
  // Fatal on purpose, since the lines below index the first file.
  ASSERT_EQ(res->Files.size(), 1u);
  EXPECT_TRUE(PathExists(res->Files[0].Path));
  EXPECT_EQ(res->Files[0].Mime, "image/png");
  EXPECT_EQ(progress.size(), 3u);
  EXPECT_EQ(res->Meta["jobId"], params.JobID);

  auto st = St(id);
  EXPECT_EQ(st.State, "READY");
  EXPECT_GT(st.PID, 0);
  ASSERT_TRUE(st.Describe);
  EXPECT_EQ(st.Describe->ID, id);
  EXPECT_FALSE(st.StartedAt.IsZero());

  auto pong = mgr->Call(Context::Background(), id, "echo.ping", Json{{"x", 1}});
  ASSERT_TRUE(pong.ok()) << pong.err().Text();
  EXPECT_EQ(pong.value()["pong"], true);
  // The matching pid shows that the call was served by the process the job had started, not by a
  // new one.
  EXPECT_EQ(pong.value()["pid"], st.PID);
  auto unknown = mgr->Call(Context::Background(), id, "echo.nothing", Json());
  ASSERT_FALSE(unknown.ok());
  // The plugin's own error code passes through unchanged; -32601 is JSON-RPC's "method not found".
  EXPECT_EQ(CodeOf(unknown.err())->Code, -32601);

  // The plugin saw describe with the core's info, in the order of the ids.
  auto journal = Journal(id);
  std::vector<std::string> methods;
  for (const auto& ev : journal) {
    if (ev.value("event", "") == "recv") methods.push_back(ev.value("method", ""));
  }
  // Describe must come ahead of the job that caused the start, because EnsureStarted hands out a
  // process only after the handshake.
  ASSERT_GE(methods.size(), 3u);
  EXPECT_EQ(methods[0], "describe");
  EXPECT_EQ(methods[1], "generate");

  // A polite stop: the plugin exits on "shutdown" without any signal.
  ASSERT_FALSE(mgr->Stop(Context::Background(), id, false));
  st = St(id);
  EXPECT_EQ(st.State, "STOPPED");
  EXPECT_EQ(st.Reason, "stopped");
  EXPECT_EQ(st.PID, 0);
  EXPECT_FALSE(Alive(pong.value()["pid"].get<int>()));
  // The stop logs this line when the grace runs out, so its absence shows that the shutdown
  // request was enough.
  EXPECT_FALSE(Logged("sending SIGTERM"));
  EXPECT_TRUE(PathExists(root + "/logs/" + id + ".log"));
}

TEST_P(RuntimeTest, CrashFailsTheCallerThenRestartsAfterBackoff) {
  Options o = Opts();
  NewManager(o);
  const Runtime rt = GetParam();
  std::string id = Register(rt, std::string(rt.name) + "-crash");
  // This job starts the plugin on demand and then makes it exit with code 3, which ends up in the
  // reason below.
  auto res = mgr->Generate(Context::Background(), id, Params(rt.cap, "crash"), nullptr);
  ASSERT_FALSE(res.ok());
  auto e = CodeOf(res.err());
  // A crash under a running job has its own code, distinct from the -32021 of a plugin that cannot
  // be used at all, and it is marked as retryable.
  EXPECT_EQ(e->Code, -32022);
  EXPECT_EQ(e->Message, "plugin_crashed");
  EXPECT_EQ(e->Data->Reason, "exited (code 3)");
  EXPECT_TRUE(e->Data->Retryable);
  EXPECT_TRUE(Logged("plugin crashed"));
  // The timer brings it back on its own.
  EXPECT_TRUE(Eventually([&] { return St(id).State == "READY"; }));
  // One start by the job and one by the timer. Restarts is 1 because it counts the single crash.
  EXPECT_EQ(Starts(id), 2);
  EXPECT_EQ(St(id).Restarts, 1);
  auto ok = mgr->Generate(Context::Background(), id, Params(rt.cap), nullptr);
  EXPECT_TRUE(ok.ok()) << ok.err().Text();
}

TEST_P(RuntimeTest, IgnoredShutdownAndSigtermEndWithSigkill) {
  NewManager(Opts());
  const Runtime rt = GetParam();
  // Both polite ways are refused, so the stop has to go through all its stages: 500 ms for
  // shutdown, then 300 ms for SIGTERM, then SIGKILL.
  std::string id = Register(rt, std::string(rt.name) + "-stubborn",
                            Json{{"shutdown", "ignore"}, {"ignoreSigterm", true}});
  ASSERT_FALSE(mgr->Start(Context::Background(), id));
  int pid = St(id).PID;
  ASSERT_TRUE(Alive(pid));
  ASSERT_FALSE(mgr->Stop(Context::Background(), id, false));
  EXPECT_TRUE(Logged("plugin did not exit after shutdown, sending SIGTERM"));
  EXPECT_TRUE(Logged("plugin did not exit after SIGTERM, killing"));
  EXPECT_FALSE(Logged("plugin still alive after SIGKILL"));
  // No waiting here: Stop must not return before the process is gone.
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(St(id).State, "STOPPED");
}

TEST_P(RuntimeTest, HealthDownThreeTimesKillsAndMarksHealthFailed) {
  Options o = Opts();
  // With a check every 50 ms, three failures in a row take only a fraction of a second.
  o.HealthInterval = milliseconds(50);
  o.BackoffBase = seconds(600);  // stay CRASHED so the state can be read
  // Raised together with the base, since the 200 ms maximum from Opts would lie below it.
  o.BackoffMax = seconds(600);
  NewManager(o);
  const Runtime rt = GetParam();
  std::string id = Register(rt, std::string(rt.name) + "-sick", Json{{"health", "down"}});
  ASSERT_FALSE(mgr->Start(Context::Background(), id));
  int pid = St(id).PID;
  EXPECT_TRUE(Eventually([&] { return St(id).State == "CRASHED"; }));
  auto st = St(id);
  EXPECT_EQ(st.Reason, "health_failed");
  ASSERT_TRUE(st.LastHealth);
  EXPECT_EQ(st.LastHealth->Status, "down");
  // The log shows that the kill came at the third failure and not at the first.
  EXPECT_TRUE(Logged("fails=3"));
  EXPECT_FALSE(Alive(pid));
  // Any use starts a CRASHED plugin at once, without waiting for the timer.
  ASSERT_FALSE(mgr->Start(Context::Background(), id));
  // The switch is still in the plugin's folder, so the new process is just as sick and stays READY
  // only until its own checks have failed.
  EXPECT_EQ(St(id).State, "READY");
}

TEST_P(RuntimeTest, DescribeProblemsFaultTheStart) {
  const Runtime rt = GetParam();
  struct Case {
    Json behave;
    // An empty message is not compared, for cases where only the reason is fixed.
    std::string reason, message;
  } cases[] = {
      {Json{{"describe", "wrong-version"}}, "describe_mismatch",
       "describe_mismatch: version \"1.0.0.0\" != manifest \"1.0.0\""},
      {Json{{"describe", "not-ready"}}, "not_ready", "plugin not ready: not_ready"},
      {Json{{"describe", "silent"}}, "describe_timeout", "describe_timeout: engine_timeout (-32005): Hết thời gian chờ"},
      {Json{{"describeDelayMs", 20000}}, "describe_timeout", ""},
      {Json{{"describe", "numeric-id"}}, "describe_timeout", ""},
      {Json{{"describe", "garbage"}}, "garbage_stdout", ""},
      {Json{{"describe", "crash"}}, "describe_failed", ""},
  };
  Options o = Opts();
  // Must stay below the 20000 ms of the describeDelayMs case, or that plugin would answer in time
  // and start normally.
  o.DescribeTimeout = seconds(6);  // interpreters start slowly on a busy machine (or under ASan)
  NewManager(o);
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    // The number is taken from the size before the push, so the ids run from 1 to 7 in the order
    // of the cases.
    ids.push_back(std::string(rt.name) + "-desc-" + std::to_string(ids.size() + 1));
    Register(rt, ids.back(), c.behave);
  }
  // The starts run side by side: three of them wait out the whole describe timeout, which would
  // otherwise add up case after case.
  std::vector<Err> started(std::size(cases));
  {
    std::vector<std::thread> starters;
    for (size_t i = 0; i < ids.size(); i++) {
      // Each thread writes only its own element, and the vector already has its full size, so no
      // lock is needed. The index is captured by value because the loop goes on changing it.
      starters.emplace_back([&, i] { started[i] = mgr->Start(Context::Background(), ids[i]); });
    }
    for (auto& t : starters) t.join();
  }
  for (size_t i = 0; i < ids.size(); i++) {
    const Case& c = cases[i];
    const std::string& id = ids[i];
    const Err& e = started[i];
    // A true Err is the expected outcome here: every case must fail its start.
    ASSERT_TRUE(e) << c.behave;
    auto ce = CodeOf(e);
    // The code of an unavailable plugin, since no job was running that could have been lost.
    EXPECT_EQ(ce->Code, -32021) << c.behave;
    EXPECT_EQ(ce->Data->Reason, c.reason) << c.behave;
    if (!c.message.empty()) {
      EXPECT_EQ(ce->Message, c.message) << c.behave;
    }
    EXPECT_THAT(ce->Data->UserMessage, HasSubstr("Plugin " + id + " đang gặp lỗi (" + c.reason + ")"));
    auto st = St(id);
    EXPECT_EQ(st.State, "FAULTED");
    EXPECT_EQ(st.Reason, c.reason);
    // The next use fails at once with the stored error, without a new start.
    auto again = mgr->Generate(Context::Background(), id, Params(rt.cap), nullptr);
    ASSERT_FALSE(again.ok());
    // RunStart keeps the error in faultErr and UnavailableLocked returns a copy, so the second
    // caller reads the same message. The single start below confirms that no process was spawned
    // for it.
    EXPECT_EQ(CodeOf(again.err())->Message, ce->Message);
    EXPECT_EQ(Starts(id), 1) << c.behave;
    for (const auto& ev : Journal(id)) {
      if (ev.value("event", "") == "start") {
        int pid = ev.value("pid", 0);
        // RunStart kills a process that fails its handshake, and the journal is the only place
        // here that still knows its pid.
        EXPECT_TRUE(Eventually([&] { return !Alive(pid); }, seconds(5))) << c.behave;
      }
    }
  }
}

// The runtime's name replaces the numeric suffix, so a failing test ends in /py, /node or /bin.
INSTANTIATE_TEST_SUITE_P(AllRuntimes, RuntimeTest, testing::Values(kPy, kNode, kBin),
                         [](const testing::TestParamInfo<Runtime>& i) { return std::string(i.param.name); });

// ---- protocol misbehaviour ---------------------------------------------------------------------

TEST_F(HostTest, GarbageAndOversizedLinesFaultThePlugin) {
  NewManager(Opts());
  struct Case {
    Runtime rt;
    Json behave;
    // The reason expected in the fault; empty means that the job must succeed.
    std::string fault;
  } cases[] = {
      {kPy, "garbage", "garbage_stdout"},
      {kNode, Json{{"mode", "bigline"}}, "line_too_long"},
      {kBin, Json{{"mode", "garbage"}, {"lines", 19}}, ""},  // below the limit: fine
      {kBin, Json{{"mode", "bigline"}, {"bytes", 8388608}, {"valid", true}}, ""},  // at the limit
      {kBin, Json{{"mode", "bigline"}, {"bytes", 8388609}, {"valid", true}}, "line_too_long"},
  };
  // The two large sizes sit on either side of the line limit: 8388608 bytes, which is 8 × 1024 ×
  // 1024, still passes, and one byte more does not.
  int n = 0;
  for (const auto& c : cases) {
    // Numbered from 1 in the order of the cases, so the first is "py-junk-1", which the restart at
    // the end relies on.
    std::string id = std::string(c.rt.name) + "-junk-" + std::to_string(++n);
    Register(c.rt, id);
    auto res = mgr->Generate(Context::Background(), id, Params(c.rt.cap, c.behave), nullptr);
    if (c.fault.empty()) {
      EXPECT_TRUE(res.ok()) << c.behave << " " << res.err().Text();
      continue;
    }
    ASSERT_FALSE(res.ok()) << c.behave;
    auto e = CodeOf(res.err());
    EXPECT_EQ(e->Code, -32022);
    // A protocol fault has a message of its own, while the code is the one a crash under a job
    // gives.
    EXPECT_EQ(e->Message, "plugin_faulted");
    EXPECT_EQ(e->Data->Reason, c.fault);
    EXPECT_EQ(e->Data->UserMessage, "Plugin " + id + " bị dừng do lỗi giao tiếp (" + c.fault + ").");
    // Polled because the job can return its error before the record has changed its state.
    EXPECT_TRUE(Eventually([&] { return St(id).State == "FAULTED"; }));
    EXPECT_EQ(St(id).Reason, c.fault);
    // The fault is kept: a harmless job is refused with the same reason, where after a crash it
    // would simply have started the plugin again.
    auto again = mgr->Generate(Context::Background(), id, Params(c.rt.cap), nullptr);
    EXPECT_EQ(CodeOf(again.err())->Data->Reason, c.fault);
  }
  // Restart clears the fault.
  ASSERT_FALSE(mgr->Restart(Context::Background(), "py-junk-1"));
  EXPECT_EQ(St("py-junk-1").State, "READY");
}

TEST_F(HostTest, NumericIdHangAndCancelEndInTimeout) {
  NewManager(Opts());
  for (const Runtime& rt : {kPy, kBin}) {
    std::string id = Register(rt, std::string(rt.name) + "-late");
    // Started first: a job's deadline also covers the start.
    ASSERT_FALSE(mgr->Start(Context::Background(), id));
    // A numeric id never matches: the request ends with its deadline.
    auto res = mgr->Generate(Context::Background(), id, Params(rt.cap, "numeric-id", 200), nullptr);
    ASSERT_FALSE(res.ok());
    // The limit of 200 ms plus the 100 ms grace ends the wait; the answer that did arrive is only
    // logged.
    EXPECT_EQ(CodeOf(res.err())->Message, "engine_timeout");
    EXPECT_TRUE(Logged("response with non-string id"));
    // A plugin that never answers gets "cancel" for the job.
    auto params = Params(rt.cap, "hang", 100);
    res = mgr->Generate(Context::Background(), id, params, nullptr);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(CodeOf(res.err())->Code, -32005);
    bool cancelSeen = false;
    // Compared by job id, because the timed-out job before this one may have left a cancel in the
    // same journal.
    for (const auto& ev : Journal(id)) {
      cancelSeen |= ev.value("method", "") == "cancel" && ev.value("jobId", "") == params.JobID;
    }
    EXPECT_TRUE(cancelSeen);
    // A caller that cancels gets "cancelled"; the plugin stays usable.
    auto [ctx, cancelCall] = WithCancel(Context::Background());
    CancelFunc cancel = cancelCall;  // clang 14 cannot capture a structured binding
    // Cancels from another thread, since Generate blocks this one. The 20 s sleep makes sure that
    // the job is still running after 100 ms.
    std::thread canceller([&] {
      std::this_thread::sleep_for(milliseconds(100));
      cancel();
    });
    res = mgr->Generate(ctx, id, Params(rt.cap, Json{{"mode", "sleep"}, {"sleepMs", 20000}}), nullptr);
    canceller.join();
    // A caller's own cancel is told apart from a timeout, which gives -32005.
    EXPECT_EQ(CodeOf(res.err())->Code, -32001);
    EXPECT_EQ(St(id).State, "READY");
  }
}

// After "cancel" the job keeps its slot until the plugin answers the
// generate (or the cancel wait ends): a plugin limited to one job never runs
// two, and what it reports while winding down still reaches the caller.
TEST_F(HostTest, CancelledGenerateHoldsItsSlotUntilThePluginAnswers) {
  // The cancel wait of 5 s exceeds the 1000 ms the plugin needs to wind down, so it is the
  // plugin's answer that ends the first job and not the limit.
  NewManager(Opts(), seconds(5));
  std::string id = Register(kBin, "bin-wind", Json(), [](Json& m) { m["limits"]["maxConcurrent"] = 1; });
  ASSERT_FALSE(mgr->Start(Context::Background(), id));

  std::mutex mu;
  std::vector<contract::ProgressParams> seen;
  auto Sink = [&](const contract::ProgressParams& p) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(p);
  };
  // A "render" report proves that the job is running inside the plugin; cancelling earlier could
  // hit it in the queue or during the start.
  auto Rendering = [&] {
    std::lock_guard<std::mutex> l(mu);
    return std::any_of(seen.begin(), seen.end(), [](auto& p) { return p.Stage == "render"; });
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Placeholders that the threads overwrite; they are read only after both joins.
  Result<contract::GenerateResult> first = Err(), second = Err();
  std::thread a([&, ctx = ctx] {
    first = mgr->Generate(
        ctx, id, Params(kBin.cap, Json{{"mode", "sleep"}, {"sleepMs", 60000}, {"windDownMs", 1000}}), Sink);
  });
  ASSERT_TRUE(Eventually(Rendering));
  // This job finds the only slot taken and queues for it, so it can reach the plugin only after
  // the first Generate has returned.
  std::thread b([&] { second = mgr->Generate(Context::Background(), id, Params(kBin.cap), nullptr); });
  cancel();
  a.join();
  b.join();

  ASSERT_FALSE(first.ok());
  EXPECT_EQ(CodeOf(first.err())->Message, "cancelled");
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_FALSE(seen.empty());
    // This report was sent after the cancel, so the sink must stay connected while the job winds
    // down.
    EXPECT_EQ(seen.back().Stage, "cancel");
    EXPECT_EQ(seen.back().Message, "Đã dọn dẹp");
  }
  ASSERT_TRUE(second.ok()) << second.err().Text();
  // The plugin's own count of jobs running at once. A 2 would mean that the slot had been given
  // back too early.
  EXPECT_EQ(second->Meta["concurrent"], 1);
}

// A progress sink may point into its caller's frame: once Generate has
// returned it is neither running nor called again, whether the job was
// answered, cancelled and answered, or cancelled and abandoned at the end of
// the cancel wait, and however fast the plugin floods progress meanwhile.
TEST_F(HostTest, ProgressSinkIsDoneWhenGenerateReturns) {
  NewManager(Opts());
  std::string id = Register(kBin, "bin-flood");
  // Held through a shared_ptr by the sink as well, so that a late call would be counted and not
  // write into a dead frame. A nonzero inside means that the sink is running at that moment; late
  // counts calls after the return.
  struct Probe {
    std::atomic<int> inside{0};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
    std::atomic<bool> returned{false};
  };
  struct Case {
    const char* name;
    Json behave;
    bool cancel;
  };
  const Case cases[] = {
      {"answered, then more progress", Json{{"mode", "flood"}, {"count", 50}, {"tail", 2000}}, false},
      {"cancelled and answered, then more progress",
       Json{{"mode", "flood"}, {"count", 20000}, {"tail", 2000}}, true},
      {"cancel ignored until the wait ends",
       Json{{"mode", "flood"}, {"count", 20000}, {"tail", 0}, {"ignoreCancel", true}}, true},
  };
  std::vector<std::shared_ptr<Probe>> probes;
  for (const Case& c : cases) {
    // Repeated because a late call depends on timing: four rounds for each of the three cases give
    // twelve probes.
    for (int round = 0; round < 4; ++round) {
      auto probe = std::make_shared<Probe>();
      probes.push_back(probe);
      auto Sink = [probe](const contract::ProgressParams&) {
        probe->inside++;
        if (probe->returned) probe->late++;
        probe->calls++;
        std::this_thread::sleep_for(milliseconds(1));  // widens the window a late call needs
        probe->inside--;
      };
      auto [ctx, cancel] = WithCancel(Context::Background());
      std::thread canceller;
      if (c.cancel) {
        canceller = std::thread([probe, cancel = cancel] {
          // Waits for 20 calls, so that the cancel falls in the middle of the flood. If they do
          // not come within the limit it cancels anyway and the test cannot hang.
          Eventually([&] { return probe->calls >= 20; });
          cancel();
        });
      }
      auto res = mgr->Generate(ctx, id, Params(kBin.cap, c.behave), Sink);
      // Read first after the return, before anything else can give a running sink time to finish.
      int insideAtReturn = probe->inside.load();
      probe->returned = true;
      if (canceller.joinable()) canceller.join();
      // A cancelled job reports failure even where the plugin answered after the cancel.
      EXPECT_EQ(res.ok(), !c.cancel) << c.name;
      EXPECT_EQ(insideAtReturn, 0) << c.name << ", round " << round;
    }
  }
  EXPECT_FALSE(mgr->Close(Context::Background()));  // the reader has ended: no call can come later
  for (size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(probes[i]->late.load(), 0) << "probe " << i;
}

TEST_F(HostTest, BinaryOnlyProtocolCases) {
  NewManager(Opts());
  std::string id = Register(kBin, "bin-proto");
  // A request from the plugin is answered -32601 with its id as sent.
  auto res = mgr->Generate(Context::Background(), id, Params(kBin.cap, "request"), nullptr);
  ASSERT_TRUE(res.ok()) << res.err().Text();
  Json reply = res->Meta["coreReply"];
  // The plugin used a number as its id, and the reply must carry the same number, although the
  // core accepts only string ids in responses to its own requests.
  EXPECT_EQ(reply["id"], 5);
  EXPECT_EQ(reply["error"]["code"], -32601);
  EXPECT_EQ(reply["error"]["message"], "method not found: core.hello");
  EXPECT_EQ(reply["error"]["data"]["userMessage"], "Core không hỗ trợ yêu cầu này");
  // Neither result nor error, or a null result: success without files.
  for (const char* mode : {"no-result", "null-result"}) {
    res = mgr->Generate(Context::Background(), id, Params(kBin.cap, mode), nullptr);
    ASSERT_TRUE(res.ok()) << mode;
    EXPECT_TRUE(res->Files.empty());
  }
  res = mgr->Generate(Context::Background(), id, Params(kBin.cap, "bad-result"), nullptr);
  // A reply with an unusable result is an error for this job only; the jobs below go on with the
  // same plugin.
  EXPECT_THAT(CodeOf(res.err())->Message, HasSubstr("invalid generate result: "));
  // Progress for another job is dropped; log levels map; unknown notifications at debug.
  int seen = 0;
  res = mgr->Generate(Context::Background(), id, Params(kBin.cap, "foreign-progress"),
                      [&](const contract::ProgressParams& p) {
                        EXPECT_NE(p.JobID, "job_other");
                        ++seen;
                      });
  EXPECT_TRUE(res.ok());
  // The job's own three reports arrive, and the one for the other job is missing from the count.
  EXPECT_EQ(seen, 3);
  ASSERT_TRUE(mgr->Generate(Context::Background(), id, Params(kBin.cap, "log"), nullptr).ok());
  ASSERT_TRUE(mgr->Generate(Context::Background(), id, Params(kBin.cap, "unknown-notification"), nullptr).ok());
  EXPECT_TRUE(Logged("level=DEBUG msg=\"unknown notification\" plugin=bin-proto method=mystery.event"));
  EXPECT_TRUE(Logged("level=WARN msg=\"plugin log\""));
  EXPECT_TRUE(Logged("level=ERROR msg=\"plugin log\""));
  // A lot of standard error ends up in the plugin's log file.
  ASSERT_TRUE(mgr->Generate(Context::Background(), id, Params(kBin.cap, "stderr"), nullptr).ok());
  // Standard error travels apart from the reply, so the file may still be growing when Generate
  // returns. The size asked for is 1 MiB, or 1024 × 1024 bytes.
  EXPECT_TRUE(Eventually([&] {
    auto f = ReadFile(root + "/logs/bin-proto.log");
    return f.ok() && f->size() >= 1048576;
  }));
}

TEST_F(HostTest, GrandchildrenDieWithThePluginOrLoseTheirPipe) {
  NewManager(Opts());
  std::string id = Register(kBin, "bin-family");
  // A grandchild in the plugin's group dies when the plugin exits.
  auto res = mgr->Generate(Context::Background(), id,
                           Params(kBin.cap, Json{{"mode", "grandchild"}, {"exitCode", 2}}), nullptr);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(CodeOf(res.err())->Data->Reason, "exited (code 2)");
  // One that escaped the group keeps standard output open: the watcher
  // gives up on the pipe after 2 s and the caller still gets its error.
  res = mgr->Generate(Context::Background(), id,
                      Params(kBin.cap, Json{{"mode", "grandchild"}, {"exitCode", 4}, {"escape", true}}),
                      nullptr);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(CodeOf(res.err())->Data->Reason, "exited (code 4)");
  // Both runs share one journal. The escaped child has to be killed here, since TearDown finds it
  // there too and would report it as left alive.
  for (const auto& ev : Journal(id)) {
    if (ev.value("event", "") != "grandchild") continue;
    int child = ev.value("child", 0);
    if (ev.value("escape", false)) {
      ::kill(child, SIGKILL);  // outside any group the core controls
    } else {
      EXPECT_TRUE(Eventually([&] { return !Alive(child); }, seconds(5)));
    }
  }
}

// ---- supervision -------------------------------------------------------------------------------

TEST_F(HostTest, CrashLoopOpensTheCircuit) {
  // The plugin exits 50 ms after each start, and with waits of 10 to 40 ms the whole loop takes
  // well under the 30 s allowed below.
  Options o = Opts();
  o.BackoffBase = milliseconds(10);
  o.BackoffMax = milliseconds(40);
  NewManager(o);
  std::string id = Register(kBin, "bin-loop", Json{{"exitAfterMs", 50}});
  ASSERT_FALSE(mgr->Start(Context::Background(), id));
  EXPECT_TRUE(Eventually([&] { return St(id).State == "FAULTED"; }, seconds(30)));
  auto st = St(id);
  EXPECT_EQ(st.Reason, "crash_loop");
  // The first start and five restarts end in six crashes; the sixth opens the circuit, so there is
  // no seventh start.
  EXPECT_EQ(st.Restarts, 6);
  EXPECT_EQ(Starts(id), 6);
  EXPECT_TRUE(Logged("plugin circuit open"));
  auto res = mgr->Generate(Context::Background(), id, Params(kBin.cap), nullptr);
  auto e = CodeOf(res.err());
  // Generate refuses with the stored error before it queues, which keeps the count and the time
  // window in the user's message.
  EXPECT_EQ(e->Message, "plugin_unavailable");
  EXPECT_EQ(e->Data->Reason, "crash_loop");
  EXPECT_EQ(e->Data->UserMessage,
            "Plugin bin-loop bị dừng đột ngột quá nhiều lần (6 lần trong 10m0s). Hãy bấm \"Khởi động "
            "lại\" trong Plugin Hub.");
  // Restart clears the history.
  ASSERT_FALSE(WriteFileAtomic(root + "/plugins/bin-loop/behave.json", "{}", 0644));
  // The switch file was emptied first, so the new process stays up and cannot add a crash before
  // the count is read.
  ASSERT_FALSE(mgr->Restart(Context::Background(), id));
  EXPECT_EQ(St(id).Restarts, 0);
}

TEST_F(HostTest, IdleStopsOnlyUnusedPlugins) {
  Options o = Opts();
  // The job of 900 ms and the call of 700 ms below both last more than twice this long, so a wrong
  // idle stop would hit them midway.
  o.IdleTimeout = milliseconds(300);
  NewManager(o);
  std::string id = Register(kBin, "bin-idle");
  // A job longer than the idle timeout is not interrupted.
  auto res = mgr->Generate(Context::Background(), id,
                           Params(kBin.cap, Json{{"mode", "sleep"}, {"sleepMs", 900}}), nullptr);
  ASSERT_TRUE(res.ok()) << res.err().Text();
  // A call in flight counts as use too.
  auto pong = mgr->Call(Context::Background(), id, "echo.ping",
                        Json{{"behave", {{"mode", "sleep"}, {"sleepMs", 700}}}});
  ASSERT_TRUE(pong.ok()) << pong.err().Text();
  // A single start shows that the job and the call used the same process, with no idle stop in
  // between.
  EXPECT_EQ(Starts(id), 1);
  // DoneJob renewed the time of last use when the call ended, so the 300 ms begin only then.
  EXPECT_TRUE(Eventually([&] { return St(id).State == "STOPPED"; }));
  EXPECT_EQ(St(id).Reason, "idle");
  EXPECT_TRUE(Logged("plugin idle, stopping"));
}

TEST_F(HostTest, ConcurrencyLimitQueuesJobsOnOneProcess) {
  NewManager(Opts());
  std::string id = Register(kPy, "py-queue");  // maxConcurrent 1
  // Results have no default value to rely on here, so each slot begins as a placeholder that its
  // own thread overwrites.
  std::vector<Result<contract::GenerateResult>> results(3, Err());
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&, i] {
      results[i] = mgr->Generate(Context::Background(), id,
                                 Params(kPy.cap, Json{{"mode", "sleep"}, {"sleepMs", 200}}), nullptr);
    });
  }
  for (auto& t : ts) t.join();
  std::set<int> pids;
  for (auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.err().Text();
    pids.insert(r->Meta["pid"].get<int>());
  }
  // The first jobs arrive while nothing runs; one pid and one start show that they shared a single
  // process.
  EXPECT_EQ(pids.size(), 1u);
  EXPECT_EQ(Starts(id), 1);
  auto stats = mgr->Call(Context::Background(), id, "echo.stats", Json());
  ASSERT_TRUE(stats.ok());
  // Counted by the plugin itself: all three jobs reached it, and none was dropped or sent twice.
  EXPECT_EQ(stats.value()["counts"]["generate"], 3);

  // A job waiting for the slot runs out of time there.
  std::thread hog([&] {
    (void)mgr->Generate(Context::Background(), id, Params(kPy.cap, Json{{"mode", "sleep"}, {"sleepMs", 1500}}),
                        nullptr);
  });
  // Busy is raised in EnsureStarted, after the slot was acquired, so a value of 1 means that the
  // next job has to queue.
  EXPECT_TRUE(Eventually([&] { return St(id).Busy == 1; }));
  // The limit of 100 ms plus the 100 ms grace runs out long before the running job's 1500 ms, so
  // this one ends in the queue and never reaches the plugin.
  auto waited = mgr->Generate(Context::Background(), id, Params(kPy.cap, Json(), 100), nullptr);
  EXPECT_EQ(CodeOf(waited.err())->Message, "engine_timeout");
  hog.join();
}

TEST_F(HostTest, StopDisableRegisterUnregisterAndClose) {
  NewManager(Opts());
  std::string id = Register(kBin, "bin-admin");
  ASSERT_FALSE(mgr->Start(Context::Background(), id));
  ASSERT_FALSE(mgr->Stop(Context::Background(), id, true));
  EXPECT_EQ(St(id).State, "DISABLED");
  EXPECT_EQ(St(id).Reason, "disabled");
  auto res = mgr->Generate(Context::Background(), id, Params(kBin.cap), nullptr);
  // The refusal comes from the state alone; unlike a stopped plugin, a disabled one is not started
  // by a use.
  EXPECT_EQ(CodeOf(res.err())->Data->Reason, "disabled");
  EXPECT_EQ(CodeOf(res.err())->Data->UserMessage, "Plugin bin-admin đang bị tắt.");
  ASSERT_FALSE(mgr->Stop(Context::Background(), id, false));
  EXPECT_EQ(St(id).State, "DISABLED") << "a plain stop keeps DISABLED";
  // An explicit restart is what lifts DISABLED.
  ASSERT_FALSE(mgr->Restart(Context::Background(), id));
  EXPECT_EQ(St(id).State, "READY");
  int oldPid = St(id).PID;

  // Registering the same id replaces the record and stops the old process.
  EXPECT_FALSE(mgr->Register(Install(kBin, "bin-admin")));
  // Checked without waiting, because Register returns only after it has stopped the old process.
  // The new record then begins as INSTALLED and not as READY.
  EXPECT_FALSE(Alive(oldPid));
  EXPECT_EQ(St(id).State, "INSTALLED");

  auto unknown = mgr->Start(Context::Background(), "no-such");
  EXPECT_EQ(CodeOf(unknown)->Code, -32021);
  EXPECT_EQ(CodeOf(unknown)->Data->Reason, "not_registered");
  EXPECT_EQ(CodeOf(unknown)->Data->UserMessage, "Không tìm thấy plugin \"no-such\".");
  // Unregister looks the id up itself and answers "not found", while the other operations report
  // an unknown plugin as unavailable.
  EXPECT_EQ(CodeOf(mgr->Unregister(Context::Background(), "no-such"))->Code, -32025);
  EXPECT_FALSE(mgr->Status("no-such").has_value());

  ASSERT_FALSE(mgr->Start(Context::Background(), id));
  std::string other = Register(kNode, "node-admin");
  ASSERT_FALSE(mgr->Start(Context::Background(), other));
  EXPECT_EQ(mgr->List().size(), 2u);
  ASSERT_FALSE(mgr->Unregister(Context::Background(), other));
  EXPECT_FALSE(mgr->Status(other).has_value());

  // The missing manifest is caught before anything reads the id from it, and as a plain error
  // without a code.
  auto invalid = mgr->Register(contract::PluginSpec{});
  EXPECT_EQ(invalid.Text(), "pluginmgr: spec has no manifest");

  ASSERT_FALSE(mgr->Close(Context::Background()));
  // Closing stops the processes but keeps the records, so a status can still be read afterwards.
  EXPECT_EQ(St(id).State, "STOPPED");
  EXPECT_EQ(St(id).Reason, "closed");
  auto closed = mgr->Generate(Context::Background(), id, Params(kBin.cap), nullptr);
  EXPECT_EQ(CodeOf(closed.err())->Message, "core_closed");
  // The spec itself is valid, so the refusal comes from the closed check that follows the checks
  // on the arguments.
  EXPECT_EQ(CodeOf(mgr->Register(Install(kBin, "bin-late")))->Message, "core_closed");
}

TEST_F(HostTest, CloseWithEndedContextStillStopsEverything) {
  NewManager(Opts());
  std::vector<int> pids;
  // All three ignore the polite stages, so none of them can be gone before the context below has
  // ended.
  for (const Runtime& rt : {kPy, kNode, kBin}) {
    std::string id = Register(rt, std::string(rt.name) + "-close",
                              Json{{"shutdown", "ignore"}, {"ignoreSigterm", true}});
    ASSERT_FALSE(mgr->Start(Context::Background(), id));
    pids.push_back(St(id).PID);
  }
  // Ends after 100 ms, well inside the 500 ms of grace that a normal stop would allow.
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(100));
  Err e = mgr->Close(ctx);
  // The error only tells that the context ran out; the processes must still be dead by the time
  // Close returns, which the next line checks without waiting.
  EXPECT_TRUE(e.Is(ErrKind::kDeadline)) << e.Text();
  for (int pid : pids) EXPECT_FALSE(Alive(pid));
  cancel();
}

}  // namespace
}  // namespace kavo::pluginmgr
