// Versions and dependency ranges: two texts split at the first line feed.
// Comparison is a total order over what parses, and a version always
// satisfies the exact and the ">=" range made from its own text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/registry/semver.h"

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string_view a = text.substr(0, nl);
  std::string_view b = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  using namespace kavo::registry;
  (void)SatisfiesVersion(a, b);
  auto va = ParseSemver(a);
  auto vb = ParseSemver(b);
  if (va) {
    if (CompareSemver(*va, *va) != 0) __builtin_trap();
    std::string self(a);
    if (!SatisfiesVersion(a, self) || !SatisfiesVersion(a, ">=" + self) || !SatisfiesVersion(a, "*")) {
      __builtin_trap();
    }
  }
  if (va && vb && Sign(CompareSemver(*va, *vb)) != -Sign(CompareSemver(*vb, *va))) __builtin_trap();
  return 0;
}
