// The streaming multipart reader of uploads. The first input byte picks how
// the body is cut into blocks; the reader must reach the same verdict and,
// for a complete body, hand out the same parts with the same bytes whether
// the body arrives whole or in blocks. It never hands out more bytes than
// it was given. The Content-Type and Content-Disposition helpers see the
// same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/facade/httpapi/multipart.h"

namespace {

namespace mp = kavo::httpapi::internal;

constexpr char kBoundary[] = "kavo-b0undary";

struct Outcome {
  std::vector<std::string> events;  // "part:<name>|<filename>" and the data of each part
  size_t data_bytes = 0;
  bool complete = false;
  bool malformed = false;
};

Outcome Parse(const std::string& body, size_t first_block, size_t step) {
  Outcome out;
  mp::MultipartParser parser(
      kBoundary,
      [&](const mp::PartHeader& h) {
        out.events.push_back("part:" + h.name + "|" + h.filename);
        out.events.emplace_back();
        return true;
      },
      [&](const char* d, size_t n) {
        if (out.events.empty()) __builtin_trap();  // data before any part
        out.events.back().append(d, n);
        out.data_bytes += n;
        return true;
      });
  size_t at = 0;
  size_t block = first_block;
  while (at < body.size()) {
    size_t n = std::min(block, body.size() - at);
    if (!parser.Feed(body.data() + at, n)) break;
    at += n;
    block = 1 + (block * 7 + step) % 97;
  }
  out.complete = parser.Complete();
  out.malformed = parser.Malformed();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome whole = Parse(body, body.size() + 1, 0);
  Outcome cut = Parse(body, 1 + data[0] % 13, data[0]);
  if (whole.data_bytes > body.size() || cut.data_bytes > body.size()) __builtin_trap();
  if (whole.complete != cut.complete || whole.malformed != cut.malformed) __builtin_trap();
  if (whole.complete && whole.events != cut.events) __builtin_trap();

  // The header helpers over the same text: never a boundary over 70 bytes.
  std::string b = mp::MultipartBoundary(body);
  if (b.size() > 70) __builtin_trap();
  (void)mp::ParseContentDisposition(body);
  return 0;
}
