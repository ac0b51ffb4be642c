// Prompts and resources: names, URIs, rendering and the four methods.
#include <gtest/gtest.h>

#include "core/facade/mcp/testutil.h"

namespace kavo::mcp {
namespace {

using namespace testing;

// Each path goes through both functions, and the two strip different things. The prompt name loses
// a leading "prompts/" and the last extension only, so "b.v2.md" gives "b.v2"; the URI loses a
// leading "skills/" and keeps the extension. Backslashes, doubled slashes, "." and ".." are
// resolved first: "prompts//./a/../b.v2.md" counts as "prompts/b.v2.md". An empty path or "."
// leaves a bare "kavo-echo/" as the name and falls back to SKILL.md in the URI.
TEST(Names, PromptNamesAndSkillURIs) {
  struct {
    std::string file, prompt, skill;
  } cases[] = {
      {"prompts/portrait.md", "kavo-echo/portrait", "kavo://skills/kavo-echo/prompts/portrait.md"},
      {"prompts\\sub\\x.json", "kavo-echo/sub/x", "kavo://skills/kavo-echo/prompts/sub/x.json"},
      {"docs/intro.txt", "kavo-echo/docs/intro", "kavo://skills/kavo-echo/docs/intro.txt"},
      {"prompts//./a/../b.v2.md", "kavo-echo/b.v2", "kavo://skills/kavo-echo/prompts/b.v2.md"},
      {"skills/SKILL.md", "kavo-echo/skills/SKILL", "kavo://skills/kavo-echo/SKILL.md"},
      {"skills\\draw\\SKILL.md", "kavo-echo/skills/draw/SKILL", "kavo://skills/kavo-echo/draw/SKILL.md"},
      {"", "kavo-echo/", "kavo://skills/kavo-echo/SKILL.md"},
      {".", "kavo-echo/", "kavo://skills/kavo-echo/SKILL.md"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PromptName("kavo-echo", c.file), c.prompt) << c.file;
    EXPECT_EQ(SkillURI("kavo-echo", c.file), c.skill) << c.file;
  }
}

// A chip with an empty label gives its prompt text without a heading, blocks are joined by one
// blank line, and members such as "cap" are ignored. Whatever is not an object with a non-empty
// "chips" array comes back unchanged: an empty array, a top-level array and plain Markdown alike.
TEST(Render, ChipsOrText) {
  struct {
    std::string in, want;
  } cases[] = {
      {R"({"chips":[{"label":"Chân dung","prompt":"một người"},{"label":"","prompt":"phong cảnh"},{"label":"C","prompt":"z","cap":"x"}]})",
       "## Chân dung\nmột người\n\nphong cảnh\n\n## C\nz"},
      {R"({"title":"no chips"})", R"({"title":"no chips"})"},
      {R"({"chips":[]})", R"({"chips":[]})"},
      {R"(["chips"])", R"(["chips"])"},
      {"# Tiêu đề\nvăn bản", "# Tiêu đề\nvăn bản"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderPrompt(c.in), c.want) << c.in;
}

std::shared_ptr<FakeService> BundleService() {
  auto svc = std::make_shared<FakeService>();
  // The first prompt has a title and a capability, the second leaves both empty, so one list shows
  // the full form and the fallbacks.
  svc->prompts = {{"echo", "prompts/portrait.md", "Chân dung", "echo.image"},
                  {"echo", "prompts/chips.json", "", ""}};
  // The first two skills differ in name but share a file, hence a URI. The third is listed but has
  // no entry in files, which lets a test reach the failing read.
  svc->skills = {{"echo", "Vẽ", "Cách vẽ", "skills/draw/SKILL.md"},
                 {"echo", "", "", "skills/draw/SKILL.md"},
                 {"other", "", "", "skills/SKILL.md"}};
  // Keys are the plugin name, a slash and the file path as listed above.
  svc->files = {{"echo/prompts/portrait.md", "# Chân dung\nmột người <đẹp>"},
                {"echo/prompts/chips.json", R"({"chips":[{"label":"A","prompt":"a"}]})"},
                {"echo/skills/draw/SKILL.md", "---\nname: Vẽ\n---\nnội dung"}};
  return svc;
}

TEST(Prompts, ListAndGet) {
  auto svc = BundleService();
  CountingConnector conn{svc};
  Session s(conn.Get());
  Json list = s.Call("1", "prompts/list")["result"]["prompts"];
  // The capability is added in brackets only where the prompt has one, and an empty title is
  // replaced by the file's base name, "chips.json".
  EXPECT_EQ(list, (Json::array({Json{{"description", "Prompt mẫu của plugin echo (dùng cho echo.image)"},
                                     {"name", "echo/portrait"},
                                     {"title", "Chân dung"}},
                                Json{{"description", "Prompt mẫu của plugin echo"},
                                     {"name", "echo/chips"},
                                     {"title", "chips.json"}}})));
  // The arguments are accepted but leave no trace in the rendered text.
  Json got = s.Call("2", "prompts/get", {{"name", "echo/chips"}, {"arguments", {{"x", "y"}}}})["result"];
  EXPECT_EQ(got, (Json{{"description", "echo/chips"},
                       {"messages", Json::array({Json{{"content", {{"text", "## A\na"}, {"type", "text"}}}, {"role", "user"}}})}}));
  EXPECT_EQ(s.Call("3", "prompts/get", {{"name", "echo/portrait"}})["result"]["messages"][0]["content"]["text"],
            "# Chân dung\nmột người <đẹp>");

  // A name of the wrong type counts as missing. All three cases are the caller's mistake and share
  // -32602.
  struct {
    Json params;
    int code;
    std::string message;
  } errors[] = {
      {Json::object(), -32602, "missing prompt name"},
      {Json{{"name", 3}}, -32602, "missing prompt name"},
      {Json{{"name", "echo/none"}}, -32602, "unknown prompt: echo/none"},
  };
  // Ids 10 to 12 stay clear of 1 to 3 above and 20 below, so no reply can be taken for another's.
  int id = 10;
  for (const auto& e : errors) {
    Json r = s.Call(std::to_string(id++), "prompts/get", e.params);
    EXPECT_EQ(r["error"]["code"], e.code) << e.params;
    EXPECT_EQ(r["error"]["message"], e.message) << e.params;
  }
  // The fake is shared with the running session. The prompt stays listed, so its name still
  // resolves and only the read fails: an internal error, -32603, instead of -32602.
  svc->files.erase("echo/prompts/portrait.md");
  Json r = s.Call("20", "prompts/get", {{"name", "echo/portrait"}});
  EXPECT_EQ(r["error"]["code"], -32603);
  EXPECT_TRUE(HasPrefix(r["error"]["message"].get<std::string>(), "read prompt: file_not_found"));
}

TEST(Resources, ListAndRead) {
  auto svc = BundleService();
  CountingConnector conn{svc};
  Session s(conn.Get());
  Json list = s.Call("1", "resources/list")["result"]["resources"];
  // Skills with the same URI are both listed. The check is fatal because the elements are indexed
  // below.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (Json{{"description", "Cách vẽ"}, {"mimeType", "text/markdown"}, {"name", "Vẽ"},
                           {"uri", "kavo://skills/echo/draw/SKILL.md"}}));
  // An empty name falls back to the plugin's, while an empty description is left out of the object
  // altogether.
  EXPECT_EQ(list[1]["name"], "echo");
  EXPECT_FALSE(list[1].contains("description"));
  // Two skills with one URI: the first is read.
  Json read = s.Call("2", "resources/read", {{"uri", "kavo://skills/echo/draw/SKILL.md"}})["result"];
  // The front matter is part of the text; nothing is stripped from the file.
  EXPECT_EQ(read, (Json{{"contents", Json::array({Json{{"mimeType", "text/markdown"},
                                                         {"text", "---\nname: Vẽ\n---\nnội dung"},
                                                         {"uri", "kavo://skills/echo/draw/SKILL.md"}}})}}));
  // A URI that matches no listed skill gets its own code, -32002, with the URI repeated in data.
  Json r = s.Call("3", "resources/read", {{"uri", "kavo://skills/echo/none.md"}});
  EXPECT_EQ(r["error"], (Json{{"code", -32002}, {"message", "resource not found"},
                              {"data", {{"uri", "kavo://skills/echo/none.md"}}}}));
  EXPECT_EQ(s.Call("4", "resources/read", Json::object())["error"]["message"], "missing uri");
  // This URI is listed but its file does not exist, so the lookup succeeds and the error comes
  // from the read.
  r = s.Call("5", "resources/read", {{"uri", "kavo://skills/other/SKILL.md"}});
  EXPECT_TRUE(HasPrefix(r["error"]["message"].get<std::string>(), "read resource: "));
}

}  // namespace
}  // namespace kavo::mcp
