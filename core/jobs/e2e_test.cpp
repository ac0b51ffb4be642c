// Jobs through the real plugin host and the test plugins.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "core/base/text.h"
#include "core/jobs/realhost_testutil.h"

extern char** environ;

namespace kavo::jobs {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr char kChildEnv[] = "KAVO_JOBS_CHILD_HOME";

class E2E : public RealHostTest {
 protected:
  void SetUp() override {
    RealHostTest::SetUp();
    CopyPlugin(paths, testplugins::kBinEchoDir, "bin-echo", [](Json& m) {
      m["capabilities"][1]["timeoutSec"] = 1;  // binecho.voice times out fast
    });
    CopyPlugin(paths, testplugins::kBinLoginDir, "bin-login");
  }

  // Runs a job with Invoke, subscribing to it at its first step; returns the
  // result and every event the subscriber received.
  contract::JobOutcome InvokeWatched(const Context& ctx, const std::string& cap, const Json& input,
                                      std::vector<contract::JobEvent>* events, bool readLate = false,
                                      const std::function<void(const contract::ProgressParams&)>& also = nullptr) {
    std::optional<contract::Subscription> sub;
    std::vector<contract::JobEvent> got;
    std::thread reader;
    auto r = svc->Invoke(ctx, cap, input, [&](const contract::ProgressParams& p) {
      if (!sub) {
        auto s = svc->Subscribe(p.JobID);
        EXPECT_TRUE(s.ok());
        sub = *s;
        if (!readLate) reader = std::thread([&, s = *s] { got = ReadEvents(s); });
      }
      if (also) also(p);
    });
    if (sub && readLate) got = ReadEvents(*sub);
    if (reader.joinable()) reader.join();
    if (events) *events = got;
    return r;
  }
};

std::vector<std::string> StagesOf(const std::vector<contract::JobEvent>& evs) {
  std::vector<std::string> out;
  for (auto& e : evs) out.push_back(e.Type == "progress" ? e.Progress->Stage : e.Type);
  return out;
}

TEST_F(E2E, JobRunsWithProgressAndFiles) {
  Start();
  std::vector<contract::JobEvent> evs;
  auto r = InvokeWatched(Context::Background(), "binecho.image", Json{{"prompt", "mèo"}, {"count", 2}}, &evs);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(r->Status, "done");
  EXPECT_EQ(StagesOf(evs), (std::vector<std::string>{"prepare", "render", "encode", "done"}));
  EXPECT_EQ(evs.back().Job.Status, "done");
  ASSERT_EQ(r->Result->Files.size(), 2u);
  for (auto& f : r->Result->Files) {
    EXPECT_TRUE(HasPrefix(f.Path, r->OutputDir)) << f.Path;
    EXPECT_TRUE(PathExists(f.Path)) << f.Path;
    EXPECT_EQ(f.Mime, "image/png");
  }
  EXPECT_EQ(r->Result->Meta["attempt"], 1);
  EXPECT_EQ(r->Result->Meta["deadlineMs"], 120000);
  EXPECT_EQ(r->Input["size"], "small");  // default applied
  auto plugins = svc->Plugins();
  EXPECT_EQ(plugins[0].State, "READY");
  EXPECT_GT(plugins[0].PID, 0);
}

TEST_F(E2E, TransientFailuresAreRetried) {
  Start();
  auto ok = svc->Invoke(Context::Background(), "binecho.image",
                        Json{{"prompt", "x"}, {"behave", {{"mode", "fail"}, {"times", 2}}}}, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.err().Text();
  EXPECT_EQ(ok->Result->Meta["attempt"], 3);

  std::vector<contract::JobEvent> evs;
  auto bad = InvokeWatched(Context::Background(), "binecho.image",
                           Json{{"prompt", "x"}, {"behave", {{"mode", "fail"}, {"times", 3}}}}, &evs);
  ASSERT_FALSE(bad.ok());
  auto e = ErrOf(bad.err());
  EXPECT_EQ(e->Code, -32010);
  EXPECT_EQ(e->Message, "transient_failure");
  auto stages = StagesOf(evs);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "submit"), 2);
  EXPECT_EQ(stages.back(), "failed");
}

TEST_F(E2E, TimeoutCancelCrashAndCallerContext) {
  Start(500ms);
  // Timeout: binecho.voice was given 1 s; the plugin sleeps far longer.
  auto t = svc->Invoke(Context::Background(), "binecho.voice",
                       Json{{"prompt", "x"}, {"behave", {{"mode", "sleep"}, {"sleepMs", 60000}}}}, nullptr);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(ErrOf(t.err())->Message, "engine_timeout");

  // Cancel by ID once the plugin is working.
  auto job = svc->Submit("binecho.image", Json{{"prompt", "x"}, {"behave", {{"mode", "sleep"}, {"sleepMs", 60000}}}});
  ASSERT_TRUE(job.ok());
  ASSERT_TRUE(Eventually([&] { return svc->Job(job->ID)->Stage == "render"; }));
  EXPECT_FALSE(svc->Cancel(job->ID));
  auto c = WaitJob(*svc, job->ID);
  EXPECT_EQ(c.Status, "cancelled");
  EXPECT_EQ(c.Error->Code, -32001);

  // The caller's context ends.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto r = InvokeWatched(ctx, "binecho.image", Json{{"prompt", "x"}, {"behave", {{"mode", "sleep"}, {"sleepMs", 60000}}}},
                         nullptr, false, [&, cancel = cancel](const contract::ProgressParams& p) {
                           if (p.Stage == "render") cancel();
                         });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrOf(r.err())->Message, "cancelled");

  // A crash mid-job fails it with the host's error, not retried.
  auto crash = svc->Invoke(Context::Background(), "binecho.image", Json{{"prompt", "x"}, {"behave", "crash"}}, nullptr);
  ASSERT_FALSE(crash.ok());
  auto e = ErrOf(crash.err());
  EXPECT_EQ(e->Code, -32022);
  EXPECT_EQ(e->Message, "plugin_crashed");
  auto last = svc->Job(svc->StoreForTest().Ids().back());
  EXPECT_EQ(last->Status, "failed");

  // Meanwhile the plugin shows as down; it comes back for the next job.
  ASSERT_TRUE(Eventually([&] {
    for (auto& t : svc->Tiles()) {
      if (t.Cap == "binecho.image") return t.State == "ready";
    }
    return false;
  }));
  auto again = svc->Invoke(Context::Background(), "binecho.image", Json{{"prompt", "x"}}, nullptr);
  EXPECT_TRUE(again.ok()) << again.err().Text();
}

TEST_F(E2E, RefusalsAndLogin) {
  Start();
  ASSERT_FALSE(svc->SetEnabled(Context::Background(), "bin-echo", false));
  auto off = ErrOf(svc->Submit("binecho.image", Json{{"prompt", "x"}}).err());
  EXPECT_EQ(off->Message, "plugin_disabled");
  EXPECT_EQ(off->Data->UserMessage, "Plugin Bin Echo đang tắt");
  ASSERT_FALSE(svc->SetEnabled(Context::Background(), "bin-echo", true));
  EXPECT_TRUE(svc->Invoke(Context::Background(), "binecho.image", Json{{"prompt", "x"}}, nullptr).ok());

  // The login plugin was warm-started; it is not logged in.
  ASSERT_TRUE(Eventually([&] {
    auto st = host->Status("bin-login");
    return st && st->State == "READY";
  }));
  auto lr = ErrOf(svc->Submit("binlogin.image", Json{{"prompt", "x"}}).err());
  ASSERT_TRUE(lr);
  EXPECT_EQ(lr->Code, -32002);
  EXPECT_EQ(lr->Message, "login_required");
  EXPECT_EQ(lr->Data->Stage, "login");
  ASSERT_FALSE(svc->Login(Context::Background(), "bin-login"));
  auto ok = svc->Invoke(Context::Background(), "binlogin.image", Json{{"prompt", "x"}}, nullptr);
  EXPECT_TRUE(ok.ok()) << ok.err().Text();

  auto call = svc->CallPlugin(Context::Background(), "bin-echo", "echo.ping", Json{{"a", 1}});
  ASSERT_TRUE(call.ok()) << call.err().Text();
  EXPECT_EQ((*call)["pong"], true);
}

TEST_F(E2E, EnablingAnEnabledPluginKeepsItsRunningJob) {
  Start();
  auto job = svc->Submit("binecho.image", Json{{"prompt", "x"}, {"behave", {{"mode", "sleep"}, {"sleepMs", 60000}}}});
  ASSERT_TRUE(job.ok());
  ASSERT_TRUE(Eventually([&] { return svc->Job(job->ID)->Stage == "render"; }));
  int pid = host->Status("bin-echo")->PID;
  ASSERT_FALSE(svc->SetEnabled(Context::Background(), "bin-echo", true));
  EXPECT_EQ(svc->Job(job->ID)->Status, "running");
  EXPECT_EQ(host->Status("bin-echo")->PID, pid);
  EXPECT_FALSE(svc->Cancel(job->ID));
  EXPECT_EQ(WaitJob(*svc, job->ID).Status, "cancelled");
}

TEST_F(E2E, SlowSubscriberKeepsTheNewestEvents) {
  Start();
  std::vector<contract::JobEvent> evs;
  auto r = InvokeWatched(Context::Background(), "binecho.image",
                         Json{{"prompt", "x"}, {"behave", {{"steps", 100}}}}, &evs, /*readLate=*/true);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  ASSERT_EQ(evs.size(), 64u);
  EXPECT_EQ(evs.back().Type, "done");
  for (size_t i = 0; i + 1 < evs.size(); ++i) EXPECT_EQ(evs[i].Type, "progress");
}

TEST_F(E2E, CloseCancelsRunningJobsAndStopsPlugins) {
  Start();
  auto job = svc->Submit("binecho.image", Json{{"prompt", "x"}, {"behave", {{"mode", "sleep"}, {"sleepMs", 60000}}}});
  ASSERT_TRUE(job.ok());
  auto sub = svc->Subscribe(job->ID);
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(Eventually([&] { return svc->Job(job->ID)->Stage == "render"; }));
  auto pid = host->Status("bin-echo")->PID;
  ASSERT_GT(pid, 0);
  auto keep = svc;
  Close();
  auto evs = ReadEvents(*sub);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Type, "cancelled");
  EXPECT_EQ(keep->Job(job->ID)->Status, "cancelled");
  auto file = ParseJson(*ReadFile(paths.JobsFile));
  EXPECT_EQ((*file)[0]["status"], "cancelled");
  EXPECT_EQ(ErrOf(keep->Submit("binecho.image", Json{{"prompt", "x"}}).err())->Message, "core_closing");
  EXPECT_TRUE(Eventually([&] { return kill(pid, 0) != 0; }));
}

// A plugin that floods progress while its jobs end — answered, cancelled by
// ID, cancelled through the caller's context — and goes on reporting for
// jobs already ended: nothing may reach a job's run state or the caller's
// sink once the job has ended (run it under ASan and TSan). Rounds:
// KAVO_FLOOD_ROUNDS (default 3).
TEST_F(E2E, ProgressFloodWhileJobsEndAndAreCancelled) {
  Start();
  const char* env = getenv("KAVO_FLOOD_ROUNDS");
  const int rounds = env ? std::max(1, atoi(env)) : 3;
  auto Input = [](int count) {
    return Json{{"prompt", "x"}, {"behave", {{"mode", "flood"}, {"count", count}, {"tail", 3000}}}};
  };
  struct Probe {
    std::atomic<int> inside{0};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
    std::atomic<bool> returned{false};
  };
  std::vector<std::shared_ptr<Probe>> probes;
  for (int round = 0; round < rounds; ++round) {
    // Submitted: even ones run to their answer, odd ones are cancelled by ID.
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
      auto j = svc->Submit("binecho.image", Input(i % 2 == 0 ? 300 : 1000000));
      ASSERT_TRUE(j.ok()) << j.err().Text();
      ids.push_back(j->ID);
    }
    for (int i = 1; i < 4; i += 2) {
      ASSERT_TRUE(Eventually([&] { return svc->Job(ids[i])->Stage == "flood"; }));
      EXPECT_FALSE(svc->Cancel(ids[i]));
    }
    // Invoked with a caller's sink: answered, and cancelled from the sink.
    for (bool cancelIt : {false, true}) {
      auto probe = std::make_shared<Probe>();
      probes.push_back(probe);
      auto [ctx, cancel] = WithCancel(Context::Background());
      auto r = svc->Invoke(ctx, "binecho.image", Input(cancelIt ? 1000000 : 300),
                           [probe, cancelIt, cancel = cancel](const contract::ProgressParams&) {
                             probe->inside++;
                             if (probe->returned) probe->late++;
                             if (++probe->calls == 50 && cancelIt) cancel();
                             std::this_thread::sleep_for(200us);  // widens the window a late call needs
                             probe->inside--;
                           });
      int insideAtReturn = probe->inside.load();
      probe->returned = true;
      EXPECT_EQ(insideAtReturn, 0) << "round " << round;
      EXPECT_EQ(r.ok(), !cancelIt) << "round " << round;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(WaitJob(*svc, ids[i]).Status, i % 2 == 0 ? "done" : "cancelled") << "round " << round;
    }
  }
  Close();  // the plugin and its reader are gone: no late call can come after this
  for (size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(probes[i]->late.load(), 0) << "probe " << i;
}

// Run by KilledCoreLeavesLoadableHistory in a child process: starts jobs and
// waits to be killed.
TEST_F(E2E, ChildProcessHelper) {
  const char* home = getenv(kChildEnv);
  if (home == nullptr) GTEST_SKIP() << "helper for KilledCoreLeavesLoadableHistory";
  paths = PathsIn(home);
  Start();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto j = svc->Submit("binecho.image", Json{{"prompt", "x"}, {"behave", {{"mode", "sleep"}, {"sleepMs", 120000}}}});
    ASSERT_TRUE(j.ok());
    ids.push_back(j->ID);
  }
  // Two run in the plugin (its limit); the third waits for a free slot.
  ASSERT_TRUE(Eventually([&] {
    int rendering = 0;
    for (auto& id : ids) {
      auto j = svc->Job(id);
      if (!j.ok()) ADD_FAILURE() << j.err().Text();
      rendering += j.ok() && j->Stage == "render" ? 1 : 0;
    }
    return rendering == 2;
  }, 60s));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(home, "ready"), "1", 0644));
  std::this_thread::sleep_for(120s);  // killed long before
}

TEST_F(E2E, KilledCoreLeavesLoadableHistory) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=E2E.ChildProcessHelper";
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.push_back(std::string(kChildEnv) + "=" + dir.Path());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  bool ready = Eventually([&] { return PathExists(dir / "ready"); }, 90s);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(ready) << "child never got its jobs running";

  // Each job was on disk before it was acknowledged: in the jobs file or,
  // when no write of it came yet, in a creation journal segment beside it.
  // The jobs file itself may not exist yet: a kill that comes before its first
  // write leaves every job in the journal only.
  std::set<std::string> onDisk;
  if (PathExists(paths.JobsFile)) {
    auto text = ReadFile(paths.JobsFile);
    ASSERT_TRUE(text.ok()) << text.err().Text();
    auto before = ParseJson(*text);
    ASSERT_TRUE(before.ok()) << before.err().Text();
    for (auto& j : *before) {
      EXPECT_FALSE(contract::IsTerminal(j["status"].get<std::string>())) << j;
      onDisk.insert(j["id"].get<std::string>());
    }
  }
  auto names = ReadDirNames(DirName(paths.JobsFile));
  ASSERT_TRUE(names.ok());
  for (const auto& n : names.value()) {
    if (n.rfind(BaseName(paths.JobsFile) + ".journal.", 0) != 0) continue;
    for (const auto& line : Split(*ReadFile(JoinPath(DirName(paths.JobsFile), n)), "\n")) {
      if (!line.empty()) onDisk.insert((*ParseJson(line))["id"].get<std::string>());
    }
  }
  ASSERT_EQ(onDisk.size(), 3u);

  Start();
  auto ids = svc->StoreForTest().Ids();
  ASSERT_EQ(ids.size(), 3u);
  for (auto& id : ids) {
    auto j = svc->Job(id);
    EXPECT_EQ(j->Status, "failed");
    EXPECT_EQ(j->Error->Message, "core_restarted");
    EXPECT_EQ(j->Error->Data->Reason, "core_restarted");
  }
  auto after = ParseJson(*ReadFile(paths.JobsFile));
  ASSERT_EQ(after->size(), 3u);
  for (auto& j : *after) EXPECT_EQ(j["status"], "failed");
  auto left = ReadDirNames(DirName(paths.JobsFile));
  for (const auto& n : left.value()) EXPECT_EQ(n.find(".journal."), std::string::npos) << n;
}

}  // namespace
}  // namespace kavo::jobs
