/*
 * Turns instants, held as nanoseconds since 1970 plus an offset from UTC, into RFC 3339 text and
 * back, and prints durations in h, m and s units. Formatting adds the offset to get local time,
 * splits it into days and seconds of the day and derives the date; parsing takes the same path
 * backwards and subtracts the offset. The calendar arithmetic is done here, and the system's zone
 * rules are consulted only for the local offset. Divisions that split an instant round down, so
 * times before 1970 work too.
 */
#include "core/base/time.h"

#include <ctime>

#include "core/base/text.h"

namespace kavo {

namespace {

// Looks the offset up for the given instant, so summer and winter dates may get different values.
// The result is in seconds, positive east of UTC.
int32_t LocalOffset(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm lt;
  localtime_r(&t, &lt);
  return static_cast<int32_t>(lt.tm_gmtoff);
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Moves day zero to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. Day 0 becomes 719468: era 4, day 135080 of the era, year 369 of
  // it, day 306 of the year, which is 1 January 1970.
  z += 719468;
  // An era is 400 years or 146097 days, after which the calendar repeats. The adjustment makes the
  // division round down for negative days.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the preceding March-based year, mirroring CivilFromDays.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Plain division rounds toward zero; one is taken off when there is a remainder and the signs
// differ, so -1 over 86400 gives -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string FormatWith(const WallTime& t, int frac_digits, bool trim) {
  const int64_t local_nanos = t.unix_nanos + static_cast<int64_t>(t.offset_sec) * 1000000000LL;
  const int64_t secs = FloorDiv(local_nanos, 1000000000LL);
  // Rounding down keeps this within 0 to 999999999: one nanosecond before 1970 is second -1 plus
  // 999999999, printed as 23:59:59.999999999 in UTC.
  const int64_t nanos = local_nanos - secs * 1000000000LL;
  const int64_t days = FloorDiv(secs, 86400);
  const int64_t sod = secs - days * 86400;
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, &y, &mo, &d);
  std::string out = Sprintf("%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), mo, d,
                            static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                            static_cast<long long>(sod % 60));
  // Padding to nine digits before cutting keeps leading zeros, and the cut truncates instead of
  // rounding. A whole second gives ".000" in the millisecond form and no fraction at all once
  // trimmed.
  std::string frac = Sprintf("%09lld", static_cast<long long>(nanos)).substr(0, frac_digits);
  if (trim) {
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
  }
  if (!frac.empty()) out += "." + frac;
  if (t.offset_sec == 0) {
    out += "Z";
  } else {
    int32_t off = t.offset_sec;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += Sprintf("%c%02d:%02d", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

}  // namespace

WallTime FromUnixNanos(int64_t unix_nanos) {
  WallTime t;
  t.unix_nanos = unix_nanos;
  t.offset_sec = LocalOffset(FloorDiv(unix_nanos, 1000000000LL));
  t.set = true;
  return t;
}

WallTime Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnixNanos(ns);
}

std::string FormatRFC3339Nano(const WallTime& t) { return FormatWith(t, 9, true); }
std::string FormatRFC3339Millis(const WallTime& t) { return FormatWith(t, 3, false); }

Result<WallTime> ParseRFC3339(std::string_view s) {
  auto Malformed = [&] { return Errorf("parsing time %s: not RFC 3339", Quote(s).c_str()); };
  // Reads exactly len ASCII digits and checks the bounds itself; *out is written only on success.
  auto Number = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // The shortest accepted form, ending in Z, has 20 characters, so the fixed positions below can
  // be indexed freely.
  if (s.size() < 20 || !Number(0, 4, &y) || s[4] != '-' || !Number(5, 2, &mo) || s[7] != '-' ||
      !Number(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !Number(11, 2, &h) || s[13] != ':' ||
      !Number(14, 2, &mi) || s[16] != ':' || !Number(17, 2, &se)) {
    return Malformed();
  }
  // A seconds value of 60 is refused, so leap seconds do not parse.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return Malformed();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped, which also bounds the value.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return Malformed();
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times.
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Number(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Number(i + 4, 2, &om)) return Malformed();
    // -05:30 gives -19800.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return Malformed();
  }
  if (i != s.size()) return Malformed();
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const int64_t local_secs = days * 86400 + h * 3600 + mi * 60 + se;
  WallTime t;
  // Local time minus the offset is UTC: 07:00:00+07:00 is midnight UTC.
  t.unix_nanos = (local_secs - offset) * 1000000000LL + nanos;
  t.offset_sec = offset;
  t.set = true;
  return t;
}

std::string FormatDuration(std::chrono::nanoseconds dur) {
  int64_t d = dur.count();
  if (d == 0) return "0s";
  const bool neg = d < 0;
  // Negating the lowest int64 value would overflow, so one is added before the negation and again
  // after it, in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  std::string out;
  auto Fraction = [](uint64_t v, int prec, std::string* digits) {
    // Writes v's fraction of `prec` digits (without trailing zeros) and
    // returns v / 10^prec.
    std::string f;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      // Digits come from the right, and nothing is kept until the first nonzero one, which drops
      // trailing zeros: 1500 with prec 3 gives ".5" and returns 1.
      print = print || digit != 0;
      if (print) f.insert(f.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) f.insert(f.begin(), '.');
    *digits = f;
    return v;
  };
  // Below one second a single unit is used, chosen so that the whole part is not zero.
  if (u < 1000000000ULL) {
    std::string f;
    const char* unit;
    int prec;
    if (u < 1000) {
      prec = 0, unit = "ns";
    } else if (u < 1000000) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    uint64_t whole = Fraction(u, prec, &f);
    out = std::to_string(whole) + f + unit;
  } else {
    std::string f;
    uint64_t secs = Fraction(u, 9, &f);
    // Built from the right, with larger units put in front when they are nonzero; smaller ones
    // stay even at zero, so an hour prints as 1h0m0s.
    out = std::to_string(secs % 60) + f + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace kavo
