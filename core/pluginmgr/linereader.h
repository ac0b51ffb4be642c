// Assembles lines from a pipe through a fixed buffer, with a length limit
// that is checked while the line is still arriving.
#pragma once

#include <functional>
#include <string>

#include "core/base/err.h"
#include "core/platform/process.h"

namespace kavo::pluginmgr {

class LineReader {
 public:
  // Reads at most n bytes into buf: the count (0 at end of stream) or the
  // read's error. Pipes deliver any split of the stream, so must this.
  using ReadFunction = std::function<Result<size_t>(char* buf, size_t n)>;

  // `fd` must outlive the reader.
  LineReader(const platform::Fd& fd, size_t bufferBytes);
  LineReader(ReadFunction read, size_t bufferBytes);

  struct Line {
    std::string text;   // the line with its line feed (if one arrived)
    bool tooLong = false;
    Err err;            // the read error that ended the line (kEOF at end of stream)
  };

  // Appends buffered chunks up to and including the next line feed. When the
  // accumulated length exceeds limit + 1 the read stops with tooLong set;
  // the rest of that line stays unread. Otherwise the line is returned with
  // the error, if any, that ended it (a last line without line feed comes
  // with kEOF).
  Line ReadLine(size_t limit);

 private:
  // Refills the buffer; false (and *err set) when nothing more arrives.
  bool Fill(Err* err);

  ReadFunction read_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace kavo::pluginmgr
