/*
 * Tables and short checks cover the three version functions: which texts parse and into what
 * fields, how versions order, and which ranges accept which installed version. The comparison and
 * range tests build on parsing, since both go through ParseSemver.
 */
#include "core/registry/semver.h"

#include <gtest/gtest.h>

namespace kavo::registry {
namespace {

TEST(ParseSemver, AcceptsLenientForms) {
  struct Case {
    const char* in;
    int64_t major, minor, patch;
    const char* pre;
  } cases[] = {
      {"1.2.3", 1, 2, 3, ""},
      {" v1.2.3 ", 1, 2, 3, ""},
      {"v 1.2", 1, 2, 0, ""},
      {"1", 1, 0, 0, ""},
      {"01.002.3", 1, 2, 3, ""},
      {"1.0.0-beta.1+build.5", 1, 0, 0, "beta.1"},
      {"1.0.0+build.7", 1, 0, 0, ""},
      {"2.0.0-rc-1", 2, 0, 0, "rc-1"},
  };
  for (const auto& c : cases) {
    auto v = ParseSemver(c.in);
    // Stops the test here on a failed parse, because the lines below dereference v.
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(v->Major, c.major) << c.in;
    EXPECT_EQ(v->Minor, c.minor) << c.in;
    EXPECT_EQ(v->Patch, c.patch) << c.in;
    EXPECT_EQ(v->Pre, c.pre) << c.in;
  }
}

// Covers empty fields, four fields, inner white space, a capital V and a number too large for
// int64_t.
TEST(ParseSemver, RefusesOtherShapes) {
  for (const char* in : {"", "V1.2.3", "1.2.", "1..2", "1.2.3.4", "a.b.c", "1.x", ".1", "1. 2",
                         "99999999999999999999.0.0"}) {
    EXPECT_FALSE(ParseSemver(in).has_value()) << in;
  }
}

TEST(CompareSemver, PreReleaseOrderIsByteWise) {
  // Both texts must parse, as the results are dereferenced directly.
  auto Compare = [](const char* a, const char* b) { return CompareSemver(*ParseSemver(a), *ParseSemver(b)); };
  // The texts differ first at '1' against '2', so beta.10 sorts below beta.2.
  EXPECT_LT(Compare("1.0.0-beta.10", "1.0.0-beta.2"), 0);
  EXPECT_GT(Compare("1.0.0-rc.1", "1.0.0-beta.9"), 0);
  EXPECT_GT(Compare("1.0.0", "1.0.0-rc.1"), 0);
  EXPECT_EQ(Compare("1.0.0+a", "v1.0"), 0);
  EXPECT_LT(Compare("1.9.9", "1.10.0"), 0);
}

TEST(SatisfiesVersion, Table) {
  struct Case {
    const char* installed;
    const char* range;
    bool want;
  } cases[] = {
      {"1.4.2", ">=1.2", true},
      {"1.2.0-beta", ">=1.2.0", false},
      {"1.2.0", ">= 1.2.0", true},
      {"1.9.0", "^1.2.3", true},
      {"2.0.0", "^1.2.3", false},
      {"1.2.2", "^1.2.3", false},
      {"0.3.9", "^0.3.1", true},
      {"0.4.0", "^0.3.1", false},
      {"0.0.3", "^0.0.3", true},
      {"0.0.4", "^0.0.3", false},
      {"0.0.3-beta", "^0.0.3", false},
      {"1.2.9", "~1.2", true},
      {"1.3.0", "~1.2", false},
      {"1.1.9", "~1.2", false},
      {"1.2.0", "1.2", true},
      {"1.2.1", "1.2", false},
      {"1.2.0", "=1.2.0", true},
      {"1.2.0", "==1.2.0", false},
      {"v1.2.0", "=1.2.0", true},
      {"V1.2.0", "=1.2.0", false},
      {"1.0.0+build.7", "=1.0.0", true},
      {"1.0.0-beta", "=1.0.0-beta", true},
      {"1.0.0-beta.10", ">=1.0.0-beta.2", false},
      {"garbage", "", true},
      {"garbage", " * ", true},
      {"garbage", ">=0.0.0", false},
      {"2.0.0", ">1.0.0", false},
      {"0.5.0", "<1.0.0", false},
      {"0.5.0", "<=1.0.0", false},
      {"0.5.0", "!=1.0.0", false},
      {"1.5.0", ">=1.0.0 <2.0.0", false},
      {"1.0.0", "1.0.0 || 2.0.0", false},
      {"1.0.0", "1.0.0 1.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SatisfiesVersion(c.installed, c.range), c.want) << c.installed << " vs " << c.range;
  }
}

}  // namespace
}  // namespace kavo::registry
