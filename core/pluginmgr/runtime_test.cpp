// Runtime versions and the command that starts a plugin's entry.
#include <sys/stat.h>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/platform/fs.h"
#include "core/platform/sysinfo.h"
#include "core/pluginmgr/runtime.h"
#include "core/pluginmgr/testutil.h"

namespace kavo::pluginmgr {
namespace {

using testing::HasSubstr;

// a, b and c are the expected major, minor and patch; they are compared only when a version is
// found.
TEST(VersionTest, ParseVersionTable) {
  struct {
    const char* text;
    bool found;
    int a, b, c;
  } cases[] = {
      {"v20.11.1", true, 20, 11, 1}, {"Python 3.11.4", true, 3, 11, 4}, {"v20", true, 20, 0, 0},
      {"3.10", true, 3, 10, 0},      {"none", false, 0, 0, 0},          {"1.2.3.4", true, 1, 2, 3},
      {"x 7. y", true, 7, 0, 0},
  };
  for (const auto& c : cases) {
    Version3 v;
    EXPECT_EQ(ParseVersion(c.text, &v), c.found) << c.text;
    if (!c.found) continue;
    EXPECT_EQ(v.major, c.a) << c.text;
    EXPECT_EQ(v.minor, c.b) << c.text;
    EXPECT_EQ(v.patch, c.c) << c.text;
  }
}

// Rows cover inclusive and strict bounds, exact match, and requirements without a known operator.
// "~20" and "<20" are both read as at least 20, because the parser skips ahead to the first digit.
TEST(VersionTest, SatisfiesTable) {
  struct {
    const char* req;
    Version3 v;
    bool ok;
  } cases[] = {
      {">=20", {18, 19, 0}, false}, {">=20", {20, 0, 0}, true},   {"==3.11", {3, 11, 0}, true},
      {"==3.11", {3, 11, 4}, false}, {">3.10", {3, 10, 0}, false}, {">3.10", {3, 10, 1}, true},
      {"20", {19, 9, 9}, false},     {"~20", {20, 1, 0}, true},    {"<20", {21, 0, 0}, true},
      {"<20", {19, 0, 0}, false},    {"latest", {1, 0, 0}, true},  {"", {0, 0, 0}, true},
      {"  >=  3.10 ", {3, 10, 0}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Satisfies(c.req, c.v), c.ok) << c.req << " vs " << c.v.major << "." << c.v.minor;
  }
}

struct RuntimeFixture : testing::Test {
  // dir has to be declared first: bin and plugin are initialised from it, and members initialise
  // in declaration order.
  std::string dir = TempDir();
  std::string bin = dir + "/bin";
  std::string plugin = dir + "/plugin";
  void SetUp() override {
    ASSERT_FALSE(MkdirAll(bin, 0755));
    ASSERT_FALSE(MkdirAll(plugin + "/sub", 0755));
    // Empty files are enough, since ResolveCommand checks that the entry exists and never runs it.
    std::ofstream(plugin + "/main.js") << "";
    std::ofstream(plugin + "/sub/main.py") << "";
  }
  void TearDown() override { RemoveAll(dir).IgnoreError(); }
  // Writes an executable shell script that behaves the same whatever its arguments, which is how
  // it answers --version. A second call with the same name replaces the script.
  void FakeRuntime(const std::string& name, const std::string& script) {
    std::string p = bin + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    chmod(p.c_str(), 0755);
  }
  contract::PluginSpec Spec(const std::string& ManifestJson) {
    contract::PluginSpec s;
    s.Manifest = std::make_shared<contract::Manifest>(ManifestFrom(ManifestJson));
    s.Dir = plugin;
    return s;
  }
};

TEST_F(RuntimeFixture, NodeTooOldIsRuntimeMissingAndCached) {
  FakeRuntime("node", "echo v18.19.0");
  RuntimeCache rt;
  auto spec = Spec(R"({"id":"node-plug","entry":{"runtime":"node","command":"main.js"}})");
  auto r = ResolveCommand(spec, rt, bin);
  ASSERT_FALSE(r.ok());
  auto e = CodeOf(r.err());
  EXPECT_EQ(e->Code, -32021);
  EXPECT_EQ(e->Data->Reason, "runtime_missing");
  // The manifest sets no minimum, so the table's default >=20 appears in the message.
  EXPECT_EQ(e->Message, "runtime_missing: " + bin + "/node version 18.19.0 does not satisfy >=20");
  EXPECT_EQ(e->Data->UserMessage,
            "Máy chưa có Node.js >=20 để chạy plugin node-plug. Hãy cài đặt rồi bấm \"Khởi động lại\".");
  // Cached per name and PATH: a newer node on the same PATH is not probed.
  FakeRuntime("node", "echo v20.0.0");
  EXPECT_FALSE(ResolveCommand(spec, rt, bin).ok());
  // Two resolutions have run, yet the second was answered from the cache.
  EXPECT_EQ(rt.Probes(), 1);
  // Another PATH value probes again.
  auto ok = ResolveCommand(spec, rt, bin + ":/nonexistent");
  ASSERT_TRUE(ok.ok()) << ok.err().Text();
  EXPECT_EQ(ok->path, bin + "/node");
  EXPECT_EQ(ok->args, std::vector<std::string>{plugin + "/main.js"});
}

TEST_F(RuntimeFixture, PythonCandidatesArgsAndProbeErrors) {
  // python3 fails its probe; python answers: the second candidate is used.
  FakeRuntime("python3", "exit 2");
  // The version is printed to standard error, so the probe must read that stream as well.
  FakeRuntime("python", "echo Python 3.11.4 >&2");
  RuntimeCache rt;
  // The command decodes to sub\main.py, whose backslash becomes a slash in the expected path.
  // 3.11.4 is above 3.10, so the strict bound holds.
  auto spec = Spec(R"({"id":"py-plug","entry":{"runtime":"python","command":"sub\\main.py",
                      "args":["--fast"],"minRuntime":">3.10"}})");
  auto r = ResolveCommand(spec, rt, bin);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(r->path, bin + "/python");
  EXPECT_EQ(r->args, (std::vector<std::string>{"-I", "-B", "-u", plugin + "/sub/main.py", "--fast"}));

  // A fresh cache is needed: rt already holds the successful python lookup for this same PATH
  // value.
  RuntimeCache rt2;
  // python3 still exits with 2, so both candidates now fail and the error of the last one is
  // reported.
  FakeRuntime("python", "echo no digits here");
  auto bad = ResolveCommand(spec, rt2, bin);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(CodeOf(bad.err())->Message, "runtime_missing: " + bin +
                                            "/python --version: cannot parse \"no digits here\"");

  // Nothing is found on this path, so no probe runs and the initial "not found" error survives.
  RuntimeCache rt3;
  auto none = ResolveCommand(spec, rt3, "/nonexistent");
  EXPECT_EQ(CodeOf(none.err())->Message, "runtime_missing: python not found in PATH");
  EXPECT_THAT(CodeOf(none.err())->Data->UserMessage, HasSubstr("Python 3 >3.10"));
}

TEST_F(RuntimeFixture, EntryMissingCases) {
  RuntimeCache rt;
  struct {
    std::string manifest, message;
  } cases[] = {
      {R"({"id":"e-plug","entry":{"runtime":"binary","command":"nope"}})",
       "entry_missing: " + plugin + "/nope"},
      {R"({"id":"e-plug","entry":{"runtime":"binary","command":"sub"}})",
       "entry_missing: " + plugin + "/sub"},
      {R"({"id":"e-plug","entry":{"runtime":"ruby","command":"main.js"}})",
       "entry_missing: unknown runtime ruby"},
      {R"({"id":"e-plug","entry":{"runtime":"binary","command":{"plan9-mips":"x"}}})",
       "entry_missing: entry.command has no build for " + platform::OSName() + "-" +
           platform::ArchName()},
  };
  // All four fail before the runtime lookup, so sharing one cache between them changes nothing: a
  // file that does not exist, a directory, a runtime without a row, and a command with no build
  // for this platform.
  for (const auto& c : cases) {
    auto r = ResolveCommand(Spec(c.manifest), rt, bin);
    ASSERT_FALSE(r.ok());
    auto e = CodeOf(r.err());
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->Data->Reason, "entry_missing");
    EXPECT_EQ(e->Data->UserMessage, "Plugin e-plug bị thiếu tệp chạy. Hãy cài lại plugin.");
  }
}

}  // namespace
}  // namespace kavo::pluginmgr
