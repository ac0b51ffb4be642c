// Helpers of the plugin host's unit tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/contract/errors.h"
#include "core/contract/manifest.h"
#include "core/platform/process.h"

namespace kavo::pluginmgr {

inline std::pair<platform::Fd, platform::Fd> Pipe() {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  return {platform::Fd(p[0]), platform::Fd(p[1])};
}

inline std::string TempDir() {
  char tmpl[] = "/tmp/pluginmgr-unitXXXXXX";
  return mkdtemp(tmpl);
}

inline std::shared_ptr<contract::Error> CodeOf(const Err& e) { return contract::AsError(e); }

inline contract::Manifest ManifestFrom(const std::string& json) {
  auto m = contract::Manifest::FromJson(ParseJson(json).value());
  EXPECT_TRUE(m.ok()) << m.err().Text();
  return m.value();
}

}  // namespace kavo::pluginmgr
