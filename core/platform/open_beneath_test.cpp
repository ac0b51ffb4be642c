#include "core/platform/open_beneath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/fs.h"
#include "core/platform/tempdir.h"

namespace kavo::platform {
namespace {

// root/ holds a file, a folder with a file, links to the file, to the folder
// and out of the root, a FIFO; outside/ holds a secret.
class OpenBeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    root_ = dir_.Path() + "/root";
    ASSERT_FALSE(MkdirAll(root_ + "/job", 0755));
    ASSERT_FALSE(MkdirAll(dir_.Path() + "/outside", 0755));
    ASSERT_FALSE(WriteFileAtomic(root_ + "/job/a.png", "inside", 0644));
    ASSERT_FALSE(WriteFileAtomic(dir_.Path() + "/outside/a.png", "secret", 0644));
    ASSERT_EQ(::symlink("job/a.png", (root_ + "/alias.png").c_str()), 0);
    ASSERT_EQ(::symlink("job", (root_ + "/jobalias").c_str()), 0);
    ASSERT_EQ(::symlink("../outside", (root_ + "/out").c_str()), 0);
    ASSERT_EQ(::mkfifo((root_ + "/job/pipe.png").c_str(), 0644), 0);
  }

  std::string Read(const std::string& relative) {
    auto f = ReadOnlyFile::OpenBeneath(root_, relative);
    if (!f.ok()) return "<" + f.err().Text() + ">";
    std::string out((*f)->Size(), '\0');
    auto n = (*f)->ReadAt(0, out.data(), out.size());
    return n.ok() ? out.substr(0, *n) : "<read failed>";
  }

  TempDir dir_{"kavo-beneath"};
  std::string root_;
};

TEST_F(OpenBeneathTest, OnlyPlainFilesBelowTheRoot) {
  EXPECT_EQ(Read("job/a.png"), "inside");
  const char* refused[] = {
      "alias.png",       // a link, even one that stays inside
      "jobalias/a.png",  // a link as a folder
      "out/a.png",       // a link out of the root
      "job",             // a folder
      "job/pipe.png",    // a FIFO, refused without waiting for a writer
      "job/missing.png",
      "../outside/a.png",
      "job/../job/a.png",
      "./job/a.png",
      "job//a.png",
      "/job/a.png",
      "",
  };
  for (const char* rel : refused) {
    auto f = ReadOnlyFile::OpenBeneath(root_, rel);
    EXPECT_FALSE(f.ok()) << rel;
  }
  auto missing = ReadOnlyFile::OpenBeneath(root_, "job/missing.png");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.err().Is(ErrKind::kNotExist)) << missing.err().Text();
}

// The race the walk closes: a path checked while its folder was real is
// opened after the folder became a link out of the root.
TEST_F(OpenBeneathTest, FolderSwappedForALinkAfterTheCheck) {
  const std::string checked = RealPath(root_ + "/job/a.png");
  ASSERT_EQ(checked, RealPath(root_) + "/job/a.png");
  ASSERT_EQ(::rename((root_ + "/job").c_str(), (root_ + "/job.old").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (root_ + "/job").c_str()), 0);
  EXPECT_EQ(ReadFile(checked).value_or(""), "secret");  // what a plain open would serve
  auto f = ReadOnlyFile::OpenBeneath(RealPath(root_), "job/a.png");
  EXPECT_FALSE(f.ok());
}

TEST_F(OpenBeneathTest, SizeTimeAndReadsAtOffsets) {
  auto f = ReadOnlyFile::OpenBeneath(root_, "job/a.png");
  ASSERT_TRUE(f.ok()) << f.err().Text();
  EXPECT_EQ((*f)->Size(), 6);
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/job/a.png").c_str(), &st), 0);
  EXPECT_EQ((*f)->ModTime(), st.st_mtime);
  char buf[8];
  auto n = (*f)->ReadAt(2, buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "side");
  n = (*f)->ReadAt(6, buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

TEST(RealPathTest, ResolvesOrGivesEmpty) {
  EXPECT_EQ(RealPath("/"), "/");
  EXPECT_EQ(RealPath("/nonexistent-kavo-path/x"), "");
}

}  // namespace
}  // namespace kavo::platform
