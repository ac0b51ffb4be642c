// The request gate's checks: allowed Host names, the same-origin rule for
// changing requests, and the local access token. Pure functions over header
// values so that every rule can be exercised without a server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavo::httpapi {

// The host part of a Host header or URL authority: the port is removed when
// present, and the brackets of an IPv6 literal are dropped.
std::string HostWithoutPort(std::string_view hostport);

// Splits a comma-separated host list (the KAVO_ALLOWED_HOSTS form) into its
// entries; entries are trimmed and empty ones dropped.
std::vector<std::string> SplitHostList(std::string_view list);

// True when the Host header names this machine ("localhost", "127.0.0.1",
// "::1") or matches an entry of `configured` or `env` (checked in that
// order). Entries: "*" (any), an exact name, "*.example.com" (the domain and
// every name below it) and ".example.com" (only names below it). An empty
// Host header is refused.
bool CheckAllowedHost(std::string_view host_header, const std::vector<std::string>& configured,
                      const std::vector<std::string>& env);

// True for every method except GET, HEAD and OPTIONS.
bool IsMutating(std::string_view method);

// True when there is no Origin header, or when the origin is the one the
// request was addressed to: scheme "http" (the only one served here), the
// Host header's host (letter case ignored) and its port, 80 when it names
// none. A page on another port of this machine is another origin, although
// the browser sends it the token cookie. An origin that does not parse, has
// no host ("null") or an invalid port fails.
bool SameOrigin(std::string_view origin_header, std::string_view host_header);

// True when a browser's Sec-Fetch-Site value says the request comes from the
// page itself ("same-origin") or from the user ("none"). No header (a client
// other than a browser, or an older browser) passes and leaves the decision
// to the Origin check; any other value ("same-site", "cross-site", ...) fails.
bool FetchedBySameOrigin(std::string_view sec_fetch_site);

// The value of the first cookie named `name` in a Cookie header, or "".
std::string CookieValue(std::string_view cookie_header, std::string_view name);

// True when `presented` equals `token`, compared in constant time. An empty
// token authorizes nothing.
bool TokenMatches(std::string_view token, std::string_view presented);

}  // namespace kavo::httpapi
