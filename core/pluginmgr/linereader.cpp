/*
 * Cuts a byte stream into lines: ReadLine consumes the unread bytes between start_ and end_ and
 * calls Fill only when none are left, so whatever follows a line feed waits for the next call.
 */
#include "core/pluginmgr/linereader.h"

#include <cstring>
#include <utility>

namespace kavo::pluginmgr {

LineReader::LineReader(const platform::Fd& fd, size_t bufferBytes)
    : LineReader([&fd](char* buf, size_t n) { return fd.Read(buf, n); }, bufferBytes) {}

// At least one byte, since a zero-sized read would look like the end of the stream.
LineReader::LineReader(ReadFunction read, size_t bufferBytes)
    : read_(std::move(read)), buf_(bufferBytes == 0 ? 1 : bufferBytes, '\0') {}

bool LineReader::Fill(Err* err) {
  start_ = 0;
  end_ = 0;
  auto n = read_(buf_.data(), buf_.size());
  if (!n.ok()) {
    *err = n.err();
    return false;
  }
  if (n.value() == 0) {
    *err = Err::New("EOF", ErrKind::kEOF);
    return false;
  }
  end_ = n.value();
  return true;
}

LineReader::Line LineReader::ReadLine(size_t limit) {
  Line out;
  for (;;) {
    if (start_ == end_ && !Fill(&out.err)) return out;
    const char* p = buf_.data() + start_;
    size_t avail = end_ - start_;
    const void* nl = memchr(p, '\n', avail);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - p) + 1 : avail;
    out.text.append(p, take);
    start_ += take;
    // Checked after each chunk, so text never holds more than limit + 1 bytes plus one buffer.
    if (out.text.size() > limit + 1) {
      out.tooLong = true;
      out.text.clear();
      return out;
    }
    if (nl) return out;
  }
}

}  // namespace kavo::pluginmgr
