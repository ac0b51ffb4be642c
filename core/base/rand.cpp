#include "core/base/rand.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <random>

namespace kavo {

// The kernel's random source (getentropy, which blocks only until the
// kernel's generator is seeded), through the standard library. OpenSSL's
// generator would give the same quality but initialises its provider
// machinery on first use, about 2 MB of resident memory in a core that needs
// random bytes only for IDs, tokens and temporary names.
Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  try {
    std::random_device source("getentropy");
    for (size_t at = 0; at < n; at += sizeof(unsigned int)) {
      const unsigned int word = source();
      std::memcpy(out.data() + at, &word, std::min(sizeof word, n - at));
    }
  } catch (const std::exception& e) {
    return Errorf("crypto/rand: random source failed: %s", e.what());
  }
  return out;
}

}  // namespace kavo
