// Reader of a core's job event stream (server-sent events).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/err.h"
#include "core/contract/records.h"

namespace kavo::cli {

// Longest line accepted; a longer one ends the stream with an error (a core
// never sends one: events are single compact JSON lines of a job record).
inline constexpr size_t kMaxEventLine = 64u << 20;

// A push parser: the transport feeds the bytes as they arrive. Lines end at
// a line feed (trailing carriage returns dropped); an empty line dispatches
// the pending event. "event:" names it, "data:" lines (one leading space
// removed) are joined with line feeds, ":" comments and other fields are
// ignored. Data that is not a job event is dropped. An event without "type"
// takes the pending name.
class SSEReader {
 public:
  // Receives each event; returns false to stop reading.
  using Callback = std::function<bool(contract::JobEvent&)>;

  explicit SSEReader(Callback cb) : cb_(std::move(cb)) {}

  // Feeds the next bytes. False once reading should end: the callback asked
  // to stop, or a line was too long (then Error() says so).
  bool Feed(std::string_view bytes);
  // The stream ended (or broke): a last line without its line feed is
  // processed and the pending event dispatched.
  void Finish();

  bool Stopped() const { return stopped_; }
  const Err& Error() const { return err_; }

 private:
  void Line(std::string_view line);
  void Dispatch();

  Callback cb_;
  std::string partial_;  // bytes of the current line so far
  std::string name_;
  std::string data_;
  bool stopped_ = false;
  Err err_;
};

// Reads a whole stream held in memory; the error of an over-long line, or
// none.
Err ReadSSE(std::string_view stream, const SSEReader::Callback& cb);

}  // namespace kavo::cli
