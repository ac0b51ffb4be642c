// Wall-clock times with a zone offset, RFC 3339 texts, and Go-style
// duration texts ("10m0s").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/err.h"

namespace kavo {

// A wall-clock instant and the zone offset it is shown in. A zero value
// (IsZero) stands for "no time".
struct WallTime {
  int64_t unix_nanos = 0;
  int32_t offset_sec = 0;
  bool set = false;

  bool IsZero() const { return !set; }
  bool operator==(const WallTime& o) const {
    return set == o.set && unix_nanos == o.unix_nanos && offset_sec == o.offset_sec;
  }
};

// Now, in the local clock's zone.
WallTime Now();
WallTime FromUnixNanos(int64_t unix_nanos);  // local zone

// "2026-12-15T06:14:24.1234Z" / "...+07:00": up to nine fractional digits,
// trailing zeros dropped, none when zero; "Z" for a zero offset.
std::string FormatRFC3339Nano(const WallTime& t);
// Millisecond precision, always three digits (log lines).
std::string FormatRFC3339Millis(const WallTime& t);
Result<WallTime> ParseRFC3339(std::string_view text);

// Go's Duration.String: "0s", "1.5s", "500ms", "1m30s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kavo
