// Job identifiers: "job_" followed by a 26-character ULID. The ULID is 128
// bits: the creation time in Unix milliseconds (top 48 bits) and 80 random
// bits, written as 26 Crockford base-32 digits, most significant first (the
// first digit carries only 3 bits). IDs therefore sort as text by creation
// time to the millisecond; IDs of the same millisecond have no order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "core/base/err.h"

namespace kavo::jobs {

inline constexpr char kULIDAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr size_t kULIDLength = 26;

// Source of the 80 random bits; the default is the system's cryptographic
// random source.
using RandomSource = std::function<Result<std::string>(size_t n)>;

// Encodes a time (low 48 bits used) and 10 random bytes.
std::string EncodeULID(uint64_t unixMillis, const std::array<uint8_t, 10>& entropy);

// A ULID for the given time. When the random source fails, the entropy is two
// zero bytes followed by `unixNanos` big-endian, so an ID is still produced.
std::string NewULID(int64_t unixNanos, const RandomSource& rnd);

// "job_" + a ULID for the current wall-clock time.
std::string NewJobID();

}  // namespace kavo::jobs
