// The parser's depth rule over arbitrary bytes: a parse either fails or
// yields a value no deeper than its limit, which copies, writes and reads
// back; and text the library reads within the limit is read the same way.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"

namespace {

// Nesting depth of a value, walked with an explicit stack (the library's own
// copy and compare recurse, so this must not).
int Depth(const kavo::Json& v) {
  int deepest = 0;
  std::vector<std::pair<const kavo::Json*, int>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [j, d] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    if (d + 1 > deepest) deepest = d + 1;
    for (const auto& child : *j) todo.push_back({&child, d + 1});
  }
  return deepest;
}

void CheckWithin(const kavo::Result<kavo::Json>& r, int limit) {
  if (!r.ok()) return;
  if (Depth(*r) > limit) __builtin_trap();
  const kavo::Json copy = *r;
  if (!kavo::ParseJson(kavo::Dump(copy), limit).ok()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A small limit lets short inputs reach it; the product's limit too.
  for (int limit : {1, 4, kavo::kMaxJsonDepth}) {
    auto whole = kavo::ParseJson(text, limit);
    CheckWithin(whole, limit);
    CheckWithin(kavo::ParseJsonPrefix(text, limit), limit);

    const kavo::Json lib = kavo::Json::parse(text.begin(), text.end(), nullptr, false);
    const bool lib_ok = !lib.is_discarded() && Depth(lib) <= limit;
    if (lib_ok != whole.ok()) __builtin_trap();
    if (lib_ok && *whole != lib) __builtin_trap();
  }
  return 0;
}
