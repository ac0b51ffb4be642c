/*
 * Parses lenient versions, orders them and tests an installed version against a range with a
 * single comparator. SatisfiesVersion strips the operator, parses both sides with ParseSemver and
 * decides from CompareSemver and the leading fields. There is no error channel: an operator that
 * is not understood stays in the version part, fails to parse and leaves the range unsatisfied.
 */
#include "core/registry/semver.h"

#include "core/base/text.h"

namespace kavo::registry {

namespace {

// Decimal integer with an optional sign; negative values and overflow fail.
std::optional<int64_t> ParseNonNegative(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    bool neg = s[0] == '-';
    s.remove_prefix(1);
    if (neg) {
      // "-0" is zero; any other negative value is refused.
      if (s.empty() || s.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    }
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying, as signed overflow is undefined. With v at 922337203685477580 a
    // 7 still fits INT64_MAX, while an 8 lowers the limit to 922337203685477579 and is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<Semver> ParseSemver(std::string_view text) {
  std::string s = TrimSpace(text);
  if (!s.empty() && s[0] == 'v') s = TrimSpace(std::string_view(s).substr(1));
  // Build text goes first, so a dash inside it, as in "1.0.0+a-b", does not start a pre-release.
  if (size_t plus = s.find('+'); plus != std::string::npos) s.resize(plus);
  Semver v;
  std::string core = s;
  if (size_t dash = s.find('-'); dash != std::string::npos) {
    core = s.substr(0, dash);
    v.Pre = s.substr(dash + 1);
  }
  std::vector<std::string> parts = Split(core, ".");
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  int64_t* fields[3] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto n = ParseNonNegative(parts[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  return v;
}

int CompareSemver(const Semver& a, const Semver& b) {
  if (a.Major != b.Major) return a.Major < b.Major ? -1 : 1;
  if (a.Minor != b.Minor) return a.Minor < b.Minor ? -1 : 1;
  if (a.Patch != b.Patch) return a.Patch < b.Patch ? -1 : 1;
  if (a.Pre == b.Pre) return 0;
  if (a.Pre.empty()) return 1;
  if (b.Pre.empty()) return -1;
  return a.Pre < b.Pre ? -1 : 1;
}

bool SatisfiesVersion(std::string_view installed, std::string_view range) {
  std::string r = TrimSpace(range);
  // Answered before installed is parsed, so even an unreadable version passes here.
  if (r.empty() || r == "*") return true;
  auto v = ParseSemver(installed);
  if (!v) return false;

  std::string_view rest = r;
  char op = '=';
  // '>' stands for ">=" from here on; a lone ">" is not stripped and fails in ParseSemver.
  if (HasPrefix(rest, ">=")) {
    op = '>';
    rest.remove_prefix(2);
  } else if (rest[0] == '^' || rest[0] == '~' || rest[0] == '=') {
    op = rest[0];
    rest.remove_prefix(1);
  }
  auto b = ParseSemver(rest);
  if (!b) return false;

  int cmp = CompareSemver(*v, *b);
  switch (op) {
    case '>':
      return cmp >= 0;
    case '^':
      if (cmp < 0) return false;
      // Caret fixes the leftmost non-zero field: ^0.3.1 accepts 0.3.9 but not 0.4.0, and ^0.0.3
      // accepts patch 3 alone.
      if (b->Major > 0) return v->Major == b->Major;
      if (b->Minor > 0) return v->Major == 0 && v->Minor == b->Minor;
      return v->Major == 0 && v->Minor == 0 && v->Patch == b->Patch;
    case '~':
      return cmp >= 0 && v->Major == b->Major && v->Minor == b->Minor;
    default:
      return v->Major == b->Major && v->Minor == b->Minor && v->Patch == b->Patch && v->Pre == b->Pre;
  }
}

}  // namespace kavo::registry
