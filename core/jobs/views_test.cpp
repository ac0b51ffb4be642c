/*
 * Writes plugin manifests into a test environment, starts the job service on them and checks what
 * callers see through Capabilities, Tiles and Plugins, and which errors Login and RestartPlugin
 * give. Manifests must be written before env.Start, which returns the service under test. After
 * that a test changes the picture either from the host's side (env.host SetStatus and OnCall) or
 * through the service (SetEnabled, Login), and the next list it reads has to show the change. Many
 * user-facing texts are compared word for word, so rewording one in the service means changing it
 * here as well.
 */
#include <gtest/gtest.h>

#include "core/jobs/testutil.h"

namespace kavo::jobs {
namespace {

using namespace testing;

// Fills in just the state and the reason. A test that needs a PID, a restart count or a health
// result sets those fields on the object itself.
contract::PluginStatus Status(const std::string& state, const std::string& reason = "") {
  contract::PluginStatus st;
  st.State = state;
  st.Reason = reason;
  return st;
}

// One plugin per state: alpha is healthy, off gets disabled, sick is reported down by the host,
// and the two lock plugins wait for a login.
TEST(Views, CatalogueOrderAndStates) {
  Env env;
  env.WritePlugin("alpha", ManifestJson("alpha", Json::array({
                                                     CapJson("alpha.zeta"),
                                                     CapJson("alpha.beta"),
                                                     CapJson("alpha.five", {{"ui", {{"order", 5}, {"icon", "i.png"}}}}),
                                                     CapJson("alpha.neg", {{"ui", {{"order", -1}}}}),
                                                 })));
  env.WritePlugin("off", ManifestJson("off", Json::array({CapJson("off.image")})));
  // The name differs from the ID so that the generated reason below shows which of the two it
  // uses.
  env.WritePlugin("sick", ManifestJson("sick", Json::array({CapJson("sick.image")}), {{"name", "Ốm"}}));
  env.WritePlugin("lock", ManifestJson("lock", Json::array({CapJson("lock.image")}),
                                       {{"requires_login", true}, {"login", {{"label", "Đăng nhập Echo"}}}}));
  env.WritePlugin("lock2", ManifestJson("lock2", Json::array({CapJson("lock2.image")}),
                                        {{"requires_login", true}, {"login", {{"label", "Google account"}}}}));
  auto svc = env.Start();
  // An Err converts to true when it holds an error, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(svc->SetEnabled(Context::Background(), "off", false));
  // No reason is given here, which makes the service generate its own text.
  env.host->SetStatus("sick", Status("DEGRADED"));

  // The dereference copies the list, so caps keeps the states of this moment even after the host
  // status changes further down.
  auto caps = *svc->Capabilities();
  std::vector<std::string> ids;
  for (auto& c : caps) ids.push_back(c.ID);
  // Plugins come by ID, not in the order they were written. Inside alpha the explicit orders go
  // first, -1 before 5, and the capabilities without one follow by ID, beta before zeta.
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha.neg", "alpha.five", "alpha.beta", "alpha.zeta", "lock.image",
                                           "lock2.image", "off.image", "sick.image"}));
  std::map<std::string, contract::CapabilityInfo> byID;
  for (auto& c : caps) byID[c.ID] = c;
  EXPECT_EQ(byID["alpha.beta"].State, "ready");
  EXPECT_EQ(byID["alpha.beta"].Reason, "");
  EXPECT_EQ(byID["off.image"].State, "disabled");
  EXPECT_EQ(byID["off.image"].Reason, "Plugin đang tắt");
  EXPECT_EQ(byID["sick.image"].State, "plugin_down");
  // The generated reason is built from the plugin's name and, in brackets, the host state.
  EXPECT_EQ(byID["sick.image"].Reason, "Plugin Ốm đang gặp lỗi (DEGRADED)");
  EXPECT_EQ(byID["lock.image"].State, "needs_login");
  // The reason is "Cần " plus the login label with its first letter in lower case. The label
  // starts with the multi-byte letter "Đ", so lowering a single byte would not do; "Google
  // account" below covers the plain ASCII case.
  EXPECT_EQ(byID["lock.image"].Reason, "Cần đăng nhập Echo");
  EXPECT_EQ(byID["lock.image"].LoginLabel, "Đăng nhập Echo");
  EXPECT_EQ(byID["lock2.image"].Reason, "Cần google account");
  EXPECT_EQ(byID["alpha.beta"].TimeoutSec, 600);
  // The MCP name has an underscore where the ID has a dot.
  EXPECT_EQ(byID["alpha.beta"].MCPName, "alpha_beta");
  EXPECT_TRUE(byID["alpha.beta"].MCPExpose);
  // Without an alias the target is the capability's own plugin; AliasInformation checks the other
  // case.
  EXPECT_EQ(byID["alpha.beta"].Target, "alpha");

  // A host reason wins over the generated one.
  env.host->SetStatus("sick", Status("FAULTED", "Plugin sick đang gặp lỗi (spawn_failed)."));
  auto tiles = svc->Tiles();
  // Tiles follow the same order as the capability list, which is why the fixed indexes below work:
  // 1 is alpha.five and the last is sick.image.
  ASSERT_EQ(tiles.size(), caps.size());
  EXPECT_EQ(tiles[1].Cap, "alpha.five");
  EXPECT_EQ(tiles[1].Order, 5);
  EXPECT_EQ(tiles[1].Icon, "i.png");
  // alpha.beta has no order of its own and shows 0, yet it stands behind alpha.five with 5. A
  // missing order is therefore not sorted as if it were 0.
  EXPECT_EQ(tiles[2].Order, 0);
  EXPECT_EQ(tiles.back().State, "plugin_down");
  EXPECT_EQ(tiles.back().Reason, "Plugin sick đang gặp lỗi (spawn_failed).");
  EXPECT_TRUE(tiles[0].Schema.is_object());
  // Every host state other than the three down states counts as ready.
  for (const char* st : {"READY", "STARTING", "STOPPED", "INSTALLED"}) {
    env.host->SetStatus("sick", Status(st));
    // The state is streamed into the message because a failure inside the loop would not tell
    // which one it was.
    EXPECT_EQ(svc->Tiles().back().State, "ready") << st;
  }
}

TEST(Views, AliasInformation) {
  Env env;
  // The description, brain and timeout are set on the base only, so finding them on the alias
  // proves that they were taken over.
  env.WritePlugin("base", ManifestJson("base", Json::array({CapJson("base.image", {{"description", "Vẽ ảnh"}, {"brain", {{"method", "POST"}, {"path", "/v1/x"}}}, {"timeoutSec", 120}})})));
  // wrap.image points to a capability that exists, wrap.ghost to a plugin that is not installed.
  env.WritePlugin("wrap", ManifestJson("wrap", Json::array({
      {{"id", "wrap.image"}, {"type", "image"}, {"title", "W"}, {"alias", {{"plugin", "base"}, {"capability", "base.image"}}}},
      {{"id", "wrap.ghost"}, {"type", "image"}, {"title", "G"}, {"alias", {{"plugin", "ghost"}, {"capability", "ghost.image"}}}},
  })));
  auto svc = env.Start();
  std::map<std::string, contract::CapabilityInfo> byID;
  for (auto& c : *svc->Capabilities()) byID[c.ID] = c;
  auto& w = byID["wrap.image"];
  EXPECT_EQ(w.AliasOf, "base.image");
  // For an alias, Target is the plugin that does the work, while Plugin stays the one that
  // declares the alias.
  EXPECT_EQ(w.Target, "base");
  EXPECT_EQ(w.Plugin, "wrap");
  EXPECT_EQ(w.Description, "Vẽ ảnh");
  EXPECT_TRUE(w.HasBrain);
  EXPECT_EQ(w.TimeoutSec, 120);
  // Compared with the base entry instead of a literal, so the test holds whatever parameters
  // CapJson produces.
  EXPECT_EQ(w.Params, byID["base.image"].Params);
  auto& g = byID["wrap.ghost"];
  // An alias with no target stays in the list as unavailable, and its reason names the plugin to
  // install.
  EXPECT_EQ(g.State, "unavailable");
  EXPECT_EQ(g.Reason, "Cần cài ghost");
  EXPECT_EQ(g.Target, "ghost");
  EXPECT_FALSE(g.HasBrain);
}

// The list is shared while nothing in it changes; a plugin's state or a new
// snapshot gives a new list with the new values.
TEST(Views, CapabilityListIsSharedUntilSomethingChanges) {
  Env env;
  env.WritePlugin("alpha", ManifestJson("alpha", Json::array({CapJson("alpha.one"), CapJson("alpha.two")})));
  auto svc = env.Start();
  auto first = svc->Capabilities();
  ASSERT_EQ(first->size(), 2u);
  // This compares pointers, not contents: a second call with nothing changed must hand out the
  // very same list.
  EXPECT_EQ(svc->Capabilities(), first);

  env.host->SetStatus("alpha", Status("CRASHED", "hỏng"));
  auto down = svc->Capabilities();
  ASSERT_NE(down, first);
  EXPECT_EQ((*down)[0].State, "plugin_down");
  EXPECT_EQ((*down)[0].Reason, "hỏng");
  EXPECT_EQ((*first)[0].State, "ready");  // a list handed out never changes
  EXPECT_EQ(svc->Capabilities(), down);

  // Disabling a plugin takes the other route to a new list, through the service and not through a
  // host status.
  ASSERT_FALSE(svc->SetEnabled(Context::Background(), "alpha", false));
  auto off = svc->Capabilities();
  ASSERT_NE(off, down);
  // The last status set on the host was CRASHED, but disabled is what shows. Looking at the second
  // entry checks that the change reaches the plugin's other capability too.
  EXPECT_EQ((*off)[1].State, "disabled");
  EXPECT_EQ((*off)[1].ID, "alpha.two");
}

TEST(Views, LoginMarksStayFreshAfterLogin) {
  Env env;
  env.WritePlugin("lock", ManifestJson("lock", Json::array({CapJson("lock.image")}),
                                       {{"requires_login", true}, {"login", {{"label", "Đăng nhập Echo"}, {"timeoutSec", 5}}}}));
  env.WritePlugin("plain", ManifestJson("plain", Json::array({CapJson("plain.image")})));
  // The handler captures this string by reference, so assigning to it later changes the plugin's
  // next answer without installing a new handler.
  std::string loginResult = R"({"loggedIn":true,"account":"a@b"})";
  env.host->OnCall([&](const Context& ctx, const std::string&, const std::string& m, const Json& p) -> Result<Json> {
    // Any other method gets an error, so an unexpected call cannot pass as a login.
    if (m != "auth.login") return Err::New("unexpected " + m);
    EXPECT_EQ(p, (Json{{"interactive", true}}));
    // The manifest's login timeout bounds the call.
    auto left = ctx.Remaining();
    // A context without a deadline fails here as well, because left is then empty.
    EXPECT_TRUE(left && *left <= 5s);
    return *ParseJson(loginResult);
  });
  // With one hour of freshness the mark left by a login cannot go stale while the test runs.
  auto svc = env.Start([](Deps& d) { d.LoginFresh = 1h; });
  // Index 0 is lock.image, since "lock" sorts before "plain".
  EXPECT_EQ((*svc->Capabilities())[0].State, "needs_login");
  ASSERT_FALSE(svc->Login(Context::Background(), "lock"));
  EXPECT_EQ((*svc->Capabilities())[0].State, "ready");

  struct Case {
    const char* name;
    std::string plugin;
    std::string result;
    int code;
    std::string message;
  };
  // The first two cases fail on what the plugin answers: a valid refusal, then JSON that is not an
  // object. The other two fail because of the plugin asked for: one needs no login, one does not
  // exist.
  const std::vector<Case> cases = {
      {"not logged in", "lock", R"({"loggedIn":false})", -32002, "login_failed"},
      {"bad result", "lock", R"("yes")", -32099, "bad auth.login result: auth result is not an object"},
      {"no login needed", "plain", "", -32600, "login_not_supported"},
      {"unknown plugin", "ghost", "", -32025, "plugin_not_found"},
  };
  for (const auto& c : cases) {
    // Adds the case name to each failure message below, as the assertions share their lines.
    SCOPED_TRACE(c.name);
    loginResult = c.result;
    auto e = ErrOf(svc->Login(Context::Background(), c.plugin));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
  }
  loginResult = R"({"loggedIn":false})";
  auto e = ErrOf(svc->Login(Context::Background(), "lock"));
  // The user's text and the retry flag travel in Data, apart from the code and message checked in
  // the table.
  EXPECT_EQ(e->Data->UserMessage, "Đăng nhập chưa thành công");
  EXPECT_TRUE(e->Data->Retryable);
  EXPECT_EQ(e->Data->Reason, "login_failed");
  // The doubled word is expected: the text puts the plugin's name after "Plugin", and that name is
  // itself "Plugin plain".
  EXPECT_EQ(ErrOf(svc->Login(Context::Background(), "plain"))->Data->UserMessage,
            "Plugin Plugin plain không yêu cầu đăng nhập");
  // The failed login replaced the mark.
  EXPECT_EQ((*svc->Capabilities())[0].State, "needs_login");

  // A plugin error is passed on as a structured error.
  env.host->OnCall([](const Context&, const std::string&, const std::string&, const Json&) -> Result<Json> {
    return contract::NewError(-32022, "plugin_crashed", "Plugin dừng", true);
  });
  // The code arrives as the plugin gave it, not turned into the login_failed code of the table
  // above.
  EXPECT_EQ(ErrOf(svc->Login(Context::Background(), "lock"))->Code, -32022);
}

TEST(Views, StaleMarkDefersToHealth) {
  Env env;
  env.WritePlugin("lock", ManifestJson("lock", Json::array({CapJson("lock.image")}),
                                       {{"requires_login", true}, {"login", {{"label", "Đăng nhập"}}}}));
  env.host->OnCall([](const Context&, const std::string&, const std::string&, const Json&) -> Result<Json> {
    return Json{{"loggedIn", true}};
  });
  // Zero freshness makes the mark stale at once, so the test needs no waiting.
  auto svc = env.Start([](Deps& d) { d.LoginFresh = 0s; });
  ASSERT_FALSE(svc->Login(Context::Background(), "lock"));
  // Mark stale, health says nothing: the mark's value still counts.
  EXPECT_EQ(svc->Tiles()[0].State, "ready");
  // Health reports logged out: it wins over a stale mark.
  contract::PluginStatus st;
  // Set by hand because Status() leaves LastHealth alone.
  st.State = "READY";
  st.LastHealth = contract::HealthResult{"ok", contract::LoginStatus{true, false, ""}, {}, 0, ""};
  env.host->SetStatus("lock", st);
  EXPECT_EQ(svc->Tiles()[0].State, "needs_login");
  // A label of just "Đăng nhập" gives a reason with nothing after the verb.
  EXPECT_EQ(svc->Tiles()[0].Reason, "Cần đăng nhập");
}

TEST(Views, PluginsShowLiveState) {
  Env env;
  env.WritePlugin("alpha", ManifestJson("alpha", Json::array({CapJson("alpha.image")}),
                                        {{"author", "A"}, {"methods", {"echo.ping"}},
                                         {"panels", {{{"id", "echo-panel"}, {"title", "Echo"}, {"method", "echo.ping"}}}}}));
  env.WritePlugin("beta", ManifestJson("beta", Json::array({CapJson("beta.image")})));
  env.WritePlugin("off", ManifestJson("off", Json::array({CapJson("off.image")})));
  // This manifest is refused, but the plugin must still be listed so that the user can see why.
  env.WritePlugin("broken", Json{{"schema", "nope"}});
  env.WritePlugin("gamma", ManifestJson("gamma", Json::array({CapJson("gamma.image")})));
  auto svc = env.Start();
  ASSERT_FALSE(svc->SetEnabled(Context::Background(), "off", false));
  contract::PluginStatus ready = Status("READY");
  ready.PID = 4242;
  ready.Restarts = 2;
  // Only alpha and gamma get a host status; beta is left without one to show the state of a plugin
  // that never ran.
  env.host->SetStatus("alpha", ready);
  env.host->SetStatus("gamma", Status("FAULTED", "describe_mismatch"));

  auto list = svc->Plugins();
  std::map<std::string, contract::PluginInfo> byID;
  for (auto& p : list) byID[p.ID] = p;
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].ID, "alpha");  // snapshot order
  EXPECT_EQ(byID["alpha"].State, "READY");
  EXPECT_EQ(byID["alpha"].PID, 4242);
  EXPECT_EQ(byID["alpha"].Restarts, 2);
  EXPECT_EQ(byID["alpha"].Author, "A");
  EXPECT_EQ(byID["alpha"].Capabilities, (std::vector<std::string>{"alpha.image"}));
  EXPECT_EQ(byID["alpha"].Panels.size(), 1u);
  EXPECT_TRUE(byID["alpha"].Dev);
  EXPECT_EQ(byID["beta"].State, "INSTALLED");  // registered, never started
  EXPECT_EQ(byID["off"].State, "DISABLED");
  EXPECT_FALSE(byID["off"].Enabled);
  EXPECT_EQ(byID["gamma"].State, "FAULTED");
  EXPECT_EQ(byID["gamma"].Reason, "describe_mismatch");
  EXPECT_EQ(byID["broken"].State, "BROKEN");
  // Only the prefix is compared, since the rest is the detail of the manifest check.
  EXPECT_TRUE(HasPrefix(byID["broken"].Reason, "manifest_invalid: "));
  // The manifest holds no name, so the one given to WritePlugin is shown.
  EXPECT_EQ(byID["broken"].Name, "broken");
  Json bj = byID["broken"].ToJson();
  // Empty lists must be written as [] and not as null, even for a plugin whose manifest could not
  // be used.
  EXPECT_EQ(bj["types"], Json::array());
  EXPECT_EQ(bj["capabilities"], Json::array());

  // UsablePlugin through RestartPlugin.
  struct Case {
    std::string id;
    std::string message;
    std::string reason;
  };
  // An unknown plugin has an empty reason; the two that exist but cannot be used repeat the
  // message as the reason.
  for (const auto& c : std::vector<Case>{{"ghost", "plugin_not_found", ""},
                                         {"off", "plugin_disabled", "plugin_disabled"},
                                         {"broken", "plugin_broken", "plugin_broken"}}) {
    auto e = ErrOf(svc->RestartPlugin(Context::Background(), c.id));
    ASSERT_TRUE(e) << c.id;
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->Data->Reason, c.reason);
  }
  EXPECT_EQ(ErrOf(svc->RestartPlugin(Context::Background(), "off"))->Data->UserMessage,
            "Plugin Plugin off đang tắt");
  EXPECT_TRUE(HasPrefix(ErrOf(svc->RestartPlugin(Context::Background(), "broken"))->Data->UserMessage,
                        "Plugin broken bị hỏng: manifest_invalid: "));
  EXPECT_FALSE(svc->RestartPlugin(Context::Background(), "alpha"));
  // Only alpha is recorded: the refused calls above ended before they reached the host.
  EXPECT_EQ(env.host->Restarts(), (std::vector<std::string>{"alpha"}));
}

}  // namespace
}  // namespace kavo::jobs
