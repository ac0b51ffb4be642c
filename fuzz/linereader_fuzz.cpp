// The plugin output reader: whatever bytes arrive, in whatever pieces, the
// lines it returns put back together are exactly the bytes sent, no line
// exceeds its limit, and the error that ends the stream reaches the caller.
// The stream is served from memory in pieces the input chooses (a pipe may
// split it anywhere), so a run costs no thread and no system call.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/pluginmgr/linereader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the line limit and the buffer size, so that both
  // the short-buffer and the oversize paths are exercised; the second seeds
  // the piece sizes and says whether the stream ends in an error.
  const size_t limit = 1 + data[0] % 64;
  const size_t buffer = 1 + data[0] / 16;
  uint32_t state = data[1] | 1u;
  const bool ends_in_error = (data[1] & 0x80) != 0;
  const std::string payload(reinterpret_cast<const char*>(data + 2), size - 2);

  size_t sent = 0;
  kavo::pluginmgr::LineReader reader(
      [&](char* buf, size_t n) -> kavo::Result<size_t> {
        if (n == 0) __builtin_trap();
        if (sent == payload.size()) {
          if (ends_in_error) return kavo::Err::New("read: broken pipe");
          return size_t{0};
        }
        state = state * 1664525u + 1013904223u;  // any split of the stream
        size_t piece = 1 + (state >> 16) % n;
        if (piece > payload.size() - sent) piece = payload.size() - sent;
        payload.copy(buf, piece, sent);
        sent += piece;
        return piece;
      },
      buffer);

  std::string joined;
  for (;;) {
    auto line = reader.ReadLine(limit);
    if (line.tooLong) {
      // Only a line longer than the limit (its line feed counted) trips it.
      const size_t nl = payload.find('\n', joined.size());
      const size_t length = (nl == std::string::npos ? payload.size() : nl + 1) - joined.size();
      if (!line.text.empty() || length <= limit + 1) __builtin_trap();
      break;  // the rest of the stream is not ours to check
    }
    if (line.text.size() > limit + 1) __builtin_trap();
    if (!line.err && (line.text.empty() || line.text.back() != '\n')) __builtin_trap();
    joined += line.text;
    if (line.err) {
      // Everything sent was handed out, and the stream's own end is what
      // the caller sees.
      if (joined != payload) __builtin_trap();
      if (line.err.Is(kavo::ErrKind::kEOF) == ends_in_error) __builtin_trap();
      break;
    }
  }
  if (joined.size() > payload.size() || payload.compare(0, joined.size(), joined) != 0) __builtin_trap();
  return 0;
}
