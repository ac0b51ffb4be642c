// The request gate of the real program, replayed byte for byte: Host names
// a DNS-rebinding page would send, cross-site changing requests, every way
// of presenting (or smuggling) the token, and bodies over their caps.
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/platform/fs.h"
#include "tests/security/suite.h"

namespace kavo::e2e {
namespace {

// Host, origin and token refusals share this code, so the tests tell them apart by status and
// message: 403 with forbidden_host or forbidden_origin, 401 with unauthorized.
constexpr int kGate = -32027;
const char kHostUser[] = "Truy cập bị từ chối (host không hợp lệ)";
const char kOriginUser[] = "Truy cập bị từ chối (origin không hợp lệ)";
const char kTokenUser[] = "Thiếu hoặc sai token cục bộ";

// One request and the answer it must get. The fields after status have defaults, so a row for a
// request that passes the gate can stop at its status, which leaves code at 0 and skips the error
// envelope checks.
struct Case {
  const char* name;
  std::string method;
  std::string target;
  Headers headers;  // "{host}", "{token}", "{port}" are filled in
  std::string body;
  int status;
  int code = 0;  // 0: only the status is checked (answers that are not errors)
  std::string message = "";
  std::string user = "";
  std::string raw = "";  // sent as it is instead of a built request
};

class Gate : public SecurityTest {
 protected:
  // Sends each row in order and checks its answer. Placeholders are resolved here, not in the
  // tables, and only in the target, the header values and raw text; header names and the body go
  // out as written.
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RawRequest req;
      // Raw text replaces the whole request, so method, target, headers and body of such a row are
      // ignored. The HTTP/1.0 row uses this to send a request line with no headers at all.
      if (!c.raw.empty()) {
        req.bytes = Fill(c.raw);
      } else {
        Headers h;
        for (const auto& [k, v] : c.headers) h.emplace_back(k, Fill(v));
        req.bytes = BuildRequest(c.method, Fill(c.target), h, c.body);
      }
      RawResponse r = Send(req);
      if (c.code != 0) {
        // A refusal is checked in full, including that the response gives away nothing it should
        // not.
        ExpectError(r, c.status, c.code, c.message, c.user);
        ExpectNothingLeaked(r);
      } else {
        EXPECT_EQ(r.status, c.status) << r.body;
      }
    }
  }
};

// The caps rows carry the right token, so a 403 there can only be about the Host. The health rows
// carry none and show that the Host check also covers a path that needs no token.
TEST_F(Gate, HostHeaderOnlyNamesThisMachine) {
  const Headers tok = {{"X-Kavo-Token", "{token}"}};
  // Puts the given Host in front of the token header. An empty argument still sends a Host header
  // with an empty value, which is a different case from the row that passes tok alone and has no
  // Host.
  auto With = [&](std::string host) {
    Headers h = {{"Host", host}};
    h.insert(h.end(), tok.begin(), tok.end());
    return h;
  };
  // The name must match as a whole: localhost.evil.example starts with an accepted name and is
  // refused, as is 127.0.0.1.nip.io. For accepted names, letter case does not matter and the port
  // may be left out.
  Run({
      {"rebinding name", "GET", "/api/caps", With("evil.example:{port}"), "", 403, kGate, "forbidden_host", kHostUser},
      {"rebinding name on the page", "GET", "/", With("evil.example:{port}"), "", 403, kGate, "forbidden_host",
       kHostUser},
      {"rebinding name on health", "GET", "/api/health", {{"Host", "evil.example"}}, "", 403, kGate,
       "forbidden_host", kHostUser},
      {"look-alike of localhost", "GET", "/api/caps", With("localhost.evil.example"), "", 403, kGate,
       "forbidden_host", kHostUser},
      {"loopback address as a subdomain", "GET", "/api/caps", With("127.0.0.1.nip.io:{port}"), "", 403, kGate,
       "forbidden_host", kHostUser},
      {"loopback after userinfo", "GET", "/api/caps", With("evil.example@127.0.0.1"), "", 403, kGate,
       "forbidden_host", kHostUser},
      {"empty Host", "GET", "/api/caps", With(""), "", 403, kGate, "forbidden_host", kHostUser},
      {"no Host at all", "GET", "/api/caps", tok, "", 403, kGate, "forbidden_host", kHostUser},
      {"no Host over HTTP/1.0", "", "", {}, "", 403, kGate, "forbidden_host", kHostUser,
       "GET /api/health HTTP/1.0\r\n\r\n"},
      // This machine, however it is written.
      {"localhost in capitals", "GET", "/api/caps", With("LOCALHOST:{port}"), "", 200},
      {"IPv6 loopback in brackets", "GET", "/api/caps", With("[::1]"), "", 200},
      {"IPv4 loopback with port", "GET", "/api/caps", With("{host}"), "", 200},
  });
}

// The Host is right in every row, so the outcome depends on the Origin, the browser's
// Sec-Fetch-Site and the token. Refused rows must stop at the gate, and accepted ones must get as
// far as the job handler.
TEST_F(Gate, ChangingRequestsMustComeFromThePageItself) {
  // The capability is empty, so a request that passes the gate is answered 400 by the handler.
  // That separates "let through" from the gate's 403 without any job being started.
  const std::string json = R"({"cap":""})";
  // Builds the headers of a request sent from a given page. An empty origin leaves the Origin
  // header out altogether. By default the token travels in its header; passing false, true sends
  // it as a cookie instead, which is how a browser would attach it to a plain form post.
  auto From = [&](std::string origin, std::string type, bool token = true, bool cookie = false) {
    Headers h = {{"Host", "{host}"}, {"Content-Type", type}};
    if (!origin.empty()) h.emplace_back("Origin", origin);
    if (token) h.emplace_back("X-Kavo-Token", "{token}");
    if (cookie) h.emplace_back("Cookie", "kavo_token={token}");
    return h;
  };
  // Together with text/plain, these are the content types an HTML form can send to another site
  // without a CORS preflight, so the server's own check has to stop them.
  const std::string form = "application/x-www-form-urlencoded";
  const std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
  // Both uploads are complete multipart bodies with a few bytes of content, so their refusal
  // cannot be blamed on a malformed or oversized body.
  const std::string upload = MultipartHead("file", "a.png") + "png" + MultipartTail();
  const std::string zip_upload = MultipartHead("file", "p.zip") + "PK" + MultipartTail();
  // Adds Sec-Fetch-Site to a JSON request that carries the token header. A browser sets this
  // header itself and page scripts cannot change it, so it can contradict the Origin, as in the
  // cross-site row whose Origin is otherwise the right one.
  auto Fetched = [&](std::string site, std::string origin) {
    Headers h = From(origin, "application/json");
    h.emplace_back("Sec-Fetch-Site", site);
    return h;
  };
  // An Origin must agree with the Host in scheme, name and port: https on the same port is
  // refused, and so is localhost when the Host is the loopback address. Without an Origin the
  // request goes on to the token check, hence the 401 for the form that has neither. The value
  // "none" passes even with no Origin.
  Run({
      {"Origin null (sandboxed frame)", "POST", "/api/jobs", From("null", "application/json"), json, 403, kGate,
       "forbidden_origin", kOriginUser},
      {"other site, JSON", "POST", "/api/jobs", From("http://evil.example", "application/json"), json, 403, kGate,
       "forbidden_origin", kOriginUser},
      {"other site named like this one", "POST", "/api/jobs",
       From("http://127.0.0.1.evil.example:{port}", "application/json"), json, 403, kGate, "forbidden_origin",
       kOriginUser},
      {"file page", "POST", "/api/jobs", From("file://", "application/json"), json, 403, kGate, "forbidden_origin",
       kOriginUser},
      {"simple POST, text/plain", "POST", "/api/jobs", From("http://evil.example", "text/plain", false, true), json,
       403, kGate, "forbidden_origin", kOriginUser},
      {"simple POST, form", "POST", "/api/jobs", From("https://evil.example", form, false, true), "cap=x", 403,
       kGate, "forbidden_origin", kOriginUser},
      {"simple POST, multipart upload", "POST", "/api/uploads", From("http://evil.example", multipart, false, true),
       upload, 403, kGate, "forbidden_origin", kOriginUser},
      {"install from another site", "POST", "/api/plugins/install",
       From("http://evil.example", "application/json"), R"({"path":"/tmp/x.zip"})", 403, kGate,
       "forbidden_origin", kOriginUser},
      {"remove from another site", "DELETE", "/api/plugins/bin-echo?force=1",
       From("http://evil.example", "application/json"), "", 403, kGate, "forbidden_origin", kOriginUser},
      {"form without Origin and without the cookie", "POST", "/api/jobs", From("", form, false), "cap=x", 401, kGate,
       "unauthorized", kTokenUser},
      // A page served by another program on this machine (a dev server, a
      // notebook) is same-site, so the browser sends it the token cookie:
      // only the port tells it apart.
      {"other local port, cookie, text/plain job", "POST", "/api/jobs",
       From("http://127.0.0.1:3000", "text/plain", false, true), json, 403, kGate, "forbidden_origin", kOriginUser},
      {"other local port, cookie, form plugin call", "POST", "/api/plugins/bin-echo/call",
       From("http://127.0.0.1:3000", form, false, true), "method=x", 403, kGate, "forbidden_origin", kOriginUser},
      {"other local port, cookie, multipart package", "POST", "/api/plugins/install",
       From("http://127.0.0.1:3000", multipart, false, true), zip_upload, 403, kGate, "forbidden_origin",
       kOriginUser},
      {"other local port, token header", "POST", "/api/jobs", From("http://127.0.0.1:1", "application/json"), json,
       403, kGate, "forbidden_origin", kOriginUser},
      {"this port, https", "POST", "/api/jobs", From("https://{host}", "application/json"), json, 403, kGate,
       "forbidden_origin", kOriginUser},
      {"this port by another name", "POST", "/api/jobs", From("http://localhost:{port}", "application/json"), json,
       403, kGate, "forbidden_origin", kOriginUser},
      // What the browser says about where the request comes from.
      {"browser says same-site", "POST", "/api/jobs", Fetched("same-site", ""), json, 403, kGate,
       "forbidden_origin", kOriginUser},
      {"browser says cross-site, Origin forged", "POST", "/api/jobs", Fetched("cross-site", "http://{host}"), json,
       403, kGate, "forbidden_origin", kOriginUser},
      // The page's own origin passes the gate and reaches the handler.
      {"same origin", "POST", "/api/jobs", From("http://{host}", "application/json"), json, 400},
      {"same origin, said by the browser", "POST", "/api/jobs", Fetched("same-origin", "http://{host}"), json, 400},
      {"typed by the user", "POST", "/api/jobs", Fetched("none", ""), json, 400},
  });
  // A 403 alone does not prove that nothing happened, so the effects are checked as well: the
  // plugin named in the refused DELETE must still be listed.
  auto ids = PluginIDs();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "bin-echo"), ids.end()) << "the refused DELETE removed the plugin";
  // Reading the folder fails if it was never created, and that counts as nothing stored, just like
  // an empty folder.
  auto uploads = ReadDirNames(w_->outputs + "/_uploads");
  EXPECT_TRUE(!uploads.ok() || uploads->empty()) << "the refused upload stored nothing";
}

// The Host is valid in every row and no changing method is used, so only the place and the value
// of the token decide between 401 and 200.
TEST_F(Gate, TokenOnlyInItsHeaderOrCookie) {
  const std::string tok = Core().Token();
  // The altered tokens below are made by changing or dropping the last character, which needs a
  // token that is not empty.
  ASSERT_GE(tok.size(), 16u);
  std::string flipped = tok;
  // The replacement always differs from the original: a final 'a' becomes 'b' and anything else
  // becomes 'a'. The length stays the same, so only a comparison of the content can reject it.
  flipped.back() = flipped.back() == 'a' ? 'b' : 'a';
  const std::string prefix = tok.substr(0, tok.size() - 1);
  // Starts from an accepted Host, so that the row's remaining headers are what is being tested.
  auto WithHost = [](Headers more) {
    Headers out = {{"Host", "{host}"}};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  // A header that is present settles the matter, so a wrong one is not rescued by a correct
  // cookie. Job, event and file rows expect 401 instead of 404, which means the token is checked
  // before anything is looked up. %61 decodes to "a", so that path is still protected, while the
  // dot segment, double slash and upper-case spellings must reach no route at all. In the accepted
  // rows the header name is lower case and the cookie comes second in its list.
  Run({
      {"no token", "GET", "/api/caps", WithHost({}), "", 401, kGate, "unauthorized", kTokenUser},
      {"token in the query", "GET", "/api/caps?token={token}", WithHost({}), "", 401, kGate, "unauthorized", kTokenUser},
      {"header name in the query", "GET", "/api/caps?X-Kavo-Token={token}", WithHost({}), "", 401, kGate, "unauthorized",
       kTokenUser},
      {"cookie name in the query", "GET", "/api/caps?kavo_token={token}", WithHost({}), "", 401, kGate, "unauthorized",
       kTokenUser},
      {"bearer authorization", "GET", "/api/caps", WithHost({{"Authorization", "Bearer {token}"}}), "", 401, kGate,
       "unauthorized", kTokenUser},
      {"one character changed", "GET", "/api/caps", WithHost({{"X-Kavo-Token", flipped}}), "", 401, kGate,
       "unauthorized", kTokenUser},
      {"prefix of the token", "GET", "/api/caps", WithHost({{"X-Kavo-Token", prefix}}), "", 401, kGate, "unauthorized",
       kTokenUser},
      {"token with a suffix", "GET", "/api/caps", WithHost({{"X-Kavo-Token", tok + "0"}}), "", 401, kGate,
       "unauthorized", kTokenUser},
      {"empty header", "GET", "/api/caps", WithHost({{"X-Kavo-Token", ""}}), "", 401, kGate, "unauthorized", kTokenUser},
      {"wrong cookie", "GET", "/api/caps", WithHost({{"Cookie", "kavo_token=" + flipped}}), "", 401, kGate,
       "unauthorized", kTokenUser},
      {"cookie with a longer name", "GET", "/api/caps", WithHost({{"Cookie", "kavo_token_x={token}"}}), "", 401, kGate,
       "unauthorized", kTokenUser},
      {"wrong header wins over the right cookie", "GET", "/api/caps",
       WithHost({{"X-Kavo-Token", flipped}, {"Cookie", "kavo_token={token}"}}), "", 401, kGate, "unauthorized",
       kTokenUser},
      {"job read without token", "GET", "/api/jobs/job_01ARZ3NDEKTSV4RRFFQ69G5FAV", WithHost({}), "", 401, kGate,
       "unauthorized", kTokenUser},
      {"event stream without token", "GET", "/api/jobs/job_01ARZ3NDEKTSV4RRFFQ69G5FAV/events", WithHost({}), "", 401,
       kGate, "unauthorized", kTokenUser},
      {"file without token", "GET", "/api/files?path={outputs}/job_1/a.png", WithHost({}), "", 401, kGate,
       "unauthorized", kTokenUser},
      // The router and the gate see the same path.
      {"encoded letters in /api/", "GET", "/%61pi/caps", WithHost({}), "", 401, kGate, "unauthorized", kTokenUser},
      {"dot segments into /api/", "GET", "/x/../api/caps", WithHost({}), "", 404},
      {"double slash", "GET", "//api/caps", WithHost({}), "", 404},
      {"upper-case prefix", "GET", "/API/caps", WithHost({}), "", 404},
      // The two ways that work.
      {"header", "GET", "/api/caps", WithHost({{"x-kavo-token", "{token}"}}), "", 200},
      {"cookie", "GET", "/api/caps", WithHost({{"Cookie", "theme=dark; kavo_token={token}"}}), "", 200},
      {"health needs none", "GET", "/api/health", WithHost({}), "", 200},
  });
}

// Each case goes one byte or slightly more past a cap, either by a declared length or by the bytes
// actually sent, because a chunked body announces no total in advance.
TEST_F(Gate, BodiesOverTheirCapsAreRefused) {
  const char kJsonUser[] = "Dữ liệu gửi lên quá lớn (tối đa 1MB)";
  const char kMediaUser[] = "File quá lớn (tối đa 200MB)";
  const char kPackageUser[] = "File quá lớn (tối đa 500MB)";
  const std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
  // A JSON body one byte over 1 MiB, sent whole with its length.
  std::string big = R"({"cap":"binecho.image","input":{"prompt":")";
  // The 3 stands for the closing quote and two braces. The opening text is 42 characters, so
  // 1048577 - 42 - 3 = 1048532 letters are added and the body stays valid JSON, leaving its size
  // as the only reason to refuse it.
  big += std::string(1048577 - big.size() - 3, 'a') + "\"}}";
  ASSERT_EQ(big.size(), 1048577u);
  // One oversized request with the message and user text it must get; status and code are the same
  // for all of them and are checked in the loop.
  struct Over {
    const char* name;
    RawRequest req;
    const char* message;
    const char* user;
  };
  // Writes the request head by hand up to the blank line. The framing line is passed in as it is,
  // so a request can declare a length far larger than what it sends, or declare none.
  auto Head = [&](const std::string& target, const std::string& type, const std::string& framing) {
    return "POST " + target + " HTTP/1.1\r\nHost: " + Host() + "\r\nX-Kavo-Token: " + Core().Token() +
           "\r\nContent-Type: " + type + "\r\n" + framing + "\r\nConnection: close\r\n\r\n";
  };
  std::vector<Over> cases;
  cases.push_back({"JSON with its length", {BuildRequest("POST", "/api/jobs", Auth({{"Content-Type", "application/json"}}), big)},
                   "body_too_large", kJsonUser});
  {
    RawRequest r;
    r.bytes = Head("/api/jobs", "application/json", "Transfer-Encoding: chunked");
    // This is 1 MiB plus one byte. With no Content-Length to look at, the program has to count
    // what arrives.
    r.filler = 1048577;
    r.chunked_filler = true;
    cases.push_back({"JSON chunked, no length", r, "body_too_large", kJsonUser});
  }
  {
    RawRequest r;  // the declared length alone is enough to refuse
    // 200 * 1024 * 1024 is 209715200, so this declares one byte too many. Only the head of the
    // part follows, and the answer must come without waiting for the rest.
    r.bytes = Head("/api/uploads", multipart, "Content-Length: 209715201") + MultipartHead("file", "big.png");
    cases.push_back({"media upload, declared", r, "upload_too_large", kMediaUser});
  }
  {
    RawRequest r;
    // Packages have a higher cap than media: 500 * 1024 * 1024 is 524288000, and this again
    // declares one byte more.
    r.bytes = Head("/api/plugins/install", multipart, "Content-Length: 524288001") + MultipartHead("file", "p.zip");
    cases.push_back({"package upload, declared", r, "upload_too_large", kPackageUser});
  }
  {
    // No length: the cap must hold while the body streams in. The part head
    // goes first inside the chunk framing, then the filler.
    const std::string part = MultipartHead("file", "big.png");
    RawRequest r;
    // A chunk is its size in hexadecimal, a line break, the data and another line break. A part
    // head of 100 bytes would be announced as 64. Being a complete chunk, it can be followed
    // directly by the filler chunks.
    r.bytes = Head("/api/uploads", multipart, "Transfer-Encoding: chunked") + Sprintf("%zx\r\n", part.size()) +
              part + "\r\n";
    // The filler alone is already one byte over the cap, whether or not the multipart framing
    // around it is counted.
    r.filler = 209715200 + 1;
    r.chunked_filler = true;
    r.trailer = MultipartTail();
    cases.push_back({"media upload streamed past the cap", r, "upload_too_large", kMediaUser});
  }
  for (const Over& c : cases) {
    SCOPED_TRACE(c.name);
    // The streamed case may push more than 200 MB through the connection, so it gets a generous
    // time limit.
    RawResponse r = Send(c.req, std::chrono::seconds(120));
    // These refusals use status 400 and another code than kGate: the requests passed the gate and
    // were stopped for their size.
    ExpectError(r, 400, -32600, c.message, c.user);
  }
  // Nothing of the refused uploads stays on disk.
  for (const std::string& rel : ListTree(w_->outputs)) {
    EXPECT_EQ(rel.find("big"), std::string::npos) << "left behind: " << rel;
  }
  // The whole temporary folder must be empty, so a leftover is noticed whatever its name is.
  EXPECT_EQ(ListTree(w_->tmp), std::vector<std::string>{}) << "a temporary package file was left behind";
  // And the program still serves.
  EXPECT_EQ(Send("GET", "/api/health", {{"Host", Host()}}).status, 200);
}

// The --allowed-hosts flag of the real program: the names it lists reach it
// (and nothing else), and a changing request from such a name must come
// from that name's own origin.
TEST(AllowedHostsFlag, ReachesTheProgramByThatName) {
  // The names are passed on the command line, so this test starts a core of its own. The folder is
  // declared before the core and is therefore destroyed after it.
  TempDir dir("kavo-allowed-hosts");
  ASSERT_FALSE(dir.Path().empty());
  CoreOptions o;
  // The environment can point the test at another binary; an empty value counts as unset and falls
  // back to the built one.
  const char* other = ::getenv("KAVO_SECURITY_BIN");
  o.bin = other != nullptr && *other != '\0' ? other : CoreBinary();
  o.home = dir.Path() + "/home";
  o.outputs = dir.Path() + "/outputs";
  // The list has spaces around its entries, and the names must still match without them.
  o.args = {"--allowed-hosts", " studio.lan , *.corp.example"};
  auto started = CoreProcess::Start(o);
  ASSERT_TRUE(started.ok()) << started.err().Text();
  CoreProcess& core = **started;
  const std::string port = std::to_string(core.Port());

  struct Case {
    std::string host;
    std::string method;
    std::string target;
    std::string origin;
    int status;
    std::string message;  // of the error envelope, "" for none checked
  };
  const std::string json = R"({"cap":""})";
  // The wildcard covers corp.example itself as well as app.corp.example, but not badcorp.example,
  // so the match has to respect the dot. In the last row the Origin would be right for a loopback
  // Host, but the request came in as studio.lan, so it is refused.
  const Case cases[] = {
      {"studio.lan:" + port, "GET", "/api/health", "", 200, ""},
      {"STUDIO.LAN:" + port, "GET", "/api/caps", "", 200, ""},
      {"corp.example:" + port, "GET", "/api/caps", "", 200, ""},
      {"app.corp.example", "GET", "/api/caps", "", 200, ""},
      {"other.lan:" + port, "GET", "/api/caps", "", 403, "forbidden_host"},
      {"studio.lan.evil.example:" + port, "GET", "/api/health", "", 403, "forbidden_host"},
      {"badcorp.example", "GET", "/api/health", "", 403, "forbidden_host"},
      // Past the gate, the job is refused for its empty capability.
      {"studio.lan:" + port, "POST", "/api/jobs", "http://studio.lan:" + port, 400, "invalid_params"},
      {"studio.lan:" + port, "POST", "/api/jobs", "http://127.0.0.1:" + port, 403, "forbidden_origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.method + " " + c.target);
    Headers h = {{"Host", c.host}, {"X-Kavo-Token", core.Token()}, {"Content-Type", "application/json"}};
    // Rows with an empty origin send no Origin header at all.
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    auto r = Exchange(core.Port(), BuildRequest(c.method, c.target, h, c.method == "POST" ? json : ""));
    ASSERT_TRUE(r.ok()) << r.err().Text();
    EXPECT_EQ(r->status, c.status) << r->body;
    if (!c.message.empty()) {
      EXPECT_EQ(r->JsonBody()["error"].value("message", ""), c.message) << r->body;
    }
  }
  core.Stop(std::chrono::seconds(20));
}

}  // namespace
}  // namespace kavo::e2e
