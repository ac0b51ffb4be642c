// The HTTP gate's header parsing: Host, Origin and Cookie values, split from
// the input at line feeds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/facade/httpapi/gate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = kavo::Split(std::string(reinterpret_cast<const char*>(data), size), "\n");
  parts.resize(4);
  const std::string& host = parts[0];
  const std::string& origin = parts[1];
  const std::string& cookie = parts[2];
  namespace h = kavo::httpapi;
  (void)h::HostWithoutPort(host);
  std::vector<std::string> list = h::SplitHostList(parts[3]);
  bool allowed = h::CheckAllowedHost(host, list, {});
  if (host.empty() && allowed) __builtin_trap();  // an empty Host is never allowed
  if (h::SameOrigin("null", host)) __builtin_trap();
  (void)h::SameOrigin(origin, host);
  (void)h::CookieValue(cookie, "kavo_token");
  if (h::TokenMatches("", cookie)) __builtin_trap();
  return 0;
}
