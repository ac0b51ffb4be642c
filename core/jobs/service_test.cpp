/*
 * Drives a job service in a temporary home against a scripted plugin host, from construction
 * through running and finished jobs to Close. Building the service scans the registry, loads the
 * history and registers plugins in one go, so each test puts its paths, plugin folders and startup
 * hooks in place before Start. Warm starts and submitted jobs run on other threads, so their
 * effects are polled for with Eventually or WaitJob. An Err converts to true on failure, so
 * ASSERT_FALSE around such a call means it succeeded.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/jobs/store.h"
#include "core/jobs/testutil.h"

namespace kavo::jobs {
namespace {

using namespace testing;

TEST(Service, NewServiceRequiresAHostAndCreatesNothingWithout) {
  Env env;
  Deps d = env.DefaultDeps();
  d.Host = nullptr;
  auto r = NewService(std::move(d));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Text(), "jobs: Deps.Host is required");
  // The host is checked before the loop that makes the folders, so a refused call leaves the disk
  // untouched.
  EXPECT_FALSE(PathExists(env.paths.PluginsDir));
  EXPECT_FALSE(PathExists(env.paths.OutputsRoot));
}

TEST(Service, FreshHomeStartsEmpty) {
  Env env;
  // Neither parent folder exists yet: construction has to make the directory that holds the jobs
  // file, not just the configured folders.
  env.paths.JobsFile = env.dir / "deep/state/jobs.json";
  auto svc = env.Start();
  ASSERT_TRUE(svc);
  for (auto dir : {env.paths.PluginsDir, env.paths.PluginsData, env.paths.OutputsRoot, env.paths.LogsDir,
                   env.dir / "deep/state"}) {
    EXPECT_TRUE(IsDir(dir)) << dir;
  }
  EXPECT_TRUE(svc->Capabilities()->empty());
  EXPECT_TRUE(svc->Plugins().empty());
  EXPECT_TRUE(env.host->RegisteredIDs().empty());
}

TEST(Service, RegistersEnabledPluginsAndWarmStartsLoginOnes) {
  Env env;
  env.WritePlugin("alpha", ManifestJson("alpha", Json::array({CapJson("alpha.image")})));
  env.WritePlugin("lock", ManifestJson("lock", Json::array({CapJson("lock.image")}),
                                       {{"requires_login", true}, {"login", {{"label", "Đăng nhập"}}}}));
  env.WritePlugin("off", ManifestJson("off", Json::array({CapJson("off.image")})));
  // A manifest with only an id must neither reach the host nor make the scan fail for the others.
  env.WritePlugin("broken", Json{{"id", "broken"}});
  env.WritePlugin("bad", ManifestJson("bad", Json::array({CapJson("bad.image")})));
  // Has to be on disk before Start, because Init skips disabled plugins when it walks the scanned
  // snapshot.
  ASSERT_FALSE(WriteFileAtomic(env.paths.StateFile, R"({"off":{"enabled":false}})", 0644));
  env.host->FailRegister("bad", Err::New("nope"));
  env.host->FailStart("lock", Err::New("no engine"));
  auto svc = env.Start();
  ASSERT_TRUE(svc);
  // "bad" is listed although its registration fails: Init logs that error and carries on, so one
  // plugin cannot stop the service from starting.
  EXPECT_EQ(env.host->RegisteredIDs(), (std::vector<std::string>{"alpha", "bad", "lock"}));
  EXPECT_TRUE(env.logs.Has("host register failed"));
  // The warm start runs in its own task, and only for plugins that require login, so one start is
  // expected. Its warning is logged after the host's Start returns, hence the second wait below.
  ASSERT_TRUE(Eventually([&] { return env.host->Starts().size() == 1; }));
  EXPECT_EQ(env.host->Starts(), (std::vector<std::string>{"lock"}));
  ASSERT_TRUE(Eventually([&] { return env.logs.Has("warm start failed"); }));

  auto spec = env.host->Registered()[0];
  EXPECT_EQ(spec.Dir, JoinPath(env.paths.PluginsDir, "alpha"));
  EXPECT_EQ(spec.DataDir, JoinPath(env.paths.PluginsData, "alpha"));
  EXPECT_TRUE(IsDir(spec.DataDir));
  EXPECT_EQ(spec.OutputRoot, env.paths.OutputsRoot);
  EXPECT_EQ(spec.LogDir, env.paths.LogsDir);
  EXPECT_EQ(spec.CoreVersion, "1.2.0");

  // Enabling the disabled plugin registers it.
  ASSERT_FALSE(svc->SetEnabled(Context::Background(), "off", true));
  EXPECT_EQ(env.host->RegisteredIDs().back(), "off");
  ASSERT_FALSE(svc->SetEnabled(Context::Background(), "off", false));
  EXPECT_EQ(env.host->Unregisters().back(), "off");
  EXPECT_EQ(ErrOf(svc->SetEnabled(Context::Background(), "ghost", true))->Message, "plugin_not_found");
}

TEST(Service, HistoryIsLoadedBeforeRegistration) {
  Env env;
  env.WritePlugin("alpha", ManifestJson("alpha", Json::array({CapJson("alpha.image")})));
  contract::Job j;
  j.ID = "job_01ARZ3NDEKTSV4RRFFQ69G5FAV";
  j.Capability = "alpha.image";
  j.Plugin = "alpha";
  j.Input = Json::object();
  j.Status = "running";
  j.Stage = "render";
  j.CreatedAt = Now();
  j.UpdatedAt = j.CreatedAt;
  ASSERT_FALSE(MkdirAll(env.dir.Path(), 0755));
  ASSERT_FALSE(WriteFileAtomic(env.paths.JobsFile, Dump(Json::array({j.ToJson()})), 0644));
  std::string atRegister;
  // Captures the jobs file as it stands while a plugin registers. LoadJobs saves synchronously
  // after repairing a record, so the interrupted job must already read "failed" here.
  env.host->OnRegister([&](const contract::PluginSpec&) { atRegister = *ReadFile(env.paths.JobsFile); });
  auto svc = env.Start();
  ASSERT_TRUE(svc);
  auto at = ParseJson(atRegister);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ((*at)[0]["status"], "failed");
  EXPECT_EQ((*at)[0]["error"]["message"], "core_restarted");
  auto loaded = svc->Job(j.ID);
  ASSERT_TRUE(loaded.ok());
  // The repair changes status, error and update time but leaves the stage, which still tells how
  // far the job got.
  EXPECT_EQ(loaded->Stage, "render");
  // Cancelling a finished job is a successful no-op, not an error.
  EXPECT_FALSE(svc->Cancel(j.ID));
  auto sub = svc->Subscribe(j.ID);
  ASSERT_TRUE(sub.ok());
  auto evs = ReadEvents(*sub);
  // Subscribing to a finished job yields a queue holding its one terminal event, already closed,
  // so reading it ends.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Type, "failed");
}

// A job's end is on disk soon after it is recorded, however long a write of
// the whole jobs file takes (it grows with the history): here no write ever
// completes, and a copy of the data home taken then (what a kill leaves)
// still loads each finished job with its final state.
TEST(Service, FinishedJobsAreDurableWhileTheJobsFileWriteLags) {
  Env env;
  env.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image")})));
  env.host->OnGenerate([](const Context& ctx, const std::string&, const contract::GenerateParams& p,
                          const contract::ProgressSink&) -> Result<contract::GenerateResult> {
    std::string prompt = p.Input.value("prompt", "");
    if (prompt == "fail") return contract::NewError(-32099, "render_failed", "Không vẽ được");
    if (prompt == "wait") {
      ctx.Done().WaitFor(20s);
      return ctx.Error();
    }
    return contract::GenerateResult{};
  });
  auto svc = env.Start();
  Signal release;
  // The hook runs with the save lock released, so the blocked writer does not hold up new save
  // requests. Ends can then reach the disk only through the journal.
  svc->StoreForTest().SetBeforeWriteForTest([release] { release.WaitFor(60s); });

  std::map<std::string, std::string> want;  // job ID -> final status
  for (const char* prompt : {"ok", "fail"}) {
    auto r = svc->Invoke(Context::Background(), "echo.image", Json{{"prompt", prompt}}, nullptr);
    want[r->ID] = r->Status;
  }
  auto waiting = svc->Submit("echo.image", Json{{"prompt", "wait"}});
  ASSERT_TRUE(waiting.ok());
  // Two invoked jobs plus the waiting one make three generate calls; cancelling only now hits a
  // job that is already inside the plugin.
  ASSERT_TRUE(Eventually([&] { return env.host->Generated().size() == 3; }));
  EXPECT_FALSE(svc->Cancel(waiting->ID));
  want[waiting->ID] = WaitJob(*svc, waiting->ID).Status;
  EXPECT_EQ(want.size(), 3u);

  TempDir image;
  std::map<std::string, std::string> got;
  bool durable = Eventually([&] {
    auto names = ReadDirNames(env.dir.Path());
    if (!names.ok()) return false;
    for (const auto& n : *names) {
      // The prefix takes in the jobs file and the journal segments beside it; both are needed to
      // rebuild the state.
      if (n.rfind("jobs.json", 0) != 0) continue;
      auto text = ReadFile(env.dir / n);
      // A file may vanish between listing and reading, so a failed copy just means another try.
      if (!text.ok() || WriteFileAtomic(image / n, *text, 0644)) return false;
    }
    Store copy(image / "jobs.json", Logger());
    // Loading turns unfinished records into "failed", so the cancelled job reads "failed" instead
    // of "cancelled" until its end line is in the copy.
    copy.LoadJobs();
    got.clear();
    for (const auto& [id, status] : want) got[id] = copy.Get(id).ok() ? copy.Get(id)->Status : "missing";
    auto copied = ReadDirNames(image.Path());
    // Loading may rewrite the copied files, so each try starts again from an empty folder.
    for (const auto& n : copied.ok() ? *copied : std::vector<std::string>{}) (void)RemoveAll(image / n);
    return got == want;
  });
  EXPECT_TRUE(durable);
  for (const auto& [id, status] : want) EXPECT_EQ(got[id], status) << id;
  EXPECT_EQ(want[waiting->ID], "cancelled");
  // Stopping the store joins its writer, which would otherwise sit in the hook until the 60s
  // limit.
  release.Fire();
}

TEST(Service, CloseIsIdempotent) {
  Env env;
  env.WritePlugin("alpha", ManifestJson("alpha", Json::array({CapJson("alpha.image")})));
  auto svc = env.Start();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  EXPECT_FALSE(svc->Close(ctx));
  auto firstWrites = svc->StoreForTest().Writes();
  EXPECT_FALSE(svc->Close(ctx));
  cancel();
  // The second Close returns at the closed flag, before the final save and the host's close, so
  // neither count moves.
  EXPECT_EQ(env.host->Closes(), 1);
  EXPECT_EQ(svc->StoreForTest().Writes(), firstWrites);
  // Administration still works after Close.
  EXPECT_FALSE(svc->SetEnabled(Context::Background(), "alpha", false));
}

TEST(Service, CloseGivesUpWaitingWhenItsContextEnds) {
  Env env;
  env.WritePlugin("alpha", ManifestJson("alpha", Json::array({CapJson("alpha.image")})));
  Signal release;
  // A generate that ignores cancellation until released.
  env.host->OnGenerate([&](const Context&, const std::string&, const contract::GenerateParams&,
                           const contract::ProgressSink&) -> Result<contract::GenerateResult> {
    release.WaitFor(30s);
    return contract::GenerateResult{};
  });
  auto svc = env.Start();
  auto job = svc->Submit("alpha.image", Json::object());
  ASSERT_TRUE(job.ok());
  ASSERT_TRUE(Eventually([&] { return env.host->Generated().size() == 1; }));
  // Far shorter than the 30s the plugin may block, so Close has to stop waiting at its own
  // deadline and still go on to save and close the host.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  EXPECT_FALSE(svc->Close(ctx));  // returns the host's close result
  cancel();
  EXPECT_EQ(env.host->Closes(), 1);
  release.Fire();
  // A plugin that answers successfully despite the cancellation ends "done".
  EXPECT_EQ(WaitJob(*svc, job->ID).Status, "done");
}

}  // namespace
}  // namespace kavo::jobs
