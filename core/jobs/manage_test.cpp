/*
 * Exercises plugin calls, logs, installation, updates and removal against a scripted host and
 * cloud client, but with real package folders and zips on disk. A test usually writes plugins into
 * its Env, starts the service, and then compares the returned errors with what the host recorded
 * and what remains in the plugins folder. The update tests share a fixture with version 1.0.0
 * installed and a 2.0.0 package waiting. Where timing matters, signals hold a job or an update at
 * a chosen point while another thread acts.
 */
#include <gtest/gtest.h>

#include "core/jobs/testutil.h"

namespace kavo::jobs {
namespace {

using namespace testing;

TEST(Manage, CallPluginAllowsDeclaredAndLoginMethods) {
  // The two plugins cover both ways a method becomes allowed: echo declares one and has no login,
  // while lock declares none but requires login.
  Env env;
  env.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image")}), {{"methods", {"echo.ping"}}}));
  env.WritePlugin("lock", ManifestJson("lock", Json::array({CapJson("lock.image")}),
                                       {{"requires_login", true}, {"login", {{"label", "Đăng nhập"}, {"timeoutSec", 7}}}}));
  std::vector<std::pair<std::string, Duration>> seen;
  std::mutex mu;
  env.host->OnCall([&](const Context& ctx, const std::string&, const std::string& m, const Json& p) -> Result<Json> {
    std::lock_guard<std::mutex> l(mu);
    // Records the time left when the call arrives, so the limits can be checked without waiting
    // for them to pass.
    seen.push_back({m, *ctx.Remaining()});
    if (m == "auth.login") return Json{{"loggedIn", true}};
    return Json{{"pong", true}, {"params", p}};
  });
  auto svc = env.Start([](Deps& d) { d.LoginFresh = 1h; });

  auto r = svc->CallPlugin(Context::Background(), "echo", "echo.ping", Json{{"a", 1}});
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ((*r)["params"], (Json{{"a", 1}}));
  // Null params are accepted and mean that there are none.
  ASSERT_TRUE(svc->CallPlugin(Context::Background(), "echo", "echo.ping", Json()).ok());

  struct Case {
    const char* name;
    std::string plugin, method;
    Json params;
    int code;
    std::string message;
  };
  // None of these may reach the host; the final count of three entries in `seen` confirms it.
  const std::vector<Case> cases = {
      {"undeclared method", "echo", "echo.other", Json(), -32600, "method_not_allowed: echo.other"},
      {"auth without login", "echo", "auth.login", Json(), -32600, "method_not_allowed: auth.login"},
      {"array params", "echo", "echo.ping", Json::array({1}), -32602, "invalid_params"},
      {"text params", "echo", "echo.ping", Json("x"), -32602, "invalid_params"},
      {"unknown plugin", "ghost", "echo.ping", Json(), -32025, "plugin_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = ErrOf(svc->CallPlugin(Context::Background(), c.plugin, c.method, c.params).err());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
  }
  auto e = ErrOf(svc->CallPlugin(Context::Background(), "echo", "echo.other", Json()).err());
  EXPECT_EQ(e->Data->Reason, "method_not_allowed");
  // The doubled word is expected: the first comes from the message, the second from the manifest
  // name "Plugin echo".
  EXPECT_EQ(e->Data->UserMessage, "Plugin Plugin echo không hỗ trợ lệnh echo.other");
  // An empty array is refused like a filled one, since the type is tested and not the content.
  e = ErrOf(svc->CallPlugin(Context::Background(), "echo", "echo.ping", Json::array()).err());
  ASSERT_EQ(e->Data->Fields.size(), 1u);
  EXPECT_EQ(e->Data->Fields[0].Field, "params");
  EXPECT_EQ(e->Data->Fields[0].Message, "params phải là JSON object");

  // auth.login is allowed for a login plugin, bounded by its login timeout,
  // and a successful login is remembered.
  EXPECT_EQ((*svc->Capabilities())[1].State, "needs_login");
  ASSERT_TRUE(svc->CallPlugin(Context::Background(), "lock", "auth.login", Json{{"interactive", true}}).ok());
  // Index 1 is lock.image. The host answered loggedIn true, and CallPlugin passed that on, so the
  // capability turns ready.
  EXPECT_EQ((*svc->Capabilities())[1].State, "ready");
  std::lock_guard<std::mutex> l(mu);
  // Two echo.ping calls and one auth.login. Some time passes before the host measures, so the 60 s
  // limit is checked as a range from 50 s to 60 s, and the login against the manifest's 7 s
  // instead of the 900 s default.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_LE(seen[0].second, 60s);
  EXPECT_GT(seen[0].second, 50s);
  EXPECT_LE(seen[2].second, 7s);
}

TEST(Manage, PluginLogsReturnsTheTail) {
  Env env;
  auto svc = env.Start();
  ASSERT_FALSE(MkdirAll(env.paths.LogsDir, 0755));
  std::string text;
  // More than the 1000-line cap. Splitting gives 1501 pieces because the text ends in a newline.
  for (int i = 1; i <= 1500; ++i) text += "line " + std::to_string(i) + "\n";
  ASSERT_FALSE(WriteFileAtomic(JoinPath(env.paths.LogsDir, "echo.log"), text, 0644));

  // Splits the text as PluginLogs does, so the sizes below include the empty last piece.
  auto Lines = [&](int n) {
    auto r = svc->PluginLogs(Context::Background(), "echo", n);
    EXPECT_TRUE(r.ok());
    return r.ok() ? Split(*r, "\n") : std::vector<std::string>{};
  };
  auto two = Lines(2);  // the final newline gives an empty last piece
  EXPECT_EQ(two, (std::vector<std::string>{"line 1500", ""}));
  EXPECT_EQ(Lines(5000).size(), 1000u);
  // Zero and negative counts both select the default of 100.
  EXPECT_EQ(Lines(0).size(), 100u);
  EXPECT_EQ(Lines(-3).size(), 100u);
  // A valid id without a log file gives empty text, not an error.
  auto none = svc->PluginLogs(Context::Background(), "never-ran", 10);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  // Each fails the id check, so no path is built from it.
  for (const char* bad : {"../etc", "AB", "x/y"}) {
    EXPECT_EQ(ErrOf(svc->PluginLogs(Context::Background(), bad, 10).err())->Message, "plugin_not_found") << bad;
  }
}

TEST(Manage, RegistryNeedsACloudClientThatOffersIt) {
  Env env;
  env.brain->catalogue.push_back(contract::RegistryPlugin{"x-tool", "X", "1.0.0", "", "", "", true});
  auto svc = env.Start();
  auto list = svc->ListRegistry(Context::Background());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);

  Env env2;
  // Without a client there is nothing to cast to a downloader, so listing and installing both fail
  // with the same message.
  auto svc2 = env2.Start([](Deps& d) { d.Brain = nullptr; });
  auto e = ErrOf(svc2->ListRegistry(Context::Background()).err());
  EXPECT_EQ(e->Code, -32099);
  EXPECT_EQ(e->Message, "registry_not_supported");
  EXPECT_EQ(e->Data->UserMessage, "Hệ thống chưa cấu hình kết nối kho Cloud Brain");
  EXPECT_EQ(ErrOf(svc2->InstallFromRegistry(Context::Background(), "x-tool").err())->Message,
            "registry_not_supported");
}

TEST(Manage, FindDepZipPicksTheLastMatchingPackage) {
  TempDir d;
  // Each name tests one rule: the upper-case .ZIP counts, dep-ab.txt has the wrong ending,
  // other.zip the wrong prefix, and Dep-a-9.zip fails because the prefix is case-sensitive.
  for (const char* name : {"dep-a-1.0.0.zip", "dep-a-2.0.0.ZIP", "dep-ab.txt", "other.zip", "Dep-a-9.zip"}) {
    ASSERT_FALSE(WriteFileAtomic(d / name, "x", 0644));
  }
  ASSERT_FALSE(MkdirAll(d / "dep-a-3.zip", 0755));  // a folder never counts
  // Two candidates remain, and "dep-a-2" sorts after "dep-a-1".
  EXPECT_EQ(FindDepZip(d.Path(), "dep-a", d / "main.zip"), d / "dep-a-2.0.0.ZIP");
  // The package being installed is passed over, so the 1.0.0 zip is next.
  EXPECT_EQ(FindDepZip(d.Path(), "dep-a", d / "dep-a-2.0.0.ZIP"), d / "dep-a-1.0.0.zip");
  EXPECT_EQ(FindDepZip(d.Path(), "zzz", d / "main.zip"), "");
  // A folder that can't be read gives the same answer as one without a match.
  EXPECT_EQ(FindDepZip(d / "missing", "dep-a", ""), "");
}

}  // namespace
}  // namespace kavo::jobs

namespace kavo::jobs {
namespace {

using namespace testing;

// Extra members for ManifestJson: one dependency, without a version range.
Json DepOn(const std::string& id) { return Json{{"dependencies", Json::array({{{"id", id}}})}}; }

// Counts what staging left behind, zero if the folder does not exist. Names ending in "-failed"
// are left out, so a folder kept under such a name does not fail a test.
size_t StagedCount(const Env& env) {
  auto names = ReadDirNames(JoinPath(env.paths.PluginsDir, ".staging"));
  if (!names.ok()) return 0;
  size_t n = 0;
  for (auto& name : *names) n += HasSuffix(name, "-failed") ? 0 : 1;
  return n;
}

TEST(Manage, InstallRegistersAndRefusesDuplicates) {
  Env env;
  auto svc = env.Start();
  std::string pkg = env.dir / "src/echo";
  WritePackage(pkg, ManifestJson("echo", Json::array({CapJson("echo.image")}),
                                 {{"requires_login", true}, {"login", {{"label", "Đăng nhập Echo"}}}}));
  auto prop = svc->Install(Context::Background(), pkg);
  ASSERT_TRUE(prop.ok()) << prop.err().Text();
  EXPECT_EQ(prop->Plugin, "echo");
  EXPECT_EQ(prop->Version, "1.0.0");
  // The login label from the manifest is what the user is told the plugin needs.
  EXPECT_EQ(prop->Needs, (std::vector<std::string>{"Đăng nhập Echo"}));
  EXPECT_EQ(env.host->RegisteredIDs(), (std::vector<std::string>{"echo"}));
  ASSERT_TRUE(Eventually([&] { return env.host->Starts().size() == 1; }));  // login plugin: warm start
  EXPECT_EQ(svc->Capabilities()->size(), 1u);
  EXPECT_TRUE(svc->Proposal("echo").ok());

  // The id is known only after staging, so this refusal also has to drop a staged copy, which the
  // count below checks.
  auto again = svc->Install(Context::Background(), pkg);
  auto e = ErrOf(again.err());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, -32026);
  EXPECT_EQ(e->Message, "plugin_exists");
  EXPECT_EQ(e->Data->UserMessage, "Plugin echo đã được cài (hãy dùng Cập nhật)");
  EXPECT_EQ(StagedCount(env), 0u);

  auto missing = ErrOf(svc->Install(Context::Background(), env.dir / "nothing").err());
  EXPECT_EQ(missing->Message, "source_not_found");

  // The context is tested before anything else, so the answer is "cancelled" although this package
  // would also be refused as a duplicate.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(ErrOf(svc->Install(ctx, pkg).err())->Message, "cancelled");
}

TEST(Manage, InstallBringsDependenciesFromSiblingZips) {
  Env env;
  auto svc = env.Start();
  // The app's zip will lie beside two versions of the library it needs, so one install has to
  // find, choose and add the dependency.
  WritePackage(env.dir / "src/app", ManifestJson("app", Json::array({CapJson("app.image")}), DepOn("lib-core")));
  WritePackage(env.dir / "src/libold", ManifestJson("lib-core", Json::array({CapJson("libcore.image")}),
                                                    {{"version", "0.9.0"}}));
  WritePackage(env.dir / "src/lib", ManifestJson("lib-core", Json::array({CapJson("libcore.image")})));
  ASSERT_FALSE(MkdirAll(env.dir / "dl", 0755));
  ZipPackage(env.dir / "src/app", env.dir / "dl/app-1.0.0.zip");
  ZipPackage(env.dir / "src/libold", env.dir / "dl/lib-core-0.9.0.zip");
  ZipPackage(env.dir / "src/lib", env.dir / "dl/lib-core-1.0.0.zip");  // last in text order wins

  auto prop = svc->Install(Context::Background(), env.dir / "dl/app-1.0.0.zip");
  ASSERT_TRUE(prop.ok()) << prop.err().Text();
  ASSERT_EQ(prop->Dependencies.size(), 1u);
  EXPECT_EQ(prop->Dependencies[0].ID, "lib-core");
  // The library is installed by now, but this call brought it in, so the action still reads
  // "install".
  EXPECT_EQ(prop->Dependencies[0].Action, "install");
  // The dependency is finished before the app is committed, hence this order.
  EXPECT_EQ(env.host->RegisteredIDs(), (std::vector<std::string>{"lib-core", "app"}));
  auto lib = svc->RegistryForTest().Cur()->FindPlugin("lib-core");
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->Manifest->Version, "1.0.0");

  // Removing a plugin that others need is refused unless forced.
  auto e = ErrOf(svc->Remove(Context::Background(), "lib-core", false));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, -32026);
  EXPECT_EQ(e->Message, "plugin_in_use");
  EXPECT_EQ(e->Data->Reason, "plugin_in_use");
  EXPECT_EQ(e->Data->UserMessage, "Plugin lib-core đang được dùng bởi: app");
  // An Err that converts to false means success.
  EXPECT_FALSE(svc->Remove(Context::Background(), "lib-core", true));
  EXPECT_FALSE(PathExists(JoinPath(env.paths.PluginsDir, "lib-core")));
  EXPECT_EQ(env.host->Unregisters(), (std::vector<std::string>{"lib-core"}));
  EXPECT_FALSE(svc->RegistryForTest().Cur()->FindPlugin("lib-core"));
  // The forced removal took it out of the registry, so a second one finds nothing.
  EXPECT_EQ(ErrOf(svc->Remove(Context::Background(), "lib-core", false))->Message, "plugin_not_found");
  // The app's proposal now shows its dependency missing.
  EXPECT_EQ(svc->Proposal("app")->Dependencies[0].Action, "missing");
}

TEST(Manage, DependencyCycleCommitsNothing) {
  Env env;
  auto svc = env.Start();
  WritePackage(env.dir / "src/aa", ManifestJson("cyc-a", Json::array({CapJson("cyca.image")}), DepOn("cyc-b")));
  WritePackage(env.dir / "src/bb", ManifestJson("cyc-b", Json::array({CapJson("cycb.image")}), DepOn("cyc-a")));
  ASSERT_FALSE(MkdirAll(env.dir / "dl", 0755));
  // The zip names start with the plugin ids, which is how each package finds the other.
  ZipPackage(env.dir / "src/aa", env.dir / "dl/cyc-a.zip");
  ZipPackage(env.dir / "src/bb", env.dir / "dl/cyc-b.zip");
  auto r = svc->Install(Context::Background(), env.dir / "dl/cyc-a.zip");
  auto e = ErrOf(r.err());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, -32026);
  // The inner install of cyc-b detects the cycle and the outer one adds the "dependency cyc-b"
  // prefix, while the code stays that of the conflict.
  EXPECT_EQ(e->Message, "dependency cyc-b: dependency_cycle: cyc-b -> cyc-a");
  EXPECT_EQ(e->Data->UserMessage, "Không cài được phụ thuộc cyc-b: Phụ thuộc vòng giữa cyc-b và cyc-a");
  EXPECT_FALSE(PathExists(JoinPath(env.paths.PluginsDir, "cyc-a")));
  EXPECT_FALSE(PathExists(JoinPath(env.paths.PluginsDir, "cyc-b")));
  // Both levels had staged a package, and each must have dropped its own.
  EXPECT_EQ(StagedCount(env), 0u);
}

// Leaves the start to each test, so that it can script the host and set its own drain times first.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image")})));
    // Kept outside the plugins folder, so it has no effect until a test passes it to Update.
    WritePackage(env.dir / "v2", ManifestJson("echo", Json::array({CapJson("echo.image")}), {{"version", "2.0.0"}}));
  }
  // Reads the registry's current view, not the manifest on disk, and needs a started service.
  // Gives "" if the plugin or its manifest is missing.
  std::string VersionNow() {
    auto p = env.svc->RegistryForTest().Cur()->FindPlugin("echo");
    return p && p->Manifest ? p->Manifest->Version : "";
  }
  Env env;
};

TEST_F(UpdateTest, SwapsRegistersAndStartsTheNewVersion) {
  auto svc = env.Start();
  ASSERT_FALSE(svc->Update(Context::Background(), "echo", env.dir / "v2"));
  EXPECT_EQ(VersionNow(), "2.0.0");
  EXPECT_EQ(env.host->Stops(), (std::vector<std::string>{"echo"}));
  // One registration from the service start and one from the update.
  EXPECT_EQ(env.host->RegisteredIDs(), (std::vector<std::string>{"echo", "echo"}));
  EXPECT_EQ(env.host->Registered().back().Manifest->Version, "2.0.0");
  // This plugin needs no login and was not started with the service, so the single start is the
  // update's.
  EXPECT_EQ(env.host->Starts(), (std::vector<std::string>{"echo"}));
  EXPECT_TRUE(env.logs.Has("plugin updated"));
  EXPECT_EQ(StagedCount(env), 0u);
  // Jobs are accepted again.
  EXPECT_TRUE(svc->Invoke(Context::Background(), "echo.image", Json::object(), nullptr).ok());

  WritePackage(env.dir / "other", ManifestJson("other", Json::array({CapJson("other.image")})));
  // The wrong id is noticed before the plugin is marked or stopped, so echo 2.0.0 is not
  // disturbed.
  auto e = ErrOf(svc->Update(Context::Background(), "echo", env.dir / "other"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, -32600);
  EXPECT_EQ(e->Message, "update_id_mismatch");
  EXPECT_EQ(e->Data->UserMessage, "Gói cập nhật là plugin other, không phải echo");
  EXPECT_EQ(StagedCount(env), 0u);
  EXPECT_EQ(ErrOf(svc->Update(Context::Background(), "ghost", env.dir / "v2"))->Message, "plugin_not_found");
}

TEST_F(UpdateTest, FailedStartRollsBack) {
  auto svc = env.Start();
  // Applies to every start of echo, so the old version can't be started after the rollback either.
  env.host->FailStart("echo", contract::NewError(-32021, "plugin_unavailable", "Không chạy được"));
  auto e = ErrOf(svc->Update(Context::Background(), "echo", env.dir / "v2"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, -32021);
  EXPECT_EQ(e->Message, "update_failed: plugin_unavailable");
  // Still "rolled back" although the old process did not start, because the reason depends on
  // restoring the files.
  EXPECT_EQ(e->Data->Reason, "update_rolled_back");
  EXPECT_EQ(e->Data->UserMessage, "Cập nhật thất bại, đã khôi phục bản 1.0.0: Không chạy được");
  EXPECT_EQ(VersionNow(), "1.0.0");
  EXPECT_TRUE(env.logs.Has("update failed, rolling back"));
  // The old version was registered again and started (which fails here too).
  EXPECT_EQ(env.host->Registered().back().Manifest->Version, "1.0.0");
  // One attempt for 2.0.0 and one for the restored 1.0.0.
  EXPECT_EQ(env.host->Starts().size(), 2u);
  EXPECT_TRUE(env.logs.Has("restart old version"));
}

TEST_F(UpdateTest, InvalidNewVersionRollsBack) {
  // The new version closes a dependency cycle with an installed plugin, so
  // it is BROKEN once swapped in.
  env.WritePlugin("aaa", ManifestJson("aaa", Json::array({CapJson("aaa.image")}), DepOn("echo")));
  // aaa already needs echo, so a new echo that needs aaa completes the circle.
  WritePackage(env.dir / "v3", ManifestJson("echo", Json::array({CapJson("echo.image")}),
                                            {{"version", "3.0.0"}, {"dependencies", Json::array({{{"id", "aaa"}}})}}));
  auto svc = env.Start();
  auto e = ErrOf(svc->Update(Context::Background(), "echo", env.dir / "v3"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "update_failed: new version invalid: dependency_cycle");
  EXPECT_EQ(e->Data->Reason, "update_rolled_back");
  EXPECT_EQ(e->Data->UserMessage,
            "Cập nhật thất bại, đã khôi phục bản 1.0.0: Bản mới không hợp lệ: dependency_cycle");
  EXPECT_EQ(VersionNow(), "1.0.0");
  // The broken version is caught after the scan and before registration, so the host must never
  // have seen it.
  for (auto& spec : env.host->Registered()) EXPECT_NE(spec.Manifest->Version, "3.0.0");
  // aaa is listed first, so this is echo, healthy again now that the cycle is gone.
  EXPECT_EQ(svc->Plugins()[1].State, "INSTALLED");
}

TEST_F(UpdateTest, DrainsRunningJobsAndRefusesNewOnes) {
  Signal release;
  std::atomic<int> entered{0};
  env.host->OnGenerate([&](const Context&, const std::string&, const contract::GenerateParams&,
                           const contract::ProgressSink&) -> Result<contract::GenerateResult> {
    entered++;
    // Keeps the job running until the test fires `release`; the time limit stops a failing test
    // from hanging.
    release.WaitFor(30s);
    return contract::GenerateResult{};
  });
  auto svc = env.Start([](Deps& d) { d.DrainPoll = 5ms; });
  auto job = svc->Submit("echo.image", Json::object());
  ASSERT_TRUE(job.ok());
  // The job must be inside the host before the update starts, or the drain might find nothing to
  // wait for.
  ASSERT_TRUE(Eventually([&] { return entered.load() == 1; }));

  // Starts as an error, so an update that never ran can't pass the check below.
  Err updErr = Err::New("not run");
  std::thread upd([&] { updErr = svc->Update(Context::Background(), "echo", env.dir / "v2"); });
  Err refused;
  // The update thread may not have set its mark yet, so Submit is repeated until it is refused. A
  // job that slips in earlier is drained like the first one.
  ASSERT_TRUE(Eventually([&] {
    refused = svc->Submit("echo.image", Json::object()).err();
    return refused && ErrOf(refused)->Message == "plugin_updating";
  }));
  auto e = ErrOf(refused);
  EXPECT_EQ(e->Code, -32021);
  EXPECT_EQ(e->Data->Reason, "plugin_updating");
  EXPECT_EQ(e->Data->UserMessage, "Plugin Plugin echo đang cập nhật, vui lòng thử lại sau");
  EXPECT_TRUE(env.host->Stops().empty());  // still draining
  release.Fire();
  upd.join();
  EXPECT_FALSE(updErr) << updErr.Text();
  // The running job reached its own end and was not cut off by the update.
  EXPECT_EQ(WaitJob(*svc, job->ID).Status, "done");
  EXPECT_EQ(VersionNow(), "2.0.0");
}

// A request checked just before an update marks the plugin must not become
// a job after the update's drain found the plugin idle.
TEST_F(UpdateTest, ARequestCheckedBeforeTheMarkIsRefusedAfterTheDrain) {
  Signal stopping, releaseStop;
  // Stop comes after the drain, so blocking here holds the update while the plugin is marked and
  // was found idle.
  env.host->OnStop([&](const std::string&) {
    stopping.Fire();
    releaseStop.WaitFor(30s);
  });
  auto svc = env.Start([](Deps& d) { d.DrainPoll = 5ms; });
  std::thread upd;
  Err updErr = Err::New("not run");
  bool first = true;
  svc->SetBeforeCountForTest([&] {
    // Lets the hook act once. Assigning to `upd` again while its thread is joinable would end the
    // program.
    if (!std::exchange(first, false)) return;
    upd = std::thread([&] { updErr = svc->Update(Context::Background(), "echo", env.dir / "v2"); });
    // Nothing is counted yet: the drain ends at once and the update stops
    // the plugin (held there until the request is through).
    EXPECT_TRUE(stopping.WaitFor(20s));
  });
  // By the time the hook returns, the update is already in Stop. Submit passed its first check
  // before that, so it must look at the mark again when it counts the job.
  auto job = svc->Submit("echo.image", Json::object());
  releaseStop.Fire();
  upd.join();
  EXPECT_FALSE(updErr) << updErr.Text();
  ASSERT_FALSE(job.ok()) << job->ID;
  auto e = ErrOf(job.err());
  EXPECT_EQ(e->Message, "plugin_updating");
  EXPECT_EQ(e->Data->Reason, "plugin_updating");
  // The refused request must leave no trace: no stored job, no call to the host and no output
  // folder.
  EXPECT_TRUE(svc->StoreForTest().Ids().empty());
  EXPECT_TRUE(env.host->Generated().empty());
  auto outputs = ReadDirNames(env.paths.OutputsRoot);
  EXPECT_TRUE(!outputs.ok() || outputs->empty());  // no folder left for the refused job
}

TEST_F(UpdateTest, DrainLimitAndCancellation) {
  Signal release;
  env.host->OnGenerate([&](const Context&, const std::string&, const contract::GenerateParams&,
                           const contract::ProgressSink&) -> Result<contract::GenerateResult> {
    release.WaitFor(30s);
    return contract::GenerateResult{};
  });
  // The 50 ms limit is longer than the first caller's 20 ms and far shorter than the blocked job,
  // so the first update ends by its context and the second by the drain limit.
  auto svc = env.Start([](Deps& d) {
    d.DrainPoll = 5ms;
    d.DrainTimeout = 50ms;
  });
  auto job = svc->Submit("echo.image", Json::object());
  ASSERT_TRUE(job.ok());

  // A cancelled request stops the drain and leaves nothing staged.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto e = ErrOf(svc->Update(ctx, "echo", env.dir / "v2"));
  cancel();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Message == "engine_timeout" || e->Message == "cancelled") << e->Message;
  // The drain fails before the swap, so only the staged copy has to go and 1.0.0 stays in place.
  EXPECT_EQ(StagedCount(env), 0u);
  EXPECT_EQ(VersionNow(), "1.0.0");

  // Past the limit the update goes on anyway.
  EXPECT_FALSE(svc->Update(Context::Background(), "echo", env.dir / "v2"));
  EXPECT_TRUE(env.logs.Has("drain timeout, updating anyway"));
  EXPECT_EQ(VersionNow(), "2.0.0");
  release.Fire();
  // The host callback refers to the local `release`, so the job has to be over before the test
  // returns.
  WaitJob(*svc, job->ID);
}

// Enabling what is enabled changes nothing: registering again would replace
// the host's record and stop the plugin's running jobs.
TEST(Manage, EnablingAnEnabledPluginKeepsItsRegistration) {
  Env env;
  env.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image")})));
  auto svc = env.Start();
  // The one registration made at start is the baseline for the checks below.
  ASSERT_EQ(env.host->RegisteredIDs(), (std::vector<std::string>{"echo"}));
  ASSERT_FALSE(svc->SetEnabled(Context::Background(), "echo", true));
  EXPECT_EQ(env.host->RegisteredIDs(), (std::vector<std::string>{"echo"}));
  EXPECT_TRUE(env.host->Unregisters().empty());
  // Disabled, then enabled: registered again.
  ASSERT_FALSE(svc->SetEnabled(Context::Background(), "echo", false));
  EXPECT_EQ(env.host->Unregisters(), (std::vector<std::string>{"echo"}));
  ASSERT_FALSE(svc->SetEnabled(Context::Background(), "echo", true));
  // One from the start and one from enabling again; the first, needless enable added none.
  EXPECT_EQ(env.host->RegisteredIDs(), (std::vector<std::string>{"echo", "echo"}));
}

TEST(Manage, InstallFromRegistryRemovesTheDownload) {
  Env env;
  WritePackage(env.dir / "src/remote", ManifestJson("remote", Json::array({CapJson("remote.image")})));
  WritePackage(env.dir / "src/remote2", ManifestJson("remote", Json::array({CapJson("remote.image")}),
                                                     {{"version", "1.1.0"}}));
  std::vector<std::string> files;
  int n = 0;
  // Serves 1.0.0 first and 1.1.0 after that, each under a new file name, so that both downloads
  // can be checked at the end.
  env.brain->download = [&](const std::string& id) -> Result<std::string> {
    std::string f = env.dir / ("kavo-registry-" + std::to_string(++n) + ".zip");
    ZipPackage(env.dir / (n == 1 ? "src/remote" : "src/remote2"), f);
    files.push_back(f);
    EXPECT_EQ(id, "remote");
    return f;
  };
  auto svc = env.Start();
  // Not installed yet, so this call goes through Install.
  auto prop = svc->InstallFromRegistry(Context::Background(), "remote");
  ASSERT_TRUE(prop.ok()) << prop.err().Text();
  EXPECT_EQ(prop->Version, "1.0.0");
  // Installed already: the second fetch updates it.
  prop = svc->InstallFromRegistry(Context::Background(), "remote");
  ASSERT_TRUE(prop.ok()) << prop.err().Text();
  EXPECT_EQ(prop->Version, "1.1.0");
  // The first file went through Install and the second through Update; both paths must delete it.
  for (auto& f : files) EXPECT_FALSE(PathExists(f)) << f;
}

}  // namespace
}  // namespace kavo::jobs
