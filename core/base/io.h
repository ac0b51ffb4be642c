// Byte streams as the facades see them: a Reader hands out bytes until the
// end of its input, a Writer takes whole writes. The platform supplies the
// ones over file descriptors (core/platform/stream.h); tests use memory.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/base/err.h"

namespace kavo {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the input.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Makes a blocked Read, and every later one, return at once with an error.
  // Streams that cannot be woken ignore it.
  virtual void Interrupt() {}
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails.
  virtual Err Write(std::string_view data) = 0;
  // Makes a blocked Write, and every later one, fail at once. Streams that
  // cannot be woken ignore it.
  virtual void Interrupt() {}
};

}  // namespace kavo
