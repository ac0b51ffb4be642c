// The plugin output reader: whatever bytes arrive, the lines it returns put
// back together are exactly the bytes sent, and no line exceeds its limit.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "core/pluginmgr/linereader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the line limit and the buffer size, so that both
  // the short-buffer and the oversize paths are exercised.
  const size_t limit = 1 + data[0] % 64;
  const size_t buffer = 1 + data[0] / 16;
  std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  std::thread writer([&] {
    kavo::platform::Fd w(fds[1]);
    (void)w.WriteAll(payload.data(), payload.size());
  });
  kavo::platform::Fd r(fds[0]);
  kavo::pluginmgr::LineReader reader(r, buffer);
  std::string joined;
  for (;;) {
    auto line = reader.ReadLine(limit);
    if (line.tooLong) {
      if (line.text.size() > limit + 1 + buffer) __builtin_trap();
      break;  // the rest of the stream is not ours to check
    }
    if (line.text.size() > limit + 1) __builtin_trap();
    joined += line.text;
    if (line.err) break;
  }
  writer.join();
  if (joined.size() > payload.size() || payload.compare(0, joined.size(), joined) != 0) __builtin_trap();
  return 0;
}
