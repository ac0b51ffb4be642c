// Helpers of the plugin host's unit tests.
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/contract/errors.h"
#include "core/contract/manifest.h"
#include "core/platform/process.h"

namespace kavo::pluginmgr {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the test goes on with a pair of default Fd objects.
inline std::pair<platform::Fd, platform::Fd> Pipe() {
  auto p = platform::NewPipe();
  EXPECT_TRUE(p.ok()) << p.err().Text();
  return p.ok() ? std::move(p).value() : std::pair<platform::Fd, platform::Fd>();
}

inline std::string TempDir() {
  // mkdtemp writes the final name over the six X characters, so this has to be a writable local
  // array. The returned string is a copy of it.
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
