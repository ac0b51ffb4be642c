// A plugin package's whole life through the real registry, the real plugin
// host and real plugin processes: install (folder, zip, zip with a sibling
// dependency zip), use, update, a failed update that rolls back, removal.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "core/jobs/realhost_testutil.h"
#include "core/registry/testutil.h"

namespace kavo::jobs {
namespace {

using namespace testing;

class Lifecycle : public RealHostTest {
 protected:
  void SetUp() override {
    RealHostTest::SetUp();
    // Installed plugins are verified on every scan, as on a user's machine.
    paths.DevPlugins = false;
    ASSERT_FALSE(MkdirAll(dir / "src", 0755));
    ASSERT_FALSE(MkdirAll(dir / "dl", 0755));
  }

  // A package folder under src/<name>: the binary echo plugin renamed to
  // `id`, its capabilities renamed "<capPrefix>.image" / ".voice", at
  // `version`, with `extra` manifest members and optional start-up switches
  // (behave.json, covered by the checksums like every file).
  std::string Package(const std::string& name, const std::string& id, const std::string& capPrefix,
                      const std::string& version, const Json& extra = Json::object(),
                      const Json& behave = Json()) {
    std::string d = dir / ("src/" + name);
    CopyPluginTo(d, testplugins::kBinEchoDir, [&](Json& m) {
      m = *ParseJson(ReplaceAll(Dump(m), "binecho", capPrefix));
      m["id"] = id;
      m["version"] = version;
      for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
    });
    if (!behave.is_null()) {
      EXPECT_FALSE(WriteFileAtomic(JoinPath(d, "behave.json"), Dump(behave), 0644));
    }
    registry::testing::WriteChecksums(d);
    return d;
  }

  // Runs one job to its end and checks that it produced real files.
  contract::Job RunJob(const std::string& cap) {
    auto j = svc->Submit(cap, Json{{"prompt", "mèo"}});
    EXPECT_TRUE(j.ok()) << cap << ": " << j.err().Text();
    if (!j.ok()) return {};
    auto done = WaitJob(*svc, j->ID, 60s);
    EXPECT_EQ(done.Status, "done") << cap << ": " << (done.Error ? done.Error->Message : "");
    if (done.Status != "done" || !done.Result) return done;
    EXPECT_EQ(done.Result->Files.size(), 1u) << cap;
    for (auto& f : done.Result->Files) {
      EXPECT_TRUE(HasPrefix(f.Path, done.OutputDir)) << f.Path;
      auto bytes = ReadFile(f.Path);
      EXPECT_TRUE(bytes.ok() && HasPrefix(*bytes, "\x89PNG")) << f.Path;
    }
    return done;
  }

  int PidOf(const contract::Job& j) { return j.Result ? j.Result->Meta.value("pid", 0) : 0; }

  std::string InstalledVersion(const std::string& id) {
    auto m = ParseJson(*ReadFile(JoinPath(JoinPath(paths.PluginsDir, id), "manifest.json")));
    return m.ok() ? (*m)["version"].get<std::string>() : "";
  }

  std::set<std::string> CapIDs() {
    std::set<std::string> out;
    for (auto& c : *svc->Capabilities()) out.insert(c.ID);
    return out;
  }

  std::vector<std::string> NamesIn(const std::string& rel) {
    auto n = ReadDirNames(JoinPath(paths.PluginsDir, rel));
    return n.ok() ? *n : std::vector<std::string>{};
  }

  static bool Gone(int pid) { return pid > 0 && kill(pid, 0) != 0; }
};

TEST_F(Lifecycle, InstallUseUpdateRollBackAndRemove) {
  Start();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(CapIDs().empty());

  // ---- install from a folder
  auto fromDir = svc->Install(Context::Background(), Package("a-v1", "lc-a", "lca", "1.0.0"));
  ASSERT_TRUE(fromDir.ok()) << fromDir.err().Text();
  EXPECT_EQ(fromDir->Plugin, "lc-a");
  EXPECT_EQ(fromDir->Version, "1.0.0");
  ASSERT_EQ(fromDir->Capabilities.size(), 2u);
  EXPECT_EQ(fromDir->Capabilities[0].ID, "lca.image");

  // ---- install from a zip that wraps the plugin in one folder; the
  // program must keep its executable bit through the zip.
  Package("lc-z", "lc-z", "lcz", "1.0.0");
  ASSERT_EQ(std::system(("cd '" + (dir / "src") + "' && zip -qr '" + (dir / "dl/lc-z.zip") + "' lc-z").c_str()), 0);
  auto fromZip = svc->Install(Context::Background(), dir / "dl/lc-z.zip");
  ASSERT_TRUE(fromZip.ok()) << fromZip.err().Text();
  EXPECT_EQ(fromZip->Plugin, "lc-z");

  // ---- install a zip whose dependency comes from a sibling zip
  ZipPackage(Package("lib", "lc-lib", "lclib", "1.0.0"), dir / "dl/lc-lib-1.0.0.zip");
  ZipPackage(Package("app", "lc-app", "lcapp", "1.0.0",
                     {{"dependencies", Json::array({{{"id", "lc-lib"}, {"version", ">=1.0.0"}}})}}),
             dir / "dl/lc-app.zip");
  auto withDep = svc->Install(Context::Background(), dir / "dl/lc-app.zip");
  ASSERT_TRUE(withDep.ok()) << withDep.err().Text();
  ASSERT_EQ(withDep->Dependencies.size(), 1u);
  EXPECT_EQ(withDep->Dependencies[0].ID, "lc-lib");
  EXPECT_EQ(withDep->Dependencies[0].Action, "install");

  EXPECT_EQ(CapIDs(), (std::set<std::string>{"lca.image", "lca.voice", "lcz.image", "lcz.voice", "lclib.image",
                                             "lclib.voice", "lcapp.image", "lcapp.voice"}));
  EXPECT_TRUE(NamesIn(".staging").empty());
  for (auto& p : svc->Plugins()) {
    EXPECT_EQ(p.State, "INSTALLED") << p.ID << " " << p.Reason;
    EXPECT_FALSE(p.Dev) << p.ID;
  }

  // ---- use: every installed plugin runs a job in its own process
  std::map<std::string, int> pids;
  for (const char* cap : {"lca.image", "lcz.image", "lclib.image", "lcapp.image"}) {
    SCOPED_TRACE(cap);
    auto j = RunJob(cap);
    ASSERT_EQ(j.Status, "done");
    pids[cap] = PidOf(j);
    EXPECT_GT(pids[cap], 0);
  }
  EXPECT_EQ(std::set<int>({pids["lca.image"], pids["lcz.image"], pids["lclib.image"], pids["lcapp.image"]}).size(),
            4u);

  // ---- update to a good version: the next job runs in a new process of
  // the new version, the old one is kept for rollback.
  ASSERT_FALSE(svc->Update(Context::Background(), "lc-a", Package("a-v11", "lc-a", "lca", "1.1.0")));
  EXPECT_EQ(InstalledVersion("lc-a"), "1.1.0");
  EXPECT_EQ(svc->Proposal("lc-a")->Version, "1.1.0");
  auto st = host->Status("lc-a");
  ASSERT_TRUE(st && st->Describe);
  EXPECT_EQ(st->State, "READY");
  EXPECT_EQ(st->Describe->Version, "1.1.0");
  EXPECT_TRUE(Eventually([&] { return Gone(pids["lca.image"]); }));
  auto afterUpdate = RunJob("lca.image");
  ASSERT_EQ(afterUpdate.Status, "done");
  EXPECT_NE(PidOf(afterUpdate), pids["lca.image"]);
  EXPECT_EQ(PidOf(afterUpdate), host->Status("lc-a")->PID);
  EXPECT_EQ(NamesIn(".rollback"), (std::vector<std::string>{"lc-a@1.0.0"}));
  EXPECT_TRUE(logs.Has("plugin updated"));

  // ---- update to a version whose process dies on start: rolled back, the
  // previous version is on disk, registered and running again.
  auto e = ErrOf(svc->Update(Context::Background(), "lc-a",
                             Package("a-v12", "lc-a", "lca", "1.2.0", Json::object(), Json{{"describe", "crash"}})));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, -32021);
  EXPECT_TRUE(HasPrefix(e->Message, "update_failed: ")) << e->Message;
  ASSERT_TRUE(e->Data);
  EXPECT_EQ(e->Data->Reason, "update_rolled_back");
  EXPECT_TRUE(HasPrefix(e->Data->UserMessage, "Cập nhật thất bại, đã khôi phục bản 1.1.0: ")) << e->Data->UserMessage;
  EXPECT_TRUE(logs.Has("update failed, rolling back"));
  EXPECT_EQ(InstalledVersion("lc-a"), "1.1.0");
  EXPECT_FALSE(PathExists(JoinPath(paths.PluginsDir, "lc-a/behave.json")));
  EXPECT_TRUE(NamesIn(".staging").empty());
  EXPECT_EQ(NamesIn(".rollback"), (std::vector<std::string>{"lc-a@1.0.0"}));
  auto back = svc->RegistryForTest().Cur()->FindPlugin("lc-a");
  ASSERT_TRUE(back && back->Manifest);
  EXPECT_EQ(back->State, "INSTALLED");
  EXPECT_EQ(back->Manifest->Version, "1.1.0");
  st = host->Status("lc-a");
  ASSERT_TRUE(st && st->Describe);
  EXPECT_EQ(st->State, "READY");
  EXPECT_EQ(st->Describe->Version, "1.1.0");
  EXPECT_GT(st->PID, 0);
  auto afterRollback = RunJob("lca.image");
  ASSERT_EQ(afterRollback.Status, "done");
  EXPECT_EQ(PidOf(afterRollback), st->PID);

  // ---- remove: a plugin others depend on is kept unless forced
  e = ErrOf(svc->Remove(Context::Background(), "lc-lib", false));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, -32026);
  EXPECT_EQ(e->Message, "plugin_in_use");
  EXPECT_EQ(e->Data->UserMessage, "Plugin lc-lib đang được dùng bởi: lc-app");
  EXPECT_TRUE(PathExists(JoinPath(paths.PluginsDir, "lc-lib")));
  EXPECT_EQ(RunJob("lclib.image").Status, "done");

  ASSERT_FALSE(svc->Remove(Context::Background(), "lc-lib", true));
  ASSERT_FALSE(svc->Remove(Context::Background(), "lc-z", false));
  for (const char* id : {"lc-lib", "lc-z"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(PathExists(JoinPath(paths.PluginsDir, id)));
    EXPECT_FALSE(host->Status(id));
    EXPECT_FALSE(svc->RegistryForTest().Cur()->FindPlugin(id));
  }
  EXPECT_TRUE(Eventually([&] { return Gone(pids["lclib.image"]) && Gone(pids["lcz.image"]); }));
  EXPECT_EQ(CapIDs(), (std::set<std::string>{"lca.image", "lca.voice", "lcapp.image", "lcapp.voice"}));
  auto refused = ErrOf(svc->Submit("lclib.image", Json{{"prompt", "x"}}).err());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Message, "capability_not_found");
  EXPECT_EQ(svc->Proposal("lc-app")->Dependencies[0].Action, "missing");
  // The plugins left keep working.
  EXPECT_EQ(RunJob("lcapp.image").Status, "done");
  EXPECT_EQ(RunJob("lca.image").Status, "done");
}

}  // namespace
}  // namespace kavo::jobs
