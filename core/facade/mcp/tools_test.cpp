// Tools: which capabilities become tools and how, the calls (synchronous
// with progress, asynchronous, failing), the static tools, and the pieces
// of their results.
#include <gtest/gtest.h>

#include "core/facade/mcp/testutil.h"

namespace kavo::mcp {
namespace {

using namespace testing;

// The id is raw JSON text, so "1" comes back as the number 1. A null meta leaves the _meta member
// out entirely, which differs from sending one that holds a null progressToken.
Json ToolCall(Session& s, const std::string& id, const std::string& name, const Json& args,
              const Json& meta = Json()) {
  Json params = {{"name", name}, {"arguments", args}};
  if (!meta.is_null()) params["_meta"] = meta;
  return s.Call(id, "tools/call", params);
}

// Fits only answers that carry a result with the text item in front; protocol errors have an error
// member instead and are compared directly.
std::string Text(const Json& response) { return response["result"]["content"][0]["text"].get<std::string>(); }

TEST(ToolList, WhichCapabilitiesBecomeTools) {
  auto svc = std::make_shared<FakeService>();
  contract::CapabilityInfo hidden = Cap("echo.hidden", "echo_hidden");
  hidden.MCPExpose = false;
  contract::CapabilityInfo down = Cap("echo.down", "echo_down");
  down.State = contract::kTilePluginDown;
  contract::CapabilityInfo login = Cap("echo.login", "echo_login");
  login.State = contract::kTileNeedsLogin;
  contract::CapabilityInfo second = Cap("other.image", "echo_image", "other");
  svc->caps = {Cap("echo.image", "echo_image"), Cap("echo.status", "kavo_job_status"), hidden, down, login,
               second, Cap("echo.call", "kavo_plugin_call"), Cap("echo.unnamed", "")};
  CountingConnector conn{svc};
  Session s(conn.Get());
  Json tools = s.Call("1", "tools/list")["result"]["tools"];
  std::vector<std::string> names;
  for (const Json& t : tools) names.push_back(t["name"]);
  // Three static tools come first, then capabilities in service order. Of the eight, five drop
  // out: the reserved kavo_job_status, the hidden one, the one whose plugin is down, the second
  // echo_image and the unnamed one. The one that needs login stays. kavo_plugin_call appears only
  // because a capability carries that name.
  EXPECT_EQ(names, (std::vector<std::string>{"kavo_list_capabilities", "kavo_plugin_login", "kavo_job_status",
                                             "echo_image", "echo_login", "kavo_plugin_call"}));
  EXPECT_EQ(tools[1]["inputSchema"],
            (Json{{"properties", {{"plugin", {{"description", "ID plugin, vd kavo-echo"}, {"type", "string"}}}}},
                  {"required", {"plugin"}},
                  {"type", "object"}}));
  EXPECT_EQ(tools[3]["title"], "Tạo echo.image");

  // Duplicates: the first in service order runs.
  Json r = ToolCall(s, "2", "echo_image", {{"prompt", "x"}});
  EXPECT_EQ(r["result"]["isError"], false);
  EXPECT_EQ(svc->Calls().back(), R"(invoke echo.image {"prompt":"x"})");
  // A reserved name calls the static tool, not the capability.
  r = ToolCall(s, "3", "kavo_job_status", {{"jobId", "job_zz"}});
  EXPECT_EQ(Text(r), "Không tìm thấy job");
  // Capabilities in other states are unknown tools.
  r = ToolCall(s, "4", "echo_down", Json::object());
  // An unknown tool is a protocol error with code and message, unlike a failing capability, which
  // gives a normal result with isError set to true.
  EXPECT_EQ(r["error"], (Json{{"code", -32602}, {"message", "unknown tool: echo_down"}}));
  // The listed capability named kavo_plugin_call still runs the plugin call.
  r = ToolCall(s, "5", "kavo_plugin_call", {{"plugin", "echo"}, {"method", "echo.ping"}});
  EXPECT_EQ(svc->Calls().back(), "call echo echo.ping null");
}

// A tool description is the trimmed capability description, or the title when that is empty,
// closed with one full stop and followed by a fixed sentence about the returned file path. "Tạo
// ảnh." already ends in a full stop, so no second one is added; with both texts empty only the
// fixed sentence remains.
TEST(ToolList, Descriptions) {
  struct {
    std::string title, description, want;
  } cases[] = {
      {"Ảnh", "  Tạo ảnh  ", "Tạo ảnh. Trả về đường dẫn file."},
      {"Ảnh", "Tạo ảnh.", "Tạo ảnh. Trả về đường dẫn file."},
      {"Ảnh", "", "Ảnh. Trả về đường dẫn file."},
      {"", "", "Trả về đường dẫn file."},
  };
  for (const auto& c : cases) {
    auto svc = std::make_shared<FakeService>();
    contract::CapabilityInfo cap = Cap("echo.image", "echo_image");
    cap.Title = c.title;
    cap.Description = c.description;
    svc->caps = {cap};
    CountingConnector conn{svc};
    Session s(conn.Get());
    Json tool = s.Call("1", "tools/list")["result"]["tools"][3];
    EXPECT_EQ(tool["description"], c.want) << c.description;
    EXPECT_EQ(tool.contains("title"), !c.title.empty());
  }
}

// The rules this table pins down: the root ends up with type object and a properties member even
// when the input is no object; members starting with x- disappear; file formats (file, path, and
// names such as file-image) turn into words in the description; unrecognised formats are dropped,
// while a standard one such as email stays.
TEST(Schema, Transformation) {
  struct {
    const char* name;
    Json in;
    Json want;
  } cases[] = {
      {"not an object", Json("nope"), Json{{"properties", Json::object()}, {"type", "object"}}},
      {"null", Json(), Json{{"properties", Json::object()}, {"type", "object"}}},
      {"file format with title",
       Json{{"type", "object"},
            {"properties", {{"src", {{"type", "string"}, {"title", "Ảnh gốc"}, {"format", "file-image"}, {"x-ui", 1}}}}}},
       Json{{"properties", {{"src", {{"description", "Ảnh gốc — đường dẫn file tuyệt đối"}, {"title", "Ảnh gốc"}, {"type", "string"}}}}},
            {"type", "object"}}},
      {"path format without description",
       Json{{"properties", {{"p", {{"format", "path"}}}}}},
       Json{{"properties", {{"p", {{"description", "Đường dẫn file tuyệt đối"}}}}}, {"type", "object"}}},
      {"standard format kept, unknown dropped silently",
       Json{{"properties", {{"a", {{"format", "email"}}}, {"b", {{"format", "color"}, {"description", "Màu"}}}}}},
       Json{{"properties", {{"a", {{"format", "email"}}}, {"b", {{"description", "Màu"}}}}}, {"type", "object"}}},
      {"nested places",
       Json{{"type", "object"},
            {"properties", Json::object()},
            {"x-root", true},
            {"items", Json::array({Json{{"format", "file"}}, 3})},
            {"anyOf", Json::array({Json{{"x-a", 1}, {"title", "T"}}})},
            {"$defs", {{"d", {{"format", "bogus"}}}}},
            {"additionalProperties", {{"format", "file-x"}, {"description", "D"}}}},
       Json{{"$defs", {{"d", Json::object()}}},
            {"additionalProperties", {{"description", "D — đường dẫn file tuyệt đối"}}},
            {"anyOf", Json::array({Json{{"description", "T"}, {"title", "T"}}})},
            {"items", Json::array({Json{{"description", "Đường dẫn file tuyệt đối"}}, 3})},
            {"properties", Json::object()},
            {"type", "object"}}},
  };
  // In the nested case the rewrite reaches items, anyOf, $defs and additionalProperties, and the
  // number 3 inside items passes through untouched. The entry d becomes an empty object, so the
  // type and properties defaults apply to the root alone. A missing description is filled from the
  // title: T is copied, and "Ảnh gốc" also gets the path wording after a dash.
  for (const auto& c : cases) {
    EXPECT_EQ(Dump(TransformSchema(c.in)), Dump(c.want)) << c.name;
  }
}

// Progress sent to the client may not go backwards or pass the total of 100, so the reported
// values 10, 5 and 150 arrive as 10, 10 and 100.
TEST(ToolCall, ProgressIsMonotonicAndCapped) {
  auto svc = std::make_shared<FakeService>();
  svc->caps = {Cap("echo.image", "echo_image")};
  svc->invoke = [](const Context&, const std::string&, const Json&,
                   const contract::ProgressSink& sink) -> contract::JobOutcome {
    // Stage and message are joined as "render: Đang vẽ" when both are present. The second report
    // has neither, so its notification has no message member; the third has only a message, which
    // is sent alone.
    sink(contract::ProgressParams{"job_p", "render", 10, "Đang vẽ", 0, ""});
    sink(contract::ProgressParams{"job_p", "", 5, "", 0, ""});
    sink(contract::ProgressParams{"job_p", "", 150, "xong", 0, ""});
    contract::Job j;
    j.ID = "job_p";
    j.Status = contract::kJobDone;
    return j;
  };
  CountingConnector conn{svc};
  Session s(conn.Get());
  Json r = ToolCall(s, "1", "echo_image", {{"prompt", "x"}}, {{"progressToken", "tok-1"}});
  EXPECT_EQ(r["result"]["isError"], false);
  auto progress = Notifications(s.out.Lines(), "notifications/progress");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0]["params"],
            (Json{{"message", "render: Đang vẽ"}, {"progress", 10}, {"progressToken", "tok-1"}, {"total", 100}}));
  EXPECT_EQ(progress[1]["params"], (Json{{"progress", 10}, {"progressToken", "tok-1"}, {"total", 100}}));
  EXPECT_EQ(progress[2]["params"]["progress"], 100);
  EXPECT_EQ(progress[2]["params"]["message"], "xong");

  // No token, or a null one: no notifications and no sink.
  ToolCall(s, "2", "echo_image", {{"prompt", "x"}});
  ToolCall(s, "3", "echo_image", {{"prompt", "x"}}, {{"progressToken", nullptr}});
  // A numeric token is echoed as a number.
  ToolCall(s, "4", "echo_image", {{"prompt", "x"}}, {{"progressToken", 42}});
  progress = Notifications(s.out.Lines(), "notifications/progress");
  // Lines() keeps what earlier calls wrote: three notifications from the first call, none from the
  // second and third, three from the fourth. Index 3 is therefore the first one with the numeric
  // token.
  ASSERT_EQ(progress.size(), 6u);
  EXPECT_EQ(progress[3]["params"]["progressToken"], 42);
}

// Only the boolean true turns a call into a submitted job. In both cases the async member is
// removed before the arguments reach the service, so the capability sees just the prompt.
TEST(ToolCall, AsyncMember) {
  auto svc = std::make_shared<FakeService>();
  svc->caps = {Cap("echo.image", "echo_image")};
  CountingConnector conn{svc};
  Session s(conn.Get());
  Json r = ToolCall(s, "1", "echo_image", {{"prompt", "x"}, {"async", true}});
  EXPECT_EQ(svc->Calls().back(), R"(submit echo.image {"prompt":"x"})");
  EXPECT_EQ(ParseJson(Text(r)).value(),
            (Json{{"hint", "Gọi tool kavo_job_status với jobId này để lấy kết quả."}, {"jobId", "job_async"}, {"status", "queued"}}));
  // Any other value: a synchronous call without the member.
  ToolCall(s, "2", "echo_image", {{"prompt", "x"}, {"async", "yes"}});
  EXPECT_EQ(svc->Calls().back(), R"(invoke echo.image {"prompt":"x"})");
}

TEST(ToolCall, ResultsCarryFilesAsResourceLinks) {
  auto svc = std::make_shared<FakeService>();
  svc->caps = {Cap("echo.image", "echo_image")};
  svc->invoke = [](const Context&, const std::string&, const Json&,
                   const contract::ProgressSink&) -> contract::JobOutcome {
    contract::Job j;
    j.ID = "job_f";
    j.Status = contract::kJobDone;
    contract::GenerateResult res;
    // The first file has an empty MIME type, so image/png has to come from the .png extension; the
    // second brings its own type, which must win over whatever .wav would give.
    res.Files.push_back(contract::FileOut{"/out/a b.png", "", 10, 0, 8, 8, {}});
    res.Files.push_back(contract::FileOut{"/out/v.wav", "audio/x-custom", 0, 1.5, 0, 0, true});
    res.Meta = Json{{"z", 1}, {"a", "<&>"}};
    j.Result = res;
    return j;
  };
  CountingConnector conn{svc};
  Session s(conn.Get());
  Json result = ToolCall(s, "1", "echo_image", {{"prompt", "x"}})["result"];
  ASSERT_EQ(result["content"].size(), 3u);
  std::string text = result["content"][0]["text"];
  // Checked on the raw text, because parsing would turn the escapes back into plain characters and
  // hide whether the escaping took place.
  EXPECT_NE(text.find(R"("a":"\u003c\u0026\u003e")"), std::string::npos) << text;
  Json body = ParseJson(text).value();
  EXPECT_EQ(body["jobId"], "job_f");
  EXPECT_EQ(body["files"][0]["path"], "/out/a b.png");
  EXPECT_EQ(result["content"][1],
            (Json{{"mimeType", "image/png"}, {"name", "a b.png"}, {"type", "resource_link"}, {"uri", "file:///out/a%20b.png"}}));
  EXPECT_EQ(result["content"][2]["mimeType"], "audio/x-custom");

  // A job without a result.
  svc->invoke = nullptr;
  result = ToolCall(s, "2", "echo_image", {{"prompt", "x"}})["result"];
  // With the hook cleared, the fake answers with its own job_1. Text() expects a whole response,
  // so the result is wrapped again. Without a job result, files and meta are still present, as an
  // empty array and an empty object and not as null.
  EXPECT_EQ(ParseJson(Text(Json{{"result", result}})).value(),
            (Json{{"files", Json::array()}, {"jobId", "job_1"}, {"meta", Json::object()}}));
  EXPECT_EQ(result["content"].size(), 1u);
}

TEST(ToolCall, FailuresAreErrorResults) {
  auto svc = std::make_shared<FakeService>();
  contract::CapabilityInfo alias = Cap("echo.alias", "echo_alias");
  // For an aliased capability the login hint has to name the plugin behind it: the text expected
  // below says real-plugin, taken from Target.
  alias.Target = "real-plugin";
  svc->caps = {Cap("echo.image", "echo_image"), alias};
  svc->invoke = [](const Context&, const std::string& cap, const Json&,
                   const contract::ProgressSink&) -> contract::JobOutcome {
    if (cap == "echo.alias") return Err(contract::NewError(contract::kCodeLoginRequired, "login_required", "Cần đăng nhập Echo"));
    contract::Error e = contract::NewErrorRecord(contract::kCodeInvalidParams, "invalid_params", "Tham số không hợp lệ");
    // A field error becomes a line such as "- prompt: bắt buộc"; with an empty field name only the
    // message follows the dash.
    e.Data->Fields = {{"prompt", "bắt buộc"}, {"", "thiếu dữ liệu"}};
    return Err(contract::MakeError(e));
  };
  CountingConnector conn{svc};
  Session s(conn.Get());
  Json r = ToolCall(s, "1", "echo_image", Json::object());
  EXPECT_EQ(r["result"]["isError"], true);
  EXPECT_EQ(Text(r), "Tham số không hợp lệ\n- prompt: bắt buộc\n- thiếu dữ liệu");
  r = ToolCall(s, "2", "echo_alias", Json::object());
  EXPECT_EQ(Text(r), "Cần đăng nhập Echo\nCần đăng nhập: gọi tool kavo_plugin_login với {\"plugin\":\"real-plugin\"}, "
                     "người dùng hoàn tất đăng nhập rồi gọi lại tool này.");
  // Foreign errors become internal ones.
  svc->invoke = [](const Context&, const std::string&, const Json&, const contract::ProgressSink&) -> contract::JobOutcome {
    return Err::New("disk on fire");
  };
  EXPECT_EQ(Text(ToolCall(s, "3", "echo_image", Json::object())), "Lỗi nội bộ: disk on fire");
}

// All these inputs are refused alike: params that are null or not an object, a name that is
// absent, empty or not a string, arguments given as an array, and a numeric _meta. The session is
// built from nullptr, so the check has to come before any use of a service.
TEST(ToolCall, InvalidParams) {
  Session s(nullptr);
  for (const Json& params : {Json(), Json::object(), Json{{"name", ""}}, Json{{"name", 5}},
                             Json{{"name", "x"}, {"arguments", Json::array()}}, Json{{"name", "x"}, {"_meta", 3}},
                             Json("text")}) {
    Json r = s.Call("1", "tools/call", params);
    EXPECT_EQ(r["error"], (Json{{"code", -32602}, {"message", "invalid tools/call params"}})) << params;
    s.out.WaitFor([](const std::vector<Json>&) { return true; });
  }
}

TEST(StaticTools, ListLoginCallAndStatus) {
  auto svc = std::make_shared<FakeService>();
  contract::CapabilityInfo down = Cap("echo.down", "echo_down");
  down.State = contract::kTilePluginDown;
  down.Reason = "crash_loop";
  down.AliasOf = "echo.image";
  svc->caps = {Cap("echo.image", "echo_image"), down};
  contract::PluginInfo p;
  p.ID = "echo-login";
  p.RequiresLogin = true;
  svc->plugins = {p};
  svc->call = [](const Context&, const std::string&, const std::string& method, const Json&) -> Result<Json> {
    if (method == "bad") return contract::NewError(contract::kCodeLoginRequired, "login_required", "Cần đăng nhập");
    return Json{{"loggedIn", true}};
  };
  svc->job = [](const std::string& id) -> Result<contract::Job> {
    contract::Job j;
    j.ID = id;
    j.Status = contract::kJobFailed;
    j.Pct = 40;
    j.Stage = "render";
    j.Error = contract::Error(contract::kCodeInternal, "boom");
    return j;
  };
  CountingConnector conn{svc};
  Session s(conn.Get());

  Json rows = ParseJson(Text(ToolCall(s, "1", "kavo_list_capabilities", Json::object()))).value();
  // Unlike tools/list, kavo_list_capabilities also reports the capability that is down. Its row
  // has no tool member, and reason and aliasOf describe its state.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["tool"], "echo_image");
  EXPECT_FALSE(rows[1].contains("tool"));
  EXPECT_EQ(rows[1]["reason"], "crash_loop");
  EXPECT_EQ(rows[1]["aliasOf"], "echo.image");

  // A missing plugin and one of the wrong type give the same text. The kavo_plugin_call rows go
  // from no plugin through an unknown plugin and a missing method, which lists the methods, to
  // real calls. The login hint for the method bad keeps a pluginId placeholder, whereas the hint
  // for a failing capability names its plugin.
  struct {
    std::string tool;
    Json args;
    std::string want;
    bool is_error;
  } cases[] = {
      {"kavo_plugin_login", Json::object(), "Thiếu tham số plugin (ID plugin cần đăng nhập).", true},
      {"kavo_plugin_login", {{"plugin", 5}}, "Thiếu tham số plugin (ID plugin cần đăng nhập).", true},
      {"kavo_plugin_call", Json::object(), "Thiếu tham số plugin.", true},
      {"kavo_plugin_call", {{"plugin", "nope"}}, "Không tìm thấy plugin nope.", true},
      {"kavo_plugin_call", {{"plugin", "echo-login"}},
       R"({"methods":["auth.status","auth.login","auth.logout"],"plugin":"echo-login"})", false},
      {"kavo_plugin_call", {{"plugin", "echo-login"}, {"method", "echo.ping"}, {"params", {{"a", "<b>"}}}},
       R"({"loggedIn":true})", false},
      {"kavo_plugin_call", {{"plugin", "echo-login"}, {"method", "bad"}},
       "Cần đăng nhập\nCần đăng nhập: gọi tool kavo_plugin_login với {\"plugin\":\"<pluginId>\"}, người dùng hoàn "
       "tất đăng nhập rồi gọi lại tool này.",
       true},
      {"kavo_job_status", Json::object(), "Thiếu tham số jobId.", true},
  };
  int id = 10;
  for (const auto& c : cases) {
    Json r = ToolCall(s, std::to_string(id++), c.tool, c.args);
    EXPECT_EQ(Text(r), c.want) << c.tool << " " << c.args;
    EXPECT_EQ(r["result"]["isError"], c.is_error) << c.tool << " " << c.args;
  }
  // The case after bad, kavo_job_status without a jobId, leaves no newer record, so it was
  // answered without a recorded service call.
  EXPECT_EQ(svc->Calls().back(), R"(call echo-login bad null)");

  Json status = ParseJson(Text(ToolCall(s, "30", "kavo_job_status", {{"jobId", "job_9"}}))).value();
  EXPECT_EQ(status, (Json{{"error", "boom"},
                          {"files", Json::array()},
                          {"jobId", "job_9"},
                          {"meta", Json::object()},
                          {"pct", 40},
                          {"stage", "render"},
                          {"status", "failed"}}));
}

// The client must hear that the tool list changed before it gets the response to the call that
// changed it. Five lines result: a notice and a response for the login, the same for auth.logout,
// and a lone response for echo.ping, which sends no notice.
TEST(StaticTools, ListChangedComesBeforeTheResponse) {
  auto svc = std::make_shared<FakeService>();
  CountingConnector conn{svc};
  Session s(conn.Get());
  Json r = ToolCall(s, "1", "kavo_plugin_login", {{"plugin", "echo-login"}});
  EXPECT_EQ(Text(r), "Đăng nhập echo-login thành công. Có thể gọi lại tool.");
  ToolCall(s, "2", "kavo_plugin_call", {{"plugin", "echo-login"}, {"method", "auth.logout"}});
  ToolCall(s, "3", "kavo_plugin_call", {{"plugin", "echo-login"}, {"method", "echo.ping"}});
  std::vector<Json> lines = s.out.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["method"], "notifications/tools/list_changed");
  EXPECT_FALSE(lines[0].contains("params"));
  EXPECT_EQ(lines[1]["id"], 1);
  EXPECT_EQ(lines[2]["method"], "notifications/tools/list_changed");
  EXPECT_EQ(lines[3]["id"], 2);
  EXPECT_EQ(lines[4]["id"], 3);

  svc->login = [](const Context&, const std::string&) {
    return contract::NewError(contract::kCodeLoginRequired, "login_failed", "Đăng nhập thất bại");
  };
  r = ToolCall(s, "4", "kavo_plugin_login", {{"plugin", "echo-login"}});
  EXPECT_EQ(r["result"]["isError"], true);
  // Still the two notices from before: a failed login adds none.
  EXPECT_EQ(Notifications(s.out.Lines(), "notifications/tools/list_changed").size(), 2u);
}

// Backslashes become slashes, and a slash is put before a drive letter, whose colon stays as it
// is. Spaces, # and ? are percent-encoded, and non-ASCII text is encoded byte by byte in UTF-8, so
// ả becomes %E1%BA%A3. A relative path also gets the leading slash and is not resolved against a
// directory.
TEST(ResultPieces, FileURIAndMime) {
  struct {
    std::string path, want;
  } uris[] = {
      {"C:\\out\\a b.png", "file:///C:/out/a%20b.png"},
      {"/home/u/ảnh #1?.png", "file:///home/u/%E1%BA%A3nh%20%231%3F.png"},
      {"rel/x.png", "file:///rel/x.png"},
  };
  for (const auto& c : uris) EXPECT_EQ(FileURI(c.path), c.want) << c.path;
  // A given type wins over the extension, and the extension is matched without regard to case. The
  // dot must be in the last path component: in /a.d/noext it belongs to the directory, so the
  // general type is used, as it is for an unknown extension.
  struct {
    std::string path, mime, want;
  } mimes[] = {
      {"/a/b.PNG", "", "image/png"},
      {"/a/b.wav", "audio/custom", "audio/custom"},
      {"/a.d/noext", "", "application/octet-stream"},
      {"C:\\a.d\\noext", "", "application/octet-stream"},
      {"/a/b.unknownext", "", "application/octet-stream"},
  };
  for (const auto& c : mimes) EXPECT_EQ(MimeOf(c.path, c.mime), c.want) << c.path;
}

}  // namespace
}  // namespace kavo::mcp
