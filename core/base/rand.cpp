#include "core/base/rand.h"

#include <openssl/rand.h>

namespace kavo {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Err::New("crypto/rand: random source failed");
  }
  return out;
}

}  // namespace kavo
