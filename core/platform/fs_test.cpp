/*
 * Runs the path helpers against a real folder under /tmp: limits on reads, replacement by rename,
 * and several writers racing for one file. Each test gets a new folder from SetUp and TearDown
 * removes it with its contents, so a listing can be compared exactly.
 */
#include "core/platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace kavo {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/kavo-fs-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { RemoveAll(dir_).IgnoreError(); }
  std::string dir_;
};

TEST_F(FsTest, BoundedReadRefusesLargerFiles) {
  const std::string f = dir_ + "/f";
  ASSERT_FALSE(WriteFileAtomic(f, std::string(100, 'x'), 0644));
  EXPECT_EQ(ReadFileLimited(f, 100)->size(), 100u);
  bool too_large = false;
  auto r = ReadFileLimited(f, 99, &too_large);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(too_large);
  auto missing = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.err().Is(ErrKind::kNotExist));
}

TEST_F(FsTest, AtomicWriteCreatesFoldersSetsModeAndLeavesNoTemp) {
  const std::string f = dir_ + "/a/b/state.json";
  ASSERT_FALSE(WriteFileAtomic(f, "{}", 0644, 0755));
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(*ReadDirNames(dir_ + "/a/b"), std::vector<std::string>{"state.json"});

  // A target that is a folder cannot be replaced: the error names the step
  // and the temporary file is gone.
  ASSERT_FALSE(MkdirAll(dir_ + "/a/b/dir", 0755));
  ASSERT_FALSE(WriteFileAtomic(dir_ + "/a/b/dir/x", "1", 0644));
  // A file cannot be renamed over a folder, so this write gets through sync and close and fails
  // only at the last step, where the temporary is unlinked.
  Err e = WriteFileAtomic(dir_ + "/a/b/dir", "new", 0644);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("rename: ", 0), 0u) << e.Text();
  EXPECT_EQ(*ReadDirNames(dir_ + "/a/b"), (std::vector<std::string>{"dir", "state.json"}));
}

TEST_F(FsTest, ConcurrentAtomicWritersAlwaysLeaveOneWholeFile) {
  const std::string f = dir_ + "/jobs.json";
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) ASSERT_FALSE(WriteFileAtomic(f, std::string(4096, static_cast<char>('a' + t)), 0644));
    });
  }
  for (auto& t : ts) t.join();
  std::string got = *ReadFile(f);
  ASSERT_EQ(got.size(), 4096u);
  // Each thread writes a single letter of its own, so a file mixed from two writers would differ
  // from 4096 copies of its first byte.
  EXPECT_EQ(got, std::string(4096, got[0]));
  EXPECT_EQ(ReadDirNames(dir_)->size(), 1u);
}

}  // namespace
}  // namespace kavo
