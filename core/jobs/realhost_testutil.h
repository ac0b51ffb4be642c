// Helpers of the job service tests that run the real plugin host and the
// test plugins: a data home, plugin folders copied from the assembled test
// plugins, a host with shrunk durations, and a fixture that builds and
// closes the service over them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/jobs/testutil.h"
#include "core/pluginmgr/pluginmgr.h"
#include "testdata/plugins/test_plugins.h"

namespace kavo::jobs::testing {

inline config::Paths PathsIn(const std::string& home) {
  config::Paths p;
  p.Home = home;
  p.PluginsDir = JoinPath(home, "plugins");
  p.PluginsData = JoinPath(home, "plugins-data");
  p.LogsDir = JoinPath(home, "logs");
  p.StateFile = JoinPath(home, "plugins_state.json");
  p.JobsFile = JoinPath(home, "jobs.json");
  p.OutputsRoot = JoinPath(home, "outputs");
  p.DevPlugins = true;
  return p;
}

// Copies an assembled test plugin folder to `dst`, letting the test edit its
// manifest.
inline void CopyPluginTo(const std::string& dst, const std::string& src,
                         const std::function<void(Json&)>& edit = nullptr) {
  namespace fs = std::filesystem;
  fs::create_directories(dst);
  fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  auto m = ParseJson(*ReadFile(JoinPath(dst, "manifest.json")));
  ASSERT_TRUE(m.ok());
  if (edit) edit(*m);
  ASSERT_FALSE(WriteFileAtomic(JoinPath(dst, "manifest.json"), Dump(*m), 0644));
}

// Copies an assembled test plugin into the plugins folder under `id`.
inline void CopyPlugin(const config::Paths& p, const std::string& src, const std::string& id,
                       const std::function<void(Json&)>& edit = nullptr) {
  CopyPluginTo(JoinPath(p.PluginsDir, id), src, edit);
}

inline std::shared_ptr<pluginmgr::Manager> NewManager(const Logger& log) {
  pluginmgr::Options o;
  o.CoreVersion = "1.2.0";
  o.HealthInterval = 1h;
  o.BackoffBase = 50ms;
  o.Log = log;
  pluginmgr::Manager::Timings t;
  t.cancelWait = 3s;
  t.deadlineGrace = 500ms;
  t.termGrace = 1s;
  return std::make_shared<pluginmgr::Manager>(o, t);
}

// A data home, the real host and the service over them.
class RealHostTest : public ::testing::Test {
 protected:
  void SetUp() override { paths = PathsIn(dir.Path()); }
  void TearDown() override { Close(); }

  std::shared_ptr<Service> Start(Duration grace = 30s) {
    host = NewManager(logs.MakeLogger());
    Deps d;
    d.Paths = paths;
    d.Host = host;
    d.CoreVersion = "1.2.0";
    d.Logger = logs.MakeLogger();
    d.DeadlineGrace = grace;
    auto r = Service::New(std::move(d));
    EXPECT_TRUE(r.ok()) << r.err().Text();
    svc = r.ok() ? *r : nullptr;
    return svc;
  }
  void Close() {
    if (!svc) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    EXPECT_FALSE(svc->Close(ctx));
    cancel();
    svc.reset();
  }

  TempDir dir;
  config::Paths paths;
  LogCapture logs;
  std::shared_ptr<pluginmgr::Manager> host;
  std::shared_ptr<Service> svc;
};

}  // namespace kavo::jobs::testing
