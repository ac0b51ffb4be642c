#include "core/facade/httpapi/gate.h"

#include <gtest/gtest.h>

namespace kavo::httpapi {
namespace {

TEST(GateTest, AllowedHosts) {
  struct Case {
    const char* host;
    std::vector<std::string> configured;
    std::vector<std::string> env;
    bool want;
  };
  const Case cases[] = {
      {"LOCALHOST:8600", {}, {}, true},
      {"127.0.0.1:8600", {}, {}, true},
      {"[::1]", {}, {}, true},
      {"[::1]:8600", {}, {}, true},
      {"::1", {}, {}, true},
      {"", {}, {}, false},                          // empty Host refused
      {"evil.example.com", {}, {}, false},          // DNS rebinding
      {"evil.example.com:8600", {"*"}, {}, true},
      {"example.com", {"*.example.com"}, {}, true},  // the domain itself
      {"a.b.example.com", {" *.Example.com "}, {}, true},
      {"badexample.com", {"*.example.com"}, {}, false},  // letters only, no dot
      {"example.com", {".example.com"}, {}, false},      // only names below
      {"app.example.com", {".example.com"}, {}, true},
      {"studio.lan", {}, {"other", "studio.lan"}, true},  // from KAVO_ALLOWED_HOSTS
      {"studio.lan", {"", "  "}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckAllowedHost(c.host, c.configured, c.env), c.want) << c.host;
  }
}

TEST(GateTest, SplitHostList) {
  EXPECT_EQ(SplitHostList(" a , ,b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitHostList("").empty());
}

TEST(GateTest, SameOrigin) {
  struct Case {
    const char* origin;
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"", "127.0.0.1:8600", true},  // no Origin header
      {"http://127.0.0.1:8600", "127.0.0.1:8600", true},
      {"HTTP://LOCALHOST:8600", "localhost:8600", true},  // letter case ignored
      {"http://[::1]:8600", "[::1]:8600", true},
      {"http://studio.lan", "studio.lan", true},        // both on the default port
      {"http://studio.lan:80", "studio.lan", true},
      {"http://studio.lan", "studio.lan:80", true},
      {"http://localhost:9999", "localhost:8600", false},  // a page on another local port
      {"http://127.0.0.1", "127.0.0.1:8600", false},
      {"http://127.0.0.1:8600", "127.0.0.1", false},
      {"http://[::1]:3000", "[::1]:8600", false},
      {"https://127.0.0.1:8600", "127.0.0.1:8600", false},  // another scheme
      {"ws://127.0.0.1:8600", "127.0.0.1:8600", false},
      {"http://127.0.0.1:99999", "127.0.0.1:8600", false},  // no such port
      {"http://127.0.0.1:86x0", "127.0.0.1:8600", false},
      {"http://127.0.0.1:8600", "127.0.0.1:x", false},
      {"http://localhost:8600", "127.0.0.1:8600", false},  // another name is another origin
      {"http://evil.example", "127.0.0.1:8600", false},
      {"null", "127.0.0.1:8600", false},
      {"file://", "127.0.0.1:8600", false},  // no host
      {"not a url", "127.0.0.1:8600", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameOrigin(c.origin, c.host), c.want) << c.origin;
  }
}

TEST(GateTest, FetchedBySameOrigin) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},  // not a browser, or one that does not say
      {"same-origin", true},
      {"none", true},  // typed by the user
      {"Same-Origin", true},
      {"same-site", false},  // another port of this machine is the same site
      {"cross-site", false},
      {"something-else", false},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(FetchedBySameOrigin(value), want) << value;
}

TEST(GateTest, MethodsAndTokens) {
  EXPECT_FALSE(IsMutating("GET"));
  EXPECT_FALSE(IsMutating("HEAD"));
  EXPECT_FALSE(IsMutating("OPTIONS"));
  EXPECT_TRUE(IsMutating("POST"));
  EXPECT_TRUE(IsMutating("DELETE"));

  EXPECT_EQ(CookieValue("a=1; kavo_token=abc; kavo_token=zzz", "kavo_token"), "abc");
  EXPECT_EQ(CookieValue("kavo_token=\"q\"", "kavo_token"), "q");
  EXPECT_EQ(CookieValue("xkavo_token=1", "kavo_token"), "");

  EXPECT_TRUE(TokenMatches("abcd", "abcd"));
  EXPECT_FALSE(TokenMatches("abcd", "abce"));
  EXPECT_FALSE(TokenMatches("abcd", "abc"));
  EXPECT_FALSE(TokenMatches("", ""));  // an empty token authorizes nothing
}

}  // namespace
}  // namespace kavo::httpapi
