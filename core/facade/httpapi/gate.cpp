/*
 * Decides from header text alone whether a request may go on. A Host value is reduced to a bare
 * lower-case name and matched against the loopback names and two entry lists, while an Origin is
 * taken apart into scheme, host and port and compared with the parts of the Host header. Cookie
 * lookup and token comparison complete the set. No state is kept between calls, so the checks can
 * run in any order. The ports handed back by the internal splitters are views into the header
 * text, which must outlive them.
 */
#include "core/facade/httpapi/gate.h"

#include <openssl/crypto.h>

#include "core/base/text.h"

namespace kavo::httpapi {

std::string HostWithoutPort(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    // For "[::1]:8600" the bracket closes at index 4, so three characters from index 1 give "::1".
    if (close != std::string_view::npos) return std::string(hp.substr(1, close - 1));
    return std::string(hp);
  }
  size_t colon = hp.find(':');
  // One colon separates a port; more than one is a bare IPv6 literal.
  if (colon != std::string_view::npos && hp.find(':', colon + 1) == std::string_view::npos) {
    return std::string(hp.substr(0, colon));
  }
  return std::string(hp);
}

std::vector<std::string> SplitHostList(std::string_view list) {
  std::vector<std::string> out;
  for (const std::string& part : Split(list, ",")) {
    std::string t = TrimSpace(part);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

namespace {

// `name` must already be lower-case, because only the entry is folded here. A blank entry matches
// nothing.
bool EntryMatches(std::string_view raw, const std::string& name) {
  std::string e = ToLowerAscii(TrimSpace(raw));
  if (e.empty()) return false;
  if (e == "*" || e == name) return true;
  if (HasPrefix(e, "*.")) {
    // "*.example.com" yields "example.com" for the exact test and ".example.com" for the suffix
    // test; keeping the dot is what shuts out "badexample.com".
    return name == e.substr(2) || HasSuffix(name, e.substr(1));
  }
  if (HasPrefix(e, ".")) return HasSuffix(name, e);
  return false;
}

// The host and port of a "host:port" authority; the port is empty when
// there is none. IPv6 literals keep their brackets off.
void SplitHostPort(std::string_view hp, std::string* host, std::string_view* port) {
  *port = {};
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close != std::string_view::npos && close + 1 < hp.size() && hp[close + 1] == ':') {
      *port = hp.substr(close + 2);
    }
    *host = HostWithoutPort(hp);
    return;
  }
  size_t colon = hp.find(':');
  if (colon != std::string_view::npos && hp.find(':', colon + 1) == std::string_view::npos) {
    *port = hp.substr(colon + 1);
  }
  *host = HostWithoutPort(hp);
}

// A port number, 80 (the default of http) when empty; -1 when invalid.
int PortNumber(std::string_view port) {
  if (port.empty()) return 80;
  // Five digits give at most 99999, so the sum cannot overflow an int before the 65535 check.
  if (port.size() > 5) return -1;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n <= 65535 ? n : -1;
}

// The parts of an origin URL such as "http://host:port" that decide whether
// it is this server: false when there are none or the text cannot be one.
bool ParseOrigin(std::string_view url, std::string* scheme, std::string* host, std::string_view* port) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;  // "null", a bare word or path
  for (char c : url.substr(0, sep)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  *scheme = ToLowerAscii(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  SplitHostPort(authority, host, port);
  return !host->empty();
}

}  // namespace

bool CheckAllowedHost(std::string_view host_header, const std::vector<std::string>& configured,
                      const std::vector<std::string>& env) {
  if (host_header.empty()) return false;
  std::string name = ToLowerAscii(HostWithoutPort(host_header));
  if (name == "::1" || name == "127.0.0.1" || name == "localhost") return true;
  for (const auto& e : configured) {
    if (EntryMatches(e, name)) return true;
  }
  for (const auto& e : env) {
    if (EntryMatches(e, name)) return true;
  }
  return false;
}

bool IsMutating(std::string_view method) {
  // The comparison is case-sensitive, so "get" or an unknown method counts as changing.
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool SameOrigin(std::string_view origin_header, std::string_view host_header) {
  if (origin_header.empty()) return true;
  std::string scheme, origin_host, host;
  std::string_view origin_port, port;
  if (!ParseOrigin(origin_header, &scheme, &origin_host, &origin_port)) return false;
  SplitHostPort(host_header, &host, &port);
  const int want_port = PortNumber(port);
  // The test for a positive port is needed because two invalid ports would both be -1 and compare
  // equal; it also refuses port 0.
  return scheme == "http" && EqualFold(origin_host, host) && want_port > 0 &&
         PortNumber(origin_port) == want_port;
}

bool FetchedBySameOrigin(std::string_view sec_fetch_site) {
  if (sec_fetch_site.empty()) return true;
  std::string v = ToLowerAscii(TrimSpace(sec_fetch_site));
  return v == "same-origin" || v == "none";
}

std::string CookieValue(std::string_view header, std::string_view name) {
  for (const std::string& part : Split(header, ";")) {
    std::string kv = TrimSpace(part);
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    // The whole name is compared, letter case included, so "xkavo_token" does not answer for
    // "kavo_token".
    if (TrimSpace(std::string_view(kv).substr(0, eq)) != name) continue;
    std::string value = TrimSpace(std::string_view(kv).substr(eq + 1));
    // The length test keeps a lone quote from being taken as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "";
}

bool TokenMatches(std::string_view token, std::string_view presented) {
  // CRYPTO_memcmp reads token.size() bytes from both sides, so the lengths must agree first.
  if (token.empty() || presented.size() != token.size()) return false;
  return CRYPTO_memcmp(token.data(), presented.data(), token.size()) == 0;
}

}  // namespace kavo::httpapi
