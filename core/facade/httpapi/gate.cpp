#include "core/facade/httpapi/gate.h"

#include <openssl/crypto.h>

#include "core/base/text.h"

namespace kavo::httpapi {

std::string HostWithoutPort(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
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

bool EntryMatches(std::string_view raw, const std::string& name) {
  std::string e = ToLowerAscii(TrimSpace(raw));
  if (e.empty()) return false;
  if (e == "*" || e == name) return true;
  if (HasPrefix(e, "*.")) {
    return name == e.substr(2) || HasSuffix(name, e.substr(1));
  }
  if (HasPrefix(e, ".")) return HasSuffix(name, e);
  return false;
}

// The host of a URL such as "http://host:port/path": empty when there is
// none or when the text cannot be a URL.
std::string UrlHost(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return "";
  }
  std::string_view rest;
  size_t sep = url.find("://");
  if (sep != std::string_view::npos) {
    std::string_view scheme = url.substr(0, sep);
    if (scheme.empty()) return "";
    for (char c : scheme) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '-' || c == '.';
      if (!ok) return "";
    }
    rest = url.substr(sep + 3);
  } else if (HasPrefix(url, "//")) {
    rest = url.substr(2);
  } else {
    return "";  // "null", a bare path or word: no host
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  return HostWithoutPort(authority);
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
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool SameOrigin(std::string_view origin_header, std::string_view host_header) {
  if (origin_header.empty()) return true;
  std::string origin_host = UrlHost(origin_header);
  if (origin_host.empty()) return false;
  return EqualFold(origin_host, HostWithoutPort(host_header));
}

std::string CookieValue(std::string_view header, std::string_view name) {
  for (const std::string& part : Split(header, ";")) {
    std::string kv = TrimSpace(part);
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    if (TrimSpace(std::string_view(kv).substr(0, eq)) != name) continue;
    std::string value = TrimSpace(std::string_view(kv).substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "";
}

bool TokenMatches(std::string_view token, std::string_view presented) {
  if (token.empty() || presented.size() != token.size()) return false;
  return CRYPTO_memcmp(token.data(), presented.data(), token.size()) == 0;
}

}  // namespace kavo::httpapi
