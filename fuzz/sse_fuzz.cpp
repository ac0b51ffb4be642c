// The job event-stream reader: any bytes, fed whole and in small pieces,
// give the same events and never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/facade/cli/sse.h"

namespace {

std::vector<std::string> Read(std::string_view stream, size_t piece) {
  std::vector<std::string> events;
  kavo::cli::SSEReader reader([&](kavo::contract::JobEvent& ev) {
    events.push_back(ev.Type + " " + kavo::Dump(ev.Job.ToJson()));
    return events.size() < 50;
  });
  while (!stream.empty() && reader.Feed(stream.substr(0, piece))) stream.remove_prefix(std::min(piece, stream.size()));
  reader.Finish();
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (Read(text, text.size() + 1) != Read(text, 3)) __builtin_trap();
  return 0;
}
