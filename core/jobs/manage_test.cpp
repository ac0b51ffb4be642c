#include <gtest/gtest.h>

#include "core/jobs/testutil.h"

namespace kavo::jobs {
namespace {

using namespace testing;

TEST(Manage, CallPluginAllowsDeclaredAndLoginMethods) {
  Env env;
  env.writePlugin("echo", manifestJson("echo", Json::array({capJson("echo.image")}), {{"methods", {"echo.ping"}}}));
  env.writePlugin("lock", manifestJson("lock", Json::array({capJson("lock.image")}),
                                       {{"requires_login", true}, {"login", {{"label", "Đăng nhập"}, {"timeoutSec", 7}}}}));
  std::vector<std::pair<std::string, Duration>> seen;
  std::mutex mu;
  env.host->onCall([&](const Context& ctx, const std::string&, const std::string& m, const Json& p) -> Result<Json> {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back({m, *ctx.Remaining()});
    if (m == "auth.login") return Json{{"loggedIn", true}};
    return Json{{"pong", true}, {"params", p}};
  });
  auto svc = env.start([](Deps& d) { d.LoginFresh = 1h; });

  auto r = svc->CallPlugin(Context::Background(), "echo", "echo.ping", Json{{"a", 1}});
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ((*r)["params"], (Json{{"a", 1}}));
  ASSERT_TRUE(svc->CallPlugin(Context::Background(), "echo", "echo.ping", Json()).ok());

  struct Case {
    const char* name;
    std::string plugin, method;
    Json params;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"undeclared method", "echo", "echo.other", Json(), -32600, "method_not_allowed: echo.other"},
      {"auth without login", "echo", "auth.login", Json(), -32600, "method_not_allowed: auth.login"},
      {"array params", "echo", "echo.ping", Json::array({1}), -32602, "invalid_params"},
      {"text params", "echo", "echo.ping", Json("x"), -32602, "invalid_params"},
      {"unknown plugin", "ghost", "echo.ping", Json(), -32025, "plugin_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = errOf(svc->CallPlugin(Context::Background(), c.plugin, c.method, c.params).err());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
  }
  auto e = errOf(svc->CallPlugin(Context::Background(), "echo", "echo.other", Json()).err());
  EXPECT_EQ(e->Data->Reason, "method_not_allowed");
  EXPECT_EQ(e->Data->UserMessage, "Plugin Plugin echo không hỗ trợ lệnh echo.other");
  e = errOf(svc->CallPlugin(Context::Background(), "echo", "echo.ping", Json::array()).err());
  ASSERT_EQ(e->Data->Fields.size(), 1u);
  EXPECT_EQ(e->Data->Fields[0].Field, "params");
  EXPECT_EQ(e->Data->Fields[0].Message, "params phải là JSON object");

  // auth.login is allowed for a login plugin, bounded by its login timeout,
  // and a successful login is remembered.
  EXPECT_EQ(svc->Capabilities()[1].State, "needs_login");
  ASSERT_TRUE(svc->CallPlugin(Context::Background(), "lock", "auth.login", Json{{"interactive", true}}).ok());
  EXPECT_EQ(svc->Capabilities()[1].State, "ready");
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_LE(seen[0].second, 60s);
  EXPECT_GT(seen[0].second, 50s);
  EXPECT_LE(seen[2].second, 7s);
}

TEST(Manage, PluginLogsReturnsTheTail) {
  Env env;
  auto svc = env.start();
  ASSERT_FALSE(MkdirAll(env.paths.LogsDir, 0755));
  std::string text;
  for (int i = 1; i <= 1500; ++i) text += "line " + std::to_string(i) + "\n";
  ASSERT_FALSE(WriteFileAtomic(JoinPath(env.paths.LogsDir, "echo.log"), text, 0644));

  auto lines = [&](int n) {
    auto r = svc->PluginLogs(Context::Background(), "echo", n);
    EXPECT_TRUE(r.ok());
    return r.ok() ? Split(*r, "\n") : std::vector<std::string>{};
  };
  auto two = lines(2);  // the final newline gives an empty last piece
  EXPECT_EQ(two, (std::vector<std::string>{"line 1500", ""}));
  EXPECT_EQ(lines(5000).size(), 1000u);
  EXPECT_EQ(lines(0).size(), 100u);
  EXPECT_EQ(lines(-3).size(), 100u);
  auto none = svc->PluginLogs(Context::Background(), "never-ran", 10);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  for (const char* bad : {"../etc", "AB", "x/y"}) {
    EXPECT_EQ(errOf(svc->PluginLogs(Context::Background(), bad, 10).err())->Message, "plugin_not_found") << bad;
  }
}

TEST(Manage, RegistryNeedsACloudClientThatOffersIt) {
  Env env;
  env.brain->catalogue.push_back(contract::RegistryPlugin{"x-tool", "X", "1.0.0", "", "", "", true});
  auto svc = env.start();
  auto list = svc->ListRegistry(Context::Background());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);

  Env env2;
  auto svc2 = env2.start([](Deps& d) { d.Brain = nullptr; });
  auto e = errOf(svc2->ListRegistry(Context::Background()).err());
  EXPECT_EQ(e->Code, -32099);
  EXPECT_EQ(e->Message, "registry_not_supported");
  EXPECT_EQ(e->Data->UserMessage, "Hệ thống chưa cấu hình kết nối kho Cloud Brain");
  EXPECT_EQ(errOf(svc2->InstallFromRegistry(Context::Background(), "x-tool").err())->Message,
            "registry_not_supported");
}

TEST(Manage, FindDepZipPicksTheLastMatchingPackage) {
  TempDir d;
  for (const char* name : {"dep-a-1.0.0.zip", "dep-a-2.0.0.ZIP", "dep-ab.txt", "other.zip", "Dep-a-9.zip"}) {
    ASSERT_FALSE(WriteFileAtomic(d / name, "x", 0644));
  }
  ASSERT_FALSE(MkdirAll(d / "dep-a-3.zip", 0755));  // a folder never counts
  EXPECT_EQ(findDepZip(d.path(), "dep-a", d / "main.zip"), d / "dep-a-2.0.0.ZIP");
  EXPECT_EQ(findDepZip(d.path(), "dep-a", d / "dep-a-2.0.0.ZIP"), d / "dep-a-1.0.0.zip");
  EXPECT_EQ(findDepZip(d.path(), "zzz", d / "main.zip"), "");
  EXPECT_EQ(findDepZip(d / "missing", "dep-a", ""), "");
}

}  // namespace
}  // namespace kavo::jobs
