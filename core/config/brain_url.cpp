// Validation and normal form of the brain service's base URL.
#include <string>

#include "core/base/text.h"
#include "core/config/config.h"

namespace kavo::config {

namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters a path keeps unescaped (RFC 3986 pchar plus "/").
bool PathKeeps(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '$': case '&': case '+': case ',':
    case '/': case ':': case ';': case '=': case '@': case '!': case '\'': case '(':
    case ')': case '*':
      return true;
    default:
      return false;
  }
}

struct ParsedURL {
  std::string scheme;
  std::string userinfo;
  bool has_userinfo = false;
  std::string host;  // with port, as written
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};

// Parses an absolute URL. False when the text is not a URL at all (control
// characters, bad escapes, a malformed host or port).
bool ParseURL(const std::string& s, ParsedURL* u) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))) return false;
  }
  std::string rest = s;
  if (size_t hash = rest.find('#'); hash != std::string::npos) {
    u->has_fragment = true;
    rest = rest.substr(0, hash);
  }
  size_t colon = rest.find(':');
  if (colon == std::string::npos || colon == 0) return true;  // no scheme: relative, no host
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(rest[i], i == 0)) return true;  // not a scheme: relative reference
  }
  u->scheme = rest.substr(0, colon);
  rest = rest.substr(colon + 1);
  if (size_t q = rest.find('?'); q != std::string::npos) {
    u->has_query = true;
    rest = rest.substr(0, q);
  }
  if (!HasPrefix(rest, "//")) {
    u->path = rest;  // opaque or host-less
    return true;
  }
  rest = rest.substr(2);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u->path = slash == std::string::npos ? "" : rest.substr(slash);
  if (size_t at = authority.rfind('@'); at != std::string::npos) {
    u->has_userinfo = true;
    u->userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  // Host: a bracketed IPv6 literal or a name, then an optional ":port".
  std::string port;
  if (HasPrefix(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string::npos) {
    port = authority.substr(c + 1);
    for (char ch : authority.substr(0, c)) {
      if (ch == ' ' || ch == '[' || ch == ']') return false;
    }
  } else {
    for (char ch : authority) {
      if (ch == ' ' || ch == '[' || ch == ']') return false;
    }
  }
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
  }
  u->host = authority;
  return true;
}

// The host name without port and IPv6 brackets.
std::string Hostname(const std::string& host) {
  if (HasPrefix(host, "[")) {
    size_t close = host.find(']');
    return host.substr(1, close - 1);
  }
  size_t c = host.rfind(':');
  return c == std::string::npos ? host : host.substr(0, c);
}

std::string EscapePath(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c == '%') {
      out += path.substr(i, 3);  // already validated as an escape
      i += 2;
    } else if (PathKeeps(c)) {
      out += static_cast<char>(c);
    } else {
      out += Sprintf("%%%02X", c);
    }
  }
  return out;
}

}  // namespace

Result<std::string> NormalizeBrainURL(std::string_view raw) {
  std::string s = TrimSpace(raw);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return std::string();
  const std::string q = Quote(raw);

  ParsedURL u;
  if (!ParseURL(s, &u) || u.host.empty()) return Errorf("config: invalid Brain URL %s", q.c_str());

  const std::string scheme = ToLowerAscii(u.scheme);
  const std::string name = Hostname(u.host);
  const bool loopback = name == "localhost" || name == "127.0.0.1" || name == "::1";
  if (!(scheme == "https" || (scheme == "http" && loopback))) {
    return Errorf("config: Brain URL %s must use https:// (http:// only for localhost)", q.c_str());
  }
  if (u.has_userinfo || u.has_query || u.has_fragment) {
    return Errorf("config: Brain URL %s must not contain credentials, query or fragment", q.c_str());
  }
  std::string path = EscapePath(u.path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return scheme + "://" + u.host + path;
}

}  // namespace kavo::config
