/*
 * Builds a private folder tree with a secret and links leading to it, then runs one program
 * process over it for a whole test suite. Suite setup publishes both through a single static
 * pointer, which the per-test check and the request helpers read, so none of them work before
 * setup has finished. Requests go out through the two send overloads, and their answers are handed
 * to the expectation helpers. Suite teardown stops the process, searches its output for sanitizer
 * reports and frees the tree.
 */
#include "tests/security/suite.h"

#include <stdlib.h>
#include <unistd.h>

#include "core/base/text.h"
#include "core/platform/fs.h"
#include "testdata/plugins/test_plugins.h"

namespace kavo::e2e {

SecurityTest::World* SecurityTest::w_ = nullptr;

namespace {

// A relative target is stored as given and resolved from the folder that holds the link, not from
// the test's working directory.
void Link(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

}  // namespace

void SecurityTest::SetUpTestSuite() {
  auto* w = new World();
  w->root = std::make_unique<TempDir>("kavo-security");
  const std::string root = w->root->Path();
  ASSERT_FALSE(root.empty());
  w->home = root + "/home";
  w->outputs = root + "/outputs";
  w->plugins = root + "/plugins";
  w->tmp = root + "/tmp";
  w->secret_path = root + "/secret.txt";
  // These file helpers yield something that tests true on failure, hence ASSERT_FALSE.
  for (const auto& d : {w->home, w->outputs + "/job_1", w->plugins, w->tmp}) ASSERT_FALSE(MkdirAll(d, 0755)) << d;
  ASSERT_FALSE(WriteFileAtomic(w->secret_path, kSecret, 0644));
  ASSERT_FALSE(WriteFileAtomic(w->outputs + "/job_1/a.png", kOutputData, 0644));

  // Links out of the outputs root (to the secret, to the folder above) and
  // one that stays inside.
  Link(w->secret_path, w->outputs + "/leak.png");
  // From outputs, ".." is the root folder, so updir/secret.txt names the secret.
  Link("..", w->outputs + "/updir");
  Link("job_1/a.png", w->outputs + "/alias.png");

  // The echo plugin, with the same kinds of links inside its folder, and two
  // renamed copies for the oversized-line runs.
  ASSERT_FALSE(CopyTree(testplugins::kBinEchoDir, w->plugins + "/bin-echo"));
  Link(w->secret_path, w->plugins + "/bin-echo/leak.md");
  // Two levels up from plugins/bin-echo is the root again, so up/secret.txt reaches the secret.
  Link("../..", w->plugins + "/bin-echo/up");
  for (const auto& [id, prefix] : {std::pair{"bigline-a", "biglinea"}, std::pair{"bigline-b", "biglineb"}}) {
    PluginSetup p;
    p.id = id;
    p.prefix = prefix;
    ASSERT_FALSE(InstallEchoPlugin(w->plugins, p)) << id;
  }

  CoreOptions o;
  // KAVO_SECURITY_BIN replays the suite against another build of the
  // program (a sanitizer build, say).
  const char* other = ::getenv("KAVO_SECURITY_BIN");
  // An empty variable counts as unset.
  o.bin = other != nullptr && *other != '\0' ? other : CoreBinary();
  o.home = w->home;
  o.outputs = w->outputs;
  o.plugins = w->plugins;
  o.tmpdir = w->tmp;
  auto core = CoreProcess::Start(o);
  ASSERT_TRUE(core.ok()) << core.err().Text();
  w->core = std::move(core).value();
  // Published last: a fatal failure above returns early and leaves the pointer null, which SetUp
  // reports and teardown tolerates.
  w_ = w;
}

void SecurityTest::TearDownTestSuite() {
  if (w_ == nullptr) return;
  if (w_->core) {
    // Stop comes before reading the output so that reports printed during exit are included.
    w_->core->Stop(std::chrono::seconds(20));
    // Under a sanitizer build, a report anywhere in the run fails the suite.
    std::string out = w_->core->Output();
    if (out.find("Sanitizer") != std::string::npos || out.find("runtime error:") != std::string::npos) {
      ADD_FAILURE() << "sanitizer report from the program:\n" << out;
    }
  }
  // Members are destroyed in reverse order, so the process object goes before the temporary folder
  // it was using.
  delete w_;
  w_ = nullptr;
}

void SecurityTest::SetUp() {
  // The null check must come first, because Core() dereferences the pointer.
  ASSERT_NE(w_, nullptr) << "the program did not start";
  ASSERT_TRUE(Core().Alive()) << Core().Output();
}

Headers SecurityTest::Auth(Headers more) {
  Headers h = {{"Host", Host()}, {"X-Kavo-Token", Core().Token()}};
  // Extra headers are appended, so a second Host would be added beside the first, not replace it.
  h.insert(h.end(), more.begin(), more.end());
  return h;
}

std::string SecurityTest::Fill(const std::string& text) {
  std::string s = ReplaceAll(text, "{host}", Host());
  s = ReplaceAll(s, "{port}", std::to_string(Core().Port()));
  s = ReplaceAll(s, "{token}", Core().Token());
  s = ReplaceAll(s, "{outputs}", w_->outputs);
  return ReplaceAll(s, "{root}", w_->root->Path());
}

RawResponse SecurityTest::Send(const std::string& method, const std::string& target, const Headers& headers,
                               const std::string& body) {
  RawRequest req;
  req.bytes = BuildRequest(method, target, headers, body);
  return Send(req);
}

RawResponse SecurityTest::Send(const RawRequest& req, Duration limit) {
  auto r = Exchange(Core().Port(), req, limit);
  // The request is cut to 400 bytes because some tests send bodies of about 800 KB. After a
  // transport failure the caller gets an empty response and carries on.
  EXPECT_TRUE(r.ok()) << r.err().Text() << "\nrequest: " << req.bytes.substr(0, 400);
  return r.ok() ? *r : RawResponse{};
}

void SecurityTest::ExpectError(const RawResponse& r, int status, int code, const std::string& message,
                               const std::string& user_message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  Json j = r.JsonBody();
  // A fatal failure here leaves only this helper; the calling test continues.
  ASSERT_TRUE(j.is_object() && j.contains("error")) << r.body;
  const Json& e = j["error"];
  EXPECT_EQ(e.value("code", 0), code) << r.body;
  EXPECT_EQ(e.value("message", ""), message) << r.body;
  ASSERT_TRUE(e.contains("data")) << r.body;
  EXPECT_EQ(e["data"].value("userMessage", ""), user_message) << r.body;
}

void SecurityTest::ExpectNothingLeaked(const RawResponse& r) {
  EXPECT_EQ(r.body.find(kSecret), std::string::npos) << "the secret was served";
  EXPECT_EQ(r.body.find(Core().Token()), std::string::npos) << "the token was served";
  for (auto [it, end] = r.headers.equal_range("set-cookie"); it != end; ++it) {
    EXPECT_EQ(it->second.find(Core().Token()), std::string::npos) << "the token cookie was handed out";
  }
}

std::vector<std::string> SecurityTest::PluginIDs() {
  RawResponse r = Send("GET", "/api/plugins", Auth());
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<std::string> ids;
  Json j = r.JsonBody();
  // An answer that is not an array gives an empty list.
  if (j.is_array()) {
    for (const Json& p : j) ids.push_back(p.value("id", ""));
  }
  return ids;
}

}  // namespace kavo::e2e
