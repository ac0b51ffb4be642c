/*
 * Checks the line format and the level filter without writing to standard error: one test calls
 * FormatLogLine with the time left out, the other captures lines through ToSink.
 */
#include "core/base/log.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/base/mutex.h"

namespace kavo {
namespace {

TEST(Log, LinesAreKeyValueWithQuotingWhereNeeded) {
  std::string line = FormatLogLine(LogLevel::kInfo, "plugin ready",
                                   {{"plugin", "kavo-echo"}, {"pid", 123}, {"err", Err::New("a \"b\"")},
                                    {"empty", ""}, {"ok", true}, {"wait", std::chrono::seconds(90)}},
                                   false);
  EXPECT_EQ(line, "level=INFO msg=\"plugin ready\" plugin=kavo-echo pid=123 err=\"a \\\"b\\\"\" empty=\"\" ok=true wait=1m30s\n");
}

TEST(Log, LevelsFilterAndDefaultDiscards) {
  Mutex mu;
  std::vector<std::string> lines;
  // The sink holds references to `mu` and `lines`, so both are declared before `log` and outlive
  // it.
  Logger log = Logger::ToSink(
      [&](std::string_view l) {
        MutexLock g(&mu);
        lines.emplace_back(l);
      },
      LogLevel::kWarn, "kavo-mcp ");
  log.Info("hidden");
  log.Warn("shown", {{"k", "v"}});
  log.Error("also");
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 can match only at the start, so this pins the prefix in front of the
  // time.
  EXPECT_EQ(lines[0].rfind("kavo-mcp time=", 0), 0u);
  EXPECT_NE(lines[0].find(" level=WARN msg=shown k=v\n"), std::string::npos);
  Logger discard;
  EXPECT_FALSE(discard.Enabled(LogLevel::kError));
  discard.Error("nothing happens");
}

}  // namespace
}  // namespace kavo
