/*
 * Checks the time texts in both directions: instants are formatted and parsed back to an equal
 * value, malformed texts are refused, and durations are compared with fixed Go-style strings. The
 * machine's own clock and zone feed the test of the current time.
 */
#include "core/base/time.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

using namespace std::chrono_literals;

TEST(Time, RFC3339TrimsFractionAndKeepsOffset) {
  struct Case {
    int64_t nanos;
    int32_t offset;
    const char* want;
  };
  // 06:14:24Z shown with +07:00 reads 13:14:24. For -1 the seconds must round down, to second -1
  // plus 999999999 ns; rounding toward zero would leave a negative fraction.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1765779264123000000, 0, "2025-12-15T06:14:24.123Z"},
      {1765779264000000001, 7 * 3600, "2025-12-15T13:14:24.000000001+07:00"},
      {1765779264500000000, -(3 * 3600 + 1800), "2025-12-15T02:44:24.5-03:30"},
      {-1, 0, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    WallTime t{c.nanos, c.offset, true};
    EXPECT_EQ(FormatRFC3339Nano(t), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(*back, t) << c.want;
  }
  EXPECT_EQ(FormatRFC3339Millis(WallTime{1765779264000000000, 0, true}), "2025-12-15T06:14:24.000Z");
}

TEST(Time, ParseRejectsMalformedTexts) {
  for (const char* bad : {"", "2025-12-15", "2025-12-15T06:14:24", "2025-13-15T06:14:24Z",
                          "2025-12-15T06:14:24.Z", "2025-12-15T06:14:24+0700", "2025-12-15T06:14:24Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(Time, NowCarriesTheLocalOffset) {
  WallTime t = Now();
  EXPECT_FALSE(t.IsZero());
  // Nine fractional digits hold every nanosecond, so the round trip loses nothing.
  auto back = ParseRFC3339(FormatRFC3339Nano(t));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
}

TEST(Time, DurationTextsMatchGo) {
  // Hours are the largest unit (26h, not a day), and below one second the unit itself changes.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0s, "0s"},          {5s, "5s"},           {90s, "1m30s"},       {600s, "10m0s"},
      {3600s, "1h0m0s"},   {1500ms, "1.5s"},     {500ms, "500ms"},     {1us, "1\xC2\xB5s"},
      {12ns, "12ns"},      {-90s, "-1m30s"},     {26h + 3min + 4s, "26h3m4s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

}  // namespace
}  // namespace kavo
