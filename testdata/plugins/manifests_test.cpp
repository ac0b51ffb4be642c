// Every test plugin manifest must pass the product's own manifest rules, or
// the registry would mark the plugin BROKEN and every test using it would
// fail far from the cause.

#include <string>

#include <gtest/gtest.h>

#include "core/contract/manifest.h"
#include "core/platform/fs.h"
#include "testdata/plugins/test_plugins.h"

namespace kavo::testplugins {
namespace {

struct Case {
  std::string dir;
  std::string id;
};

TEST(TestPluginManifests, ParseAndMatchTheirFolder) {
  const Case cases[] = {
      {kPyEchoDir, "py-echo"},     {kNodeEchoDir, "node-echo"}, {kBinEchoDir, "bin-echo"},
      {kBinLoginDir, "bin-login"}, {kBinBenchDir, "bin-bench"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto data = ReadFile(JoinPath(c.dir, "manifest.json"));
    ASSERT_TRUE(data.ok()) << data.err().Text();
    auto m = contract::ParseManifest(*data);
    ASSERT_TRUE(m.ok()) << m.err().Text();
    EXPECT_EQ(m->ID, c.id);
    auto cmd = m->Entry.CommandFor();
    ASSERT_TRUE(cmd.ok()) << cmd.err().Text();
    EXPECT_TRUE(PathExists(JoinPath(c.dir, *cmd))) << *cmd;
  }
}

}  // namespace
}  // namespace kavo::testplugins
