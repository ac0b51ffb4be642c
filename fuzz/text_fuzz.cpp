// Text parsers of the entry and configuration: time stamps, the brain URL,
// server flags, and the quoting / encoding helpers.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/kavo-media/flagset.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  if (auto t = kavo::ParseRFC3339(text); t.ok()) {
    auto again = kavo::ParseRFC3339(kavo::FormatRFC3339Nano(*t));
    if (!again.ok() || again->unix_nanos != t->unix_nanos) __builtin_trap();
  }
  if (auto u = kavo::config::NormalizeBrainURL(text); u.ok()) {
    auto again = kavo::config::NormalizeBrainURL(*u);  // the normal form is a fixed point
    if (!again.ok() || *again != *u) __builtin_trap();
  }
  if (!kavo::ValidUtf8(kavo::Quote(text))) __builtin_trap();
  // Padding bits need not be zero, so the encoding of a decoded text may
  // differ from it; decoding that encoding must give the same bytes.
  if (auto d = kavo::Base64Decode(text); d && kavo::Base64Decode(kavo::Base64Encode(*d)) != d) __builtin_trap();

  std::vector<std::string> args = kavo::Split(text, std::string(1, '\0'));
  kavo::cmd::FlagSet fs("kavo-media");
  std::string addr, dir;
  bool nb;
  fs.String("addr", &addr, "127.0.0.1:8600", "a");
  fs.String("plugins-dir", &dir, "", "d");
  fs.Bool("no-browser", &nb, false, "b");
  std::ostringstream err;
  fs.Parse(args, err);
  return 0;
}
