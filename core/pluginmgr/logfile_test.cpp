// Plugin log files and their rotation.
#include <gtest/gtest.h>

#include "core/platform/fs.h"
#include "core/pluginmgr/logfile.h"
#include "core/pluginmgr/testutil.h"

namespace kavo::pluginmgr {
namespace {

TEST(RotWriterTest, RotatesKeepingFourOlderFiles) {
  std::string dir = TempDir();
  std::string path = dir + "/p.log";
  auto w = RotWriter::Open(path, 10, 5);
  ASSERT_TRUE(w.ok());
  // A write larger than the limit into an empty file is written whole.
  EXPECT_EQ(w.value()->Write("0123456789ABCDEF"), 16u);
  for (char c = 'a'; c <= 'f'; ++c) EXPECT_EQ(w.value()->Write(std::string(6, c)), 6u);
  EXPECT_FALSE(w.value()->Close());
  EXPECT_EQ(w.value()->Write("dropped"), 7u) << "writes report success even when closed";
  auto names = ReadDirNames(dir);
  EXPECT_EQ(names.value(), (std::vector<std::string>{"p.log", "p.log.1", "p.log.2", "p.log.3", "p.log.4"}));
  EXPECT_EQ(ReadFile(path).value(), "ffffff");
  EXPECT_EQ(ReadFile(path + ".1").value(), "eeeeee");
  EXPECT_EQ(ReadFile(path + ".4").value(), "bbbbbb") << "the oldest ones are deleted";
  // Reopening continues from the file's size.
  auto w2 = RotWriter::Open(path, 10, 5);
  w2.value()->Write("gggg");
  EXPECT_EQ(ReadFile(path).value(), "ffffffgggg");
  w2.value()->Write("h");
  EXPECT_EQ(ReadFile(path).value(), "h");
  EXPECT_FALSE(RemoveAll(dir));
}

}  // namespace
}  // namespace kavo::pluginmgr
