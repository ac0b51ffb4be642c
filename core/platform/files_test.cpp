#include "core/platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/base/fs.h"
#include "core/platform/tempdir.h"

namespace kavo::platform {
namespace {

TEST(ReadRegularFile, RefusesOtherKindsAndBoundsTheRead) {
  TempDir tmp("kavo-files");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    int64_t limit;
    bool ok;
    bool too_large;
    const char* text;  // in the error, or the content read
  } cases[] = {
      {"regular", [](const std::string& p) { ASSERT_FALSE(WriteFileAtomic(p, "hello", 0644)); }, 5, true, false,
       "hello"},
      {"empty", [](const std::string& p) { ASSERT_FALSE(WriteFileAtomic(p, "", 0644)); }, 5, true, false, ""},
      {"link to a regular file",
       [&](const std::string& p) {
         ASSERT_FALSE(WriteFileAtomic(dir + "/target", "abc", 0644));
         ASSERT_EQ(::symlink((dir + "/target").c_str(), p.c_str()), 0);
       },
       5, true, false, "abc"},
      {"one byte over", [](const std::string& p) { ASSERT_FALSE(WriteFileAtomic(p, "hello!", 0644)); }, 5, false,
       true, "file too large (6 bytes > 5)"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 5, false, false,
       "not a regular file"},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, 5,
       false, false, "not a regular file"},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, 5, false, false,
       "not a regular file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/f" + std::to_string(n++);
    c.make(path);
    bool too_large = !c.too_large;
    auto r = ReadRegularFile(path, c.limit, &too_large);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.err().Text());
    EXPECT_EQ(too_large, c.too_large);
    if (c.ok) {
      EXPECT_EQ(*r, c.text);
    } else {
      EXPECT_NE(r.err().Text().find(c.text), std::string::npos) << r.err().Text();
    }
  }
  auto missing = ReadRegularFile(dir + "/missing", 5);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.err().Is(ErrKind::kNotExist));
}

}  // namespace
}  // namespace kavo::platform
