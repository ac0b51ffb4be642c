// Input validation over arbitrary schema / input pairs (the two JSON texts
// separated by the first line feed). The caller's input is never changed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/json.h"
#include "core/registry/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto schema = kavo::ParseJson(text.substr(0, nl));
  auto input = kavo::ParseJson(text.substr(nl + 1));
  if (!schema.ok() || !input.ok()) return 0;
  const kavo::Json before = *input;
  kavo::registry::Validated v = kavo::registry::Validate(*schema, *input);
  if (*input != before) __builtin_trap();
  (void)kavo::Dump(v.Input);
  return 0;
}
