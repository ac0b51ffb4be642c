// Line assembly over a pipe: lines across chunks, the size limit.
#include <thread>

#include <gtest/gtest.h>

#include "core/pluginmgr/linereader.h"
#include "core/pluginmgr/testutil.h"

namespace kavo::pluginmgr {
namespace {

TEST(LineReaderTest, AssemblesLinesAcrossChunks) {
  auto [r, w] = Pipe();
  std::string data = "abc\nlonger line here\n\nlast without feed";
  ASSERT_FALSE(w.WriteAll(data.data(), data.size()));
  w.Close();
  LineReader lr(r, 4);  // tiny buffer: lines span many chunks
  auto l1 = lr.ReadLine(100);
  EXPECT_EQ(l1.text, "abc\n");
  EXPECT_FALSE(l1.err);
  EXPECT_EQ(lr.ReadLine(100).text, "longer line here\n");
  EXPECT_EQ(lr.ReadLine(100).text, "\n");
  auto last = lr.ReadLine(100);
  EXPECT_EQ(last.text, "last without feed");
  EXPECT_TRUE(last.err.Is(ErrKind::kEOF));
}

TEST(LineReaderTest, LimitCountsTheLineFeedAndTripsBeforeTheEnd) {
  auto [r, w] = Pipe();
  // limit 5: five bytes plus the feed pass; six bytes plus the feed do not.
  std::string data = "12345\n123456\n";
  ASSERT_FALSE(w.WriteAll(data.data(), data.size()));
  LineReader lr(r, 3);
  auto ok = lr.ReadLine(5);
  EXPECT_FALSE(ok.tooLong);
  EXPECT_EQ(ok.text, "12345\n");
  auto big = lr.ReadLine(5);
  EXPECT_TRUE(big.tooLong);
  // An endless line is refused while it is still arriving.
  auto& writer = w;  // clang 14 cannot capture a structured binding
  std::thread feeder([&writer] {
    std::string chunk(1000, 'x');
    for (int i = 0; i < 5; ++i) (void)writer.WriteAll(chunk.data(), chunk.size());
  });
  auto endless = lr.ReadLine(2000);
  EXPECT_TRUE(endless.tooLong);
  feeder.join();
}

}  // namespace
}  // namespace kavo::pluginmgr
