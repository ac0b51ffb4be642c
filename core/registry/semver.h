// Lenient semantic versions and the small comparator language that plugin
// dependencies use: ">=B", "^B", "~B", "=B" or a bare B, plus "" and "*".
// Anything else (">", "<", "<=", "!=", "||", several comparators) is a range
// that no version satisfies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavo::registry {

struct Semver {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string Pre;  // pre-release text; empty for a release
};

// Parses "v1.2.3-beta+build", "1.2" (patch 0), "1" (minor and patch 0).
// Build metadata is dropped. Returns nullopt for anything else.
std::optional<Semver> ParseSemver(std::string_view text);

// <0, 0 or >0. Release > pre-release; pre-releases compare byte-wise.
int CompareSemver(const Semver& a, const Semver& b);

// Whether the installed version satisfies the range.
bool SatisfiesVersion(std::string_view installed, std::string_view range);

}  // namespace kavo::registry
