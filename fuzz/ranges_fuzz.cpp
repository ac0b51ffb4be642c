// GET /api/files with arbitrary Range and conditional headers (one per
// input line: Range, If-Range, If-Modified-Since, If-Unmodified-Since,
// If-None-Match) over a fixed file. Whatever the headers say, the answer is
// one of the statuses the endpoint may give, and any bytes it serves are
// exactly the requested slice of the file, never past its end.
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/text.h"
#include "core/facade/httpapi/internal.h"
#include "fuzz/fuzz_util.h"

namespace {

constexpr size_t kSize = 1000;

struct Fixture {
  std::string file;
  std::string data;
  kavo::httpapi::Options opts;
};

const Fixture& Fix() {
  static const Fixture f = [] {
    Fixture x;
    x.opts.OutputsRoot = kavo::fuzz::ScratchDir("ranges");
    x.file = x.opts.OutputsRoot + "/f.bin";
    for (size_t i = 0; i < kSize; ++i) x.data.push_back(static_cast<char>(i % 251));
    kavo::fuzz::PutFile(x.file, x.data);
    // A fixed modification time, so that dates in the input can match it.
    struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
    if (::utimes(x.file.c_str(), tv) != 0) std::abort();
    return x;
  }();
  return f;
}

// Pulls the whole body out of the content provider.
std::string Drain(httplib::Response& res) {
  std::string out;
  httplib::DataSink sink;
  sink.write = [&](const char* d, size_t n) {
    out.append(d, n);
    return true;
  };
  sink.is_writable = [] { return true; };
  sink.done = [] {};
  size_t off = 0;
  while (off < res.content_length_) {
    size_t before = out.size();
    if (!res.content_provider_(off, res.content_length_ - off, sink)) break;
    if (out.size() == before) __builtin_trap();  // no progress and no failure
    off = out.size();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = Fix();
  std::vector<std::string> lines = kavo::Split(std::string(reinterpret_cast<const char*>(data), size), "\n");
  lines.resize(5);
  static const char* const kNames[] = {"Range", "If-Range", "If-Modified-Since", "If-Unmodified-Since",
                                       "If-None-Match"};
  httplib::Request req;
  req.method = "GET";
  req.params.emplace("path", f.file);
  for (size_t i = 0; i < 5; ++i) {
    if (!lines[i].empty()) req.headers.emplace(kNames[i], lines[i]);
  }
  httplib::Response res;
  const kavo::Context ctx = kavo::Context::Background();
  const std::map<std::string, std::string> vars;
  const std::string path = "/api/files";
  bool consumed = false;
  kavo::httpapi::internal::Call call{req, res, nullptr, ctx, vars, path, &consumed};
  kavo::httpapi::internal::Api api(f.opts);
  api.Files(call);

  switch (res.status) {
    case 200: {
      if (res.content_length_ != kSize || Drain(res) != f.data) __builtin_trap();
      break;
    }
    case 206: {
      if (lines[0].empty()) __builtin_trap();  // a part only when one was asked for
      unsigned long long a = 0, b = 0, total = 0;
      std::string cr = res.get_header_value("Content-Range");
      if (std::sscanf(cr.c_str(), "bytes %llu-%llu/%llu", &a, &b, &total) != 3) __builtin_trap();
      if (total != kSize || a > b || b >= kSize || res.content_length_ != b - a + 1) __builtin_trap();
      if (Drain(res) != f.data.substr(a, b - a + 1)) __builtin_trap();
      break;
    }
    case 416:
      if (lines[0].empty() || res.content_provider_) __builtin_trap();
      break;
    case 304:
    case 412:
      if (res.content_provider_) __builtin_trap();
      break;
    default:
      __builtin_trap();
  }
  return 0;
}
