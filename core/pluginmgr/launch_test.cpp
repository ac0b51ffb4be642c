// The environment a plugin process starts with.
#include <gtest/gtest.h>

#include "core/pluginmgr/launch.h"
#include "core/pluginmgr/testutil.h"

namespace kavo::pluginmgr {
namespace {

TEST(EnvTest, AllowListManifestEnvAndReservedNames) {
  auto m = std::make_shared<contract::Manifest>(ManifestFrom(R"({
    "id": "env-plugin",
    "env": {"path": "/custom", "node_options": "--x", "PYTHONPATH": "p", "Kavo_Data_Dir": "evil",
            "ZED": "z", "ALPHA": "a", "ELECTRON_RUN_AS_NODE": "1"}})"));
  contract::PluginSpec spec;
  spec.Manifest = m;
  spec.DataDir = "/data";
  spec.OutputRoot = "/out";
  // Home matches the allow list despite its letter case and keeps it. SECRET and the KAVO_ entry
  // are not listed, and the entry starting with an equals sign has no name.
  std::vector<std::string> environ = {"PATH=/usr/bin", "SECRET=x", "Home=/h", "LANG=vi",
                                      "=weird", "KAVO_MEDIA_APP_SECRET=s"};
  EXPECT_EQ(BaseEnv(environ), (std::vector<std::string>{"PATH=/usr/bin", "Home=/h", "LANG=vi"}));
  // Byte order puts upper case first, hence ALPHA, ZED, path. The manifest's path stands beside
  // PATH because it replaces nothing, and node_options is held back whatever its case.
  EXPECT_EQ(BuildEnv(spec, environ),
            (std::vector<std::string>{"PATH=/usr/bin", "Home=/h", "LANG=vi", "ALPHA=a", "ZED=z",
                                      "path=/custom", "KAVO_PLUGIN_ID=env-plugin",
                                      "KAVO_DATA_DIR=/data", "KAVO_OUTPUT_ROOT=/out"}));
}

}  // namespace
}  // namespace kavo::pluginmgr
