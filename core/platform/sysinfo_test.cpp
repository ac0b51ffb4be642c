#include "core/platform/sysinfo.h"

#include <gtest/gtest.h>

namespace kavo::platform {
namespace {

// The test machines are 64-bit x86 Linux; plugin manifests key their builds
// by exactly these names ("linux-amd64").
TEST(SystemInfo, NamesTheRunningPlatform) {
  EXPECT_EQ(OSName(), "linux");
  EXPECT_EQ(ArchName(), "amd64");
}

}  // namespace
}  // namespace kavo::platform
