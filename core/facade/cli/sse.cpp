/*
 * Turns bytes that arrive in pieces of any size into lines, gathers the lines into one pending
 * event, and hands it to the callback as a job event at a blank line or at the end of the input. A
 * stop flag, set by the callback or by an over-long line, governs the whole path: once it is set,
 * later bytes are ignored and finishing delivers nothing.
 */
#include "core/facade/cli/sse.h"

#include "core/base/json.h"
#include "core/base/text.h"

namespace kavo::cli {

bool SSEReader::Feed(std::string_view bytes) {
  while (!stopped_ && !bytes.empty()) {
    size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      if (partial_.size() + bytes.size() > kMaxEventLine) {
        err_ = Errorf("event stream line longer than %zu bytes", kMaxEventLine);
        stopped_ = true;
        break;
      }
      partial_.append(bytes);
      break;
    }
    if (partial_.empty()) {
      Line(bytes.substr(0, lf));
    } else {
      partial_.append(bytes.substr(0, lf));
      std::string line = std::move(partial_);
      // A moved-from string has no guaranteed content, so it is cleared before the next line
      // collects here.
      partial_.clear();
      Line(line);
    }
    bytes.remove_prefix(lf + 1);
  }
  return !stopped_;
}

void SSEReader::Finish() {
  if (stopped_) return;
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    Line(line);
  }
  if (!stopped_) Dispatch();
}

void SSEReader::Line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) {
    Dispatch();
  } else if (line[0] == ':') {
    // a comment (the core's keep-alive ping)
  } else if (HasPrefix(line, "event:")) {
    name_ = TrimSpace(line.substr(6));
  } else if (HasPrefix(line, "data:")) {
    std::string_view rest = line.substr(5);
    if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    // Joins "a" and "b" as "a\nb", with no leading line feed.
    if (!data_.empty()) data_.push_back('\n');
    data_.append(rest);
  }
}

void SSEReader::Dispatch() {
  // Both are taken before the early returns, so a dropped event cannot pass its name on to the
  // next.
  std::string name = std::move(name_);
  std::string data = std::move(data_);
  name_.clear();
  data_.clear();
  if (data.empty()) return;
  auto parsed = ParseJson(data);
  if (!parsed.ok()) return;
  auto ev = contract::JobEvent::FromJson(*parsed);
  if (!ev.ok()) return;
  if (ev->Type.empty()) ev->Type = name;
  if (!cb_(*ev)) stopped_ = true;
}

Err ReadSSE(std::string_view stream, const SSEReader::Callback& cb) {
  SSEReader reader(cb);
  reader.Feed(stream);
  reader.Finish();
  return reader.Error();
}

}  // namespace kavo::cli
