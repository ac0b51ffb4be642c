/*
 * Checks how prompt and skill bundles are indexed when a plugin loads and how their files are
 * served afterwards. The fixture tests write plugin folders to a temporary directory, run a real
 * registry scan and compare what it produced with hand-written expectations. Indexing happens
 * during the scan, so the files have to be on disk before Scan() is called. The text and path
 * helpers are tested directly, with small tables of input and result.
 */
#include "core/registry/bundles.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/contract/errors.h"
#include "core/registry/registry.h"
#include "core/registry/testutil.h"

namespace kavo::registry {
namespace {

using testing::CapText;
using testing::ManifestText;
using testing::TempDir;
using testing::WritePlugin;
using testing::WriteTestFile;

// The plugins live one level below the temporary folder, so a test can also place files outside
// the plugins folder.
class BundlesTest : public ::testing::Test {
 protected:
  std::string Plugins() const { return tmp_ / "plugins"; }
  // Builds a new registry over the current folder content. An Err is true on failure, so
  // EXPECT_FALSE means the scan succeeded.
  std::shared_ptr<Registry> Scan() {
    Options o;
    o.PluginsDir = Plugins();
    o.Dev = true;
    auto reg = Registry::New(o);
    EXPECT_FALSE(reg->Scan());
    return reg;
  }
  TempDir tmp_;
};

TEST_F(BundlesTest, NoBundlesGivesEmptyLists) {
  WritePlugin(Plugins(), "plain", ManifestText("plain"), false);
  // The registry is a temporary that dies at the end of this statement, so p has to keep the
  // plugin alive on its own.
  auto p = Scan()->Cur()->FindPlugin("plain");
  EXPECT_TRUE(p->Prompts.empty());
  EXPECT_TRUE(p->Skills.empty());
  EXPECT_TRUE(p->Chips.empty());
}

TEST_F(BundlesTest, PromptIndexTitlesUsedByAndChips) {
  // demo.one names its prompt from the plugin folder with a leading "./", demo.two from the bundle
  // folder with a backslash (the JSON escape gives sub\c.json). Both must match the indexed paths
  // prompts/a.md and prompts/sub/c.json.
  std::string caps = "[" + CapText("demo.one", R"("prompt":"./prompts/a.md")") + "," +
                     CapText("demo.two", R"("prompt":"sub\\c.json")") + "," + CapText("demo.three") + "]";
  std::string dir = WritePlugin(Plugins(), "demo", ManifestText("demo", caps, R"({"bundles":{"prompts":"./prompts/"}})"),
                                false);
  // The "#" line inside the front matter is no heading, so the title comes from the "##" line:
  // outer blanks are trimmed, the two inner spaces stay.
  WriteTestFile(dir + "/prompts/a.md", "---\ntitle: x\n# not a heading\n---\n\n## Ảnh  đẹp \n# later\n");
  // Outside chips.json, a chip without "cap" goes to the capabilities that use its prompt file.
  // None uses B.JSON, so this chip is dropped.
  WriteTestFile(dir + "/prompts/B.JSON", R"({"title":"  Upper  ","chips":[{"label":"dropped","prompt":"p"}]})");
  WriteTestFile(dir + "/prompts/notes.txt", "ignored");
  WriteTestFile(dir + "/prompts/.hidden/h.md", "# hidden");
  WriteTestFile(dir + "/prompts/__pycache__/p.md", "# cache");
  WriteTestFile(dir + "/prompts/broken.json", "{not json");
  WriteTestFile(dir + "/prompts/plain.md", "no heading here\n");
  WriteTestFile(dir + "/prompts/sub/c.json",
                R"({"title":"C","chips":[{"label":"For two","prompt":"p2","group":"g"}]})");
  // In chips.json a chip without "cap" goes to all three capabilities, one with "cap" just to the
  // capability named, and a blank label drops the chip.
  WriteTestFile(dir + "/prompts/chips.json", R"({"chips":[
      {"label":"Everyone","prompt":"all"},
      {"label":"Only three","prompt":"p3","cap":"demo.three"},
      {"label":"  ","prompt":"empty label"}]})");

  auto p = Scan()->Cur()->FindPlugin("demo");
  // Byte order puts "B" (0x42) before "a" (0x61). Files without a usable title fall back to their
  // file name.
  std::vector<contract::PromptInfo> want = {
      {"demo", "prompts/B.JSON", "Upper", ""},
      {"demo", "prompts/a.md", "Ảnh  đẹp", "demo.one"},
      {"demo", "prompts/broken.json", "broken.json", ""},
      {"demo", "prompts/chips.json", "chips.json", ""},
      {"demo", "prompts/plain.md", "plain.md", ""},
      {"demo", "prompts/sub/c.json", "C", "demo.two"},
  };
  EXPECT_EQ(p->Prompts, want);

  auto Labels = [&](const std::string& cap) {
    std::vector<std::string> out;
    auto it = p->Chips.find(cap);
    if (it != p->Chips.end()) {
      for (const auto& c : it->second) out.push_back(c.Label);
    }
    return out;
  };
  EXPECT_EQ(Labels("demo.one"), std::vector<std::string>{"Everyone"});
  // Files are read in byte order: chips.json before sub/c.json.
  EXPECT_EQ(Labels("demo.two"), (std::vector<std::string>{"Everyone", "For two"}));
  EXPECT_EQ(Labels("demo.three"), (std::vector<std::string>{"Everyone", "Only three"}));
  EXPECT_EQ(p->Chips.at("demo.two")[1].Group, "g");
}

TEST_F(BundlesTest, SkillIndex) {
  std::string dir = WritePlugin(Plugins(), "skilled", ManifestText("skilled", "", R"({"bundles":{"skills":"skills"}})"),
                                false);
  // Covers CRLF line ends, both quote styles and a colon inside a value: the first colon splits
  // key from value, so the description keeps its own.
  WriteTestFile(dir + "/skills/one/SKILL.md",
                "---\r\nname: \"Vẽ tranh\"\r\ndescription: 'Hướng dẫn: vẽ'\r\n  nested: x\r\nno colon\r\n---\r\nbody");
  // The file name is matched by case, so skill.md gives no skill.
  WriteTestFile(dir + "/skills/two/skill.md", "---\nname: lower\n---\n");
  // Without front matter the skill takes the plugin's id as its name and has an empty description.
  WriteTestFile(dir + "/skills/three/SKILL.md", "# no front matter");
  WriteTestFile(dir + "/skills/.git/SKILL.md", "---\nname: hidden\n---\n");
  auto p = Scan()->Cur()->FindPlugin("skilled");
  std::vector<contract::SkillInfo> want = {
      {"skilled", "Vẽ tranh", "Hướng dẫn: vẽ", "skills/one/SKILL.md"},
      {"skilled", "skilled", "", "skills/three/SKILL.md"},
  };
  EXPECT_EQ(p->Skills, want);
}

TEST(Frontmatter, Table) {
  using M = std::map<std::string, std::string>;
  // A repeated key keeps its last value, and quotes are removed just as a matching pair, so '"'
  // leaves one double quote. A block that does not start on the first line, or is not closed,
  // yields no keys.
  struct Case {
    const char* text;
    M want;
  } cases[] = {
      {"---\nname: a\nname: b\n---\n", M{{"name", "b"}}},
      {"---\nk: \"x'\nq: '\"'\n---", M{{"k", "\"x'"}, {"q", "\""}}},
      {"---\nurl: http://x\n---", M{{"url", "http://x"}}},
      {"---\n---\n", M{}},
      {"name: a\n", M{}},
      {"---\nname: never closed\n", M{}},
      {"\n---\nname: a\n---", M{}},
  };
  for (const auto& c : cases) EXPECT_EQ(Frontmatter(c.text), c.want) << c.text;
}

TEST(FirstHeading, Table) {
  EXPECT_EQ(FirstHeading("text\n### Deep ##\n"), "Deep ##");
  EXPECT_EQ(FirstHeading("  # Indented\r\n"), "Indented");
  EXPECT_EQ(FirstHeading("---\n# meta\n"), std::nullopt) << "front matter never closed";
  EXPECT_EQ(FirstHeading("intro\n---\n# After rule\n"), "After rule");
  // A line of 65537 bytes ends the search, while one of 65536 bytes is passed over and the heading
  // after it is found.
  EXPECT_EQ(FirstHeading(std::string(65537, 'x') + "\n# Late\n"), std::nullopt);
  EXPECT_EQ(FirstHeading(std::string(65536, 'x') + "\n# Late\n"), "Late");
}

TEST(CleanRel, Table) {
  EXPECT_EQ(CleanRel("./prompts/"), "prompts");
  // The backslashes turn first, giving a/b/../c, and ".." then removes b.
  EXPECT_EQ(CleanRel("a\\b\\..\\c"), "a/c");
  EXPECT_EQ(CleanRel("a//./b"), "a/b");
  EXPECT_EQ(CleanRel("."), ".");
  EXPECT_EQ(CleanRel(""), ".");
}

TEST_F(BundlesTest, ReadBundleFileServesOnlyFilesInsideThePlugin) {
  std::string dir = WritePlugin(Plugins(), "demo", ManifestText("demo"), false);
  WriteTestFile(dir + "/docs/guide.md", "guide");
  WriteTestFile(tmp_ / "secret.txt", "secret");
  // This link leads out of the plugin folder and must be refused; the next one stays inside and is
  // served.
  ASSERT_EQ(::symlink((tmp_ / "secret.txt").c_str(), (dir + "/docs/out").c_str()), 0);
  ASSERT_EQ(::symlink("guide.md", (dir + "/docs/in").c_str()), 0);
  // One byte above kMaxServedBundleFile, next to a file of exactly that size, which is still
  // served.
  WriteTestFile(dir + "/big.bin", std::string(8388609, 'b'));
  WriteTestFile(dir + "/max.bin", std::string(8388608, 'm'));
  auto reg = Scan();

  EXPECT_EQ(*reg->ReadBundleFile("demo", "docs/guide.md"), "guide");
  EXPECT_EQ(*reg->ReadBundleFile("demo", "docs\\guide.md"), "guide");
  EXPECT_EQ(*reg->ReadBundleFile("demo", "docs/in"), "guide");
  EXPECT_EQ(*reg->ReadBundleFile("demo", "./manifest.json"), ManifestText("demo"));
  EXPECT_EQ(reg->ReadBundleFile("demo", "max.bin")->size(), 8388608u);

  // The length 15 keeps the NUL byte and the x that follow the 13 characters of the path.
  // "docs/../docs/guide.md" is refused even though it would resolve to a file that is served.
  for (const std::string& bad : std::vector<std::string>{"", "/etc/passwd", "\\etc\\passwd", "C:/x", "docs/../docs/guide.md", "..\\secret.txt",
                          std::string("docs/guide.md\0x", 15), "docs/out", "docs", "big.bin", "missing.md"}) {
    auto r = reg->ReadBundleFile("demo", bad);
    ASSERT_FALSE(r.ok()) << bad;
    auto e = contract::AsError(r.err());
    // These causes share one code and message, so a caller cannot tell a refused path from an
    // absent file.
    EXPECT_EQ(e->Code, contract::kCodeNotFound) << bad;
    EXPECT_EQ(e->Message, "file_not_found") << bad;
    EXPECT_EQ(e->Data->UserMessage, "Không tìm thấy tệp " + bad) << bad;
  }
  auto e = contract::AsError(reg->ReadBundleFile("ghost", "x").err());
  EXPECT_EQ(e->Message, "plugin_not_found");
  EXPECT_EQ(e->Data->UserMessage, "Không tìm thấy plugin ghost");
}

TEST_F(BundlesTest, CatalogueListsSkipBrokenAndConflictButKeepDisabled) {
  std::string extra = R"({"bundles":{"prompts":"p","skills":"s"}})";
  for (std::string id : {"aaa", "bbb", "ccc"}) {
    // ccc claims aaa.run, which clashes with aaa and keeps ccc out of both lists.
    std::string caps = id == "ccc" ? "[" + CapText("aaa.run") + "]" : "";
    std::string dir = WritePlugin(Plugins(), id, ManifestText(id, caps, extra), false);
    WriteTestFile(dir + "/p/x.md", "# " + id);
    WriteTestFile(dir + "/s/k/SKILL.md", "hi");
  }
  WritePlugin(Plugins(), "ddd", "{}", false);
  auto reg = Scan();
  // Disabling comes after the scan, and bbb must stay listed with its prompt and skill.
  ASSERT_FALSE(reg->SetEnabled("bbb", false));
  auto prompts = reg->Prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0].Plugin, "aaa");
  EXPECT_EQ(prompts[1].Plugin, "bbb");
  auto skills = reg->Skills();
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[1].Name, "bbb");
}

}  // namespace
}  // namespace kavo::registry
