/*
 * Runs the client's catalogue listing and package downloads against a fake service. A test
 * installs the service's answer with OnRequest, calls the client, and then looks at the result and
 * at the requests the service recorded. The fixture points TMPDIR at a fresh folder, where both a
 * returned package and an abandoned download would show up. Failures are checked by the reason,
 * retry flag and user text of the contract error, except where the file system's own error is
 * expected.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "core/base/sync.h"
#include "core/base/text.h"
#include "core/brain/client.h"
#include "core/brain/fake_brain_test_util.h"
#include "core/brain/sign.h"
#include "core/contract/errors.h"
#include "core/platform/fs.h"

namespace kavo::brain {
namespace {

using namespace std::chrono_literals;
using testing::FakeBrain;
using testing::Seen;

constexpr const char* kSecret = "catalogue-secret";
constexpr const char* kClient = "kavo-test/2.0";

std::string Upper(std::string s) {
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each test downloads into a temporary folder of its own, so that a file
// left behind is seen.
class CatalogueTest : public ::testing::Test {
 protected:
  // SetUp gives the client the same secret and client ID. The signature is computed from the
  // secret, so both sides must hold the same one.
  CatalogueTest() : brain_(kSecret, kClient) {}

  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kavo-brain-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    const char* old = getenv("TMPDIR");
    // Copied at once, because the setenv below may invalidate the pointer from getenv. had_tmp_
    // keeps an unset variable apart from an empty one, so that TearDown can restore either.
    old_tmp_ = old ? old : "";
    had_tmp_ = old != nullptr;
    setenv("TMPDIR", tmp_.c_str(), 1);
    Config cfg;
    cfg.BaseURL = brain_.URL();
    cfg.ClientID = kClient;
    cfg.AppSecret = kSecret;
    client_ = Client::New(cfg);
  }
  void TearDown() override {
    if (had_tmp_) {
      setenv("TMPDIR", old_tmp_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    RemoveAll(tmp_).IgnoreError();
  }

  // Names of whatever lies in the test's folder; a folder that cannot be read also gives an empty
  // list.
  std::vector<std::string> Leftovers() { return ReadDirNames(tmp_).value_or({}); }

  // Serves `data` for every download, with the given X-Bundle-Sha256 (none
  // when nullopt).
  void Serve(const std::string& data, std::optional<std::string> sha) {
    // Both values are captured by copy, since the handler runs after Serve has returned.
    brain_.OnRequest([data, sha](const Seen&, httplib::Response& res) {
      if (sha) res.set_header("X-Bundle-Sha256", *sha);
      res.set_content(data, "application/zip");
    });
  }

  // Declared before client_, so it is built first and destroyed after the client.
  FakeBrain brain_;
  std::shared_ptr<Client> client_;
  std::string tmp_, old_tmp_;
  bool had_tmp_ = false;
  Context ctx_ = Context::Background();
};

TEST_F(CatalogueTest, ListRegistry) {
  brain_.OnRequest([](const Seen& s, httplib::Response& res) {
    EXPECT_EQ(s.target, "/v1/plugins");
    // The second entry spells its keys "ID" and "Name" and must be read like the first.
    res.set_content(R"({"plugins":[{"id":"kavo-echo","name":"Echo","version":"1.0.0","official":true},
                                   {"ID":"kavo-tts","Name":"TTS","version":"0.2.0","author":"Kavo"}],"count":2})",
                    "application/json");
  });
  auto got = client_->ListRegistry(ctx_);
  ASSERT_TRUE(got.ok()) << got.err().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "kavo-echo");
  EXPECT_TRUE((*got)[0].Official);
  EXPECT_EQ((*got)[1].ID, "kavo-tts");
  EXPECT_EQ((*got)[1].Author, "Kavo");
  EXPECT_EQ(brain_.Requests().back().rejected, "");
  EXPECT_EQ(brain_.Requests().back().method, "GET");

  // An empty body becomes JSON null, which counts as an empty catalogue, as does a missing or null
  // "plugins". A wrong type at any level refuses the whole answer: the entry with id 7 fails the
  // list instead of being skipped, and a text "count" fails it although the list itself is fine.
  struct Case {
    const char* body;
    bool ok;
    size_t n;
  } cases[] = {
      {"", true, 0},
      {"{}", true, 0},
      {"{\"plugins\":null}", true, 0},
      {"{\"plugins\":{}}", false, 0},
      {"[]", false, 0},
      {"{\"plugins\":[{\"id\":7}]}", false, 0},
      {"{\"plugins\":[],\"count\":\"x\"}", false, 0},
  };
  for (const auto& c : cases) {
    // The handler may hold c by reference because the request is answered before this iteration
    // ends.
    brain_.OnRequest([&](const Seen&, httplib::Response& res) { res.set_content(c.body, "application/json"); });
    auto r = client_->ListRegistry(ctx_);
    EXPECT_EQ(r.ok(), c.ok) << c.body;
    if (r.ok()) {
      EXPECT_EQ(r->size(), c.n);
      continue;
    }
    auto e = r.err().As<contract::Error>();
    ASSERT_TRUE(e) << c.body;
    EXPECT_EQ(e->Code, contract::kCodeBrainFailed);
    EXPECT_EQ(e->Data->Reason, "bad_response");
    EXPECT_FALSE(e->Data->Retryable);
    EXPECT_EQ(e->Data->UserMessage, "Danh sách plugin từ máy chủ không hợp lệ.");
  }
}

TEST_F(CatalogueTest, DownloadChecksTheDigestWhenGiven) {
  const std::string data = std::string("PK\x03\x04", 4) + std::string(300000, 'z');
  const std::string sha = Sha256Hex(data);
  // "absent" and "empty" both skip the comparison, since an empty digest counts as none given.
  // "upper-case" passes because the digests are compared without regard to case.
  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool ok;
  } cases[] = {
      {"exact", sha, true},
      {"upper-case", Upper(sha), true},
      {"absent", std::nullopt, true},
      {"empty", std::string(), true},
      {"wrong", std::string(64, '0'), false},
  };
  for (const auto& c : cases) {
    Serve(data, c.header);
    // The blanks around the identifier are trimmed before the path is built, as the target below
    // shows.
    auto got = client_->DownloadBundle(ctx_, "  kavo-echo ");
    Seen s = brain_.Requests().back();
    EXPECT_EQ(s.rejected, "") << c.name;
    EXPECT_EQ(s.target, "/v1/plugins/kavo-echo/download");
    EXPECT_EQ(s.Header("Accept"), "application/octet-stream");
    EXPECT_FALSE(s.Has("Content-Type"));
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.err().Text();
      EXPECT_EQ(DirName(*got), tmp_);
      EXPECT_TRUE(HasPrefix(BaseName(*got), "kavo-registry-")) << *got;
      EXPECT_TRUE(HasSuffix(*got, ".zip")) << *got;
      EXPECT_EQ(ReadFile(*got).value_or(""), data) << c.name;
      // An Err is true when it holds an error, so this expects the removal to succeed. The package
      // belongs to the caller by now; left in place, it would spoil the final Leftovers check.
      EXPECT_FALSE(RemoveAll(*got)) << c.name;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    auto e = got.err().As<contract::Error>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Data->Reason, "checksum_mismatch");
    EXPECT_EQ(e->Message, "brain_failed: checksum_mismatch (want=" + *c.header + " got=" + sha + ")");
    EXPECT_EQ(e->Data->UserMessage, "Tệp plugin tải về không khớp chữ ký an toàn (SHA256).");
    EXPECT_FALSE(e->Data->Retryable);
  }
  EXPECT_TRUE(Leftovers().empty());
}

// The file is created when the response head arrives, not with the first chunk, so a body without
// bytes still yields a file and the digest of empty input.
TEST_F(CatalogueTest, EmptyPackageIsAFileToo) {
  Serve("", Sha256Hex(""));
  auto got = client_->DownloadBundle(ctx_, "kavo-echo");
  ASSERT_TRUE(got.ok()) << got.err().Text();
  // The fallback "x" tells a file that cannot be read from an empty one.
  EXPECT_EQ(ReadFile(*got).value_or("x"), "");
}

TEST_F(CatalogueTest, FailuresLeaveNoFile) {
  // Refused download.
  brain_.OnRequest([](const Seen&, httplib::Response& res) {
    res.status = 404;
    res.set_content("{\"error\":{\"code\":\"not_found\"}}", "application/json");
  });
  // No file is created for a status outside 2xx, and the "not_found" code in the body is not read:
  // the error is built from the status alone.
  auto got = client_->DownloadBundle(ctx_, "kavo-gone");
  ASSERT_FALSE(got.ok());
  auto e = got.err().As<contract::Error>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "brain_failed: download_failed");
  EXPECT_EQ(e->Data->UserMessage, "Máy chủ từ chối tải plugin (HTTP 404).");
  EXPECT_FALSE(e->Data->Retryable);
  EXPECT_EQ(e->Data->Stage, "brain");

  // The connection breaks halfway through the package.
  brain_.OnRequest([](const Seen&, httplib::Response& res) {
    // One million bytes are announced but only 200000 sent, so the client has a 2xx head and a
    // partly written file when the transfer fails.
    res.set_content_provider(1000000, "application/zip",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               std::string part(200000, 'p');
                               sink.write(part.data(), part.size());
                               return false;  // drop the connection
                             });
  });
  got = client_->DownloadBundle(ctx_, "kavo-echo");
  ASSERT_FALSE(got.ok());
  e = got.err().As<contract::Error>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Data->Reason, "read_failed");
  EXPECT_TRUE(e->Data->Retryable);
  EXPECT_EQ(e->Data->UserMessage, "Lỗi đọc dữ liệu plugin tải về.");

  // Missing identifier: nothing is sent.
  size_t before = brain_.Count();
  // The blank identifier trims to "" and is refused before a path is built.
  for (const char* id : {"", "  \t"}) {
    got = client_->DownloadBundle(ctx_, id);
    ASSERT_FALSE(got.ok());
    e = got.err().As<contract::Error>();
    EXPECT_EQ(e->Message, "brain_failed: bad_id");
    EXPECT_EQ(e->Data->UserMessage, "Thiếu mã plugin cần tải.");
  }
  EXPECT_EQ(brain_.Count(), before);
  EXPECT_TRUE(Leftovers().empty());

  // The temporary folder cannot take the file: the file system's error.
  Serve("data", std::nullopt);
  // The temporary folder is looked up for each download, so the change reaches a client that
  // already exists.
  setenv("TMPDIR", JoinPath(tmp_, "missing").c_str(), 1);
  got = client_->DownloadBundle(ctx_, "kavo-echo");
  ASSERT_FALSE(got.ok());
  // A file error is returned as it is, without the brain_failed wrapping, so callers can test its
  // kind. SendBinary looks at the transport's error first, so a transfer stopped by the sink must
  // not be reported as one.
  EXPECT_FALSE(got.err().As<contract::Error>());
  EXPECT_TRUE(got.err().Is(ErrKind::kNotExist)) << got.err().Text();
}

TEST_F(CatalogueTest, CancelledDownloadLeavesNoFile) {
  Signal release;
  brain_.OnRequest([release](const Seen&, httplib::Response& res) {
    res.set_content_provider(2000000, "application/zip", [release](size_t offset, size_t, httplib::DataSink& sink) {
      std::string part(100000, 'q');
      // The first 100000 bytes let the client start writing; later parts wait for the signal, so
      // the package is still incomplete when the cancel comes.
      if (offset >= 100000) release.WaitFor(20s);  // stall after the first part
      sink.write(part.data(), part.size());
      return true;
    });
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A structured binding such as cancel cannot be captured by reference before C++20, hence the
  // copy under the same name.
  std::thread t([&, cancel = cancel] {
    // Wait until the file exists, then give up.
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline && Leftovers().empty();) {
      std::this_thread::sleep_for(5ms);
    }
    cancel();
  });
  auto got = client_->DownloadBundle(ctx, "kavo-echo");
  t.join();
  // Fired only after the client has returned, so that the cancel and not the end of the data stops
  // the download. It then frees the stalled handler without its 20 s wait.
  release.Fire();
  ASSERT_FALSE(got.ok());
  auto e = got.err().As<contract::Error>();
  ASSERT_TRUE(e);
  // Unlike Do, which returns a cancel as it is, a download wraps it; which reason it gets depends
  // on whether the body had begun to fail.
  EXPECT_TRUE(e->Data->Reason == "read_failed" || e->Data->Reason == "network") << e->Message;
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(CatalogueTest, UnauthorizedDownloadIsRepeatedWithAFreshToken) {
  struct Tokens : TokenSource {
    Result<SessionToken> Token(const Context&, bool fresh) override {
      // The zero expiry means the token does not run out, so only the 401 can cause the second
      // call.
      return SessionToken{fresh ? "fresh" : "stale", {}};
    }
  };
  Config cfg;
  cfg.BaseURL = brain_.URL();
  cfg.ClientID = kClient;
  cfg.AppSecret = kSecret;
  cfg.Tokens = std::make_shared<Tokens>();
  auto c = Client::New(cfg);
  brain_.OnRequest([](const Seen& s, httplib::Response& res) {
    if (s.Header("Authorization") != "Bearer fresh") {
      res.status = 401;
      res.set_content("nope", "text/plain");
      return;
    }
    res.set_header("X-Bundle-Sha256", Sha256Hex("zip"));
    res.set_content("zip", "application/zip");
  });
  auto got = c->DownloadBundle(ctx_, "kavo-echo");
  ASSERT_TRUE(got.ok()) << got.err().Text();
  EXPECT_EQ(ReadFile(*got).value_or(""), "zip");
  // One refused request and one repeat.
  EXPECT_EQ(brain_.Count(), 2u);
  // The 401 answer created no file, so the returned package is the only name in the folder.
  std::vector<std::string> left = Leftovers();
  EXPECT_EQ(left, std::vector<std::string>{BaseName(*got)});
}

TEST_F(CatalogueTest, IdentifierStaysOneSegment) {
  Serve("zip", std::nullopt);
  auto got = client_->DownloadBundle(ctx_, "a/b");
  ASSERT_TRUE(got.ok()) << got.err().Text();
  Seen s = brain_.Requests().back();
  // The slash travels as %2F. The signature is computed over this escaped path, and the service
  // accepts it in that form.
  EXPECT_EQ(s.target, "/v1/plugins/a%2Fb/download");
  EXPECT_EQ(s.rejected, "");
  // A ".." identifier never reaches the service's other routes.
  size_t before = brain_.Count();
  // Dots are not escaped, so the path becomes "/v1/plugins/..%2Fadmin/download". It is the path
  // check that refuses it, before a token is asked for.
  got = client_->DownloadBundle(ctx_, "../admin");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().As<contract::Error>()->Data->Reason, "bad_path");
  EXPECT_EQ(brain_.Count(), before);
}

}  // namespace
}  // namespace kavo::brain
