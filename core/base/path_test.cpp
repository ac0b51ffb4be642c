/*
 * Checks the path helpers on fixed inputs, with a table of raw and cleaned paths for CleanPath.
 */
#include "core/base/path.h"

#include <gtest/gtest.h>

#include <utility>

namespace kavo {
namespace {

TEST(Path, JoinBaseDir) {
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(DirName("/b"), "/");
  // A ".." that climbs past the root vanishes, while one that climbs out of a relative path stays.
  const std::pair<const char*, const char*> cleans[] = {
      {"/a/b/../c", "/a/c"}, {"/a//b/./", "/a/b"}, {"/../a", "/a"}, {"a/../..", ".."}, {"", "."}, {"/", "/"},
      {"./x/", "x"},
  };
  for (const auto& [in, want] : cleans) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace kavo
