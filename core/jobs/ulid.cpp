/*
 * Turns a time and random bytes into identifier text. NewJobID supplies clock and random source,
 * NewULID derives milliseconds and ten entropy bytes, and EncodeULID writes the digits. No state
 * is kept between calls.
 */
#include "core/jobs/ulid.h"

#include "core/base/rand.h"
#include "core/base/time.h"

namespace kavo::jobs {

std::string EncodeULID(uint64_t unixMillis, const std::array<uint8_t, 10>& entropy) {
  // 128-bit value as two 64-bit halves: hi = 48 time bits + 16 entropy bits.
  uint64_t ms = unixMillis & 0xFFFFFFFFFFFFULL;
  uint64_t hi = (ms << 16) | (uint64_t{entropy[0]} << 8) | entropy[1];
  uint64_t lo = 0;
  for (int i = 2; i < 10; ++i) lo = (lo << 8) | entropy[i];

  std::string out(kULIDLength, '0');
  // Digit k (from the right, k = 0..25) holds bits [5k, 5k+5) of the value.
  for (size_t k = 0; k < kULIDLength; ++k) {
    unsigned bit = static_cast<unsigned>(5 * k);
    uint64_t v;
    if (bit + 5 <= 64) {
      v = lo >> bit;
    } else if (bit >= 64) {
      v = hi >> (bit - 64);
    } else {  // straddles the halves
      // Only k = 12 gets here: bit 60 leaves four bits in lo, and hi << 4 supplies the fifth.
      v = (lo >> bit) | (hi << (64 - bit));
    }
    out[kULIDLength - 1 - k] = kULIDAlphabet[v & 0x1F];
  }
  return out;
}

std::string NewULID(int64_t unixNanos, const RandomSource& rnd) {
  std::array<uint8_t, 10> entropy{};
  Result<std::string> r = rnd ? rnd(entropy.size()) : Result<std::string>(Err::New("no random source"));
  // A result of the wrong length counts as a failure too.
  if (r.ok() && r->size() == entropy.size()) {
    for (size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<uint8_t>((*r)[i]);
  } else {
    uint64_t ns = static_cast<uint64_t>(unixNanos);
    for (int i = 0; i < 8; ++i) entropy[2 + i] = static_cast<uint8_t>(ns >> (56 - 8 * i));
  }
  // Clamps times before 1970 to zero, because the cast would wrap them to huge values.
  uint64_t ms = unixNanos < 0 ? 0 : static_cast<uint64_t>(unixNanos) / 1000000ULL;
  return EncodeULID(ms, entropy);
}

std::string NewJobID() { return "job_" + NewULID(Now().unix_nanos, RandomBytes); }

}  // namespace kavo::jobs
