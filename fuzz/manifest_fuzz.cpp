// Manifest decoding and validation must answer every input with a manifest
// or an error, and a manifest it accepts must survive its own JSON form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/contract/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = kavo::contract::ParseManifest(text);
  if (m.ok()) {
    auto again = kavo::contract::Manifest::FromJson(m->ToJson());
    if (!again.ok()) __builtin_trap();
    (void)m->EffectiveMaxConcurrent();
  }
  (void)kavo::contract::CheckRelPath(text);
  (void)kavo::contract::ValidateBrainPath(text);
  return 0;
}
