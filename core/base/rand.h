// Cryptographically secure random bytes.
#pragma once

#include <string>

#include "core/base/err.h"

namespace kavo {

Result<std::string> RandomBytes(size_t n);

}  // namespace kavo
