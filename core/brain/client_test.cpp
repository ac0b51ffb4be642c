/*
 * Drives the real client over HTTP against a fake local service and checks both ends: the result
 * or error that `Do` returns, and the requests the service recorded. The fixture holds one fake
 * service per test; a test sets its clock, Date form, mount or handler, builds a client and sends.
 * The handler, skew and request log belong to the service and outlive each client, so request
 * counts add up through a test. Token sources and a transport that edits signed requests are
 * plugged in through `Config` to reach the refusal and repeat paths.
 */
#include "core/brain/client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "core/base/sync.h"
#include "core/brain/fake_brain_test_util.h"
#include "core/contract/errors.h"

namespace kavo::brain {
namespace {

using namespace std::chrono_literals;
using testing::DateForm;
using testing::FakeBrain;
using testing::Seen;

// The fixture gives this pair to the service and `NewClient` gives it to the client. Signatures
// match only while both sides hold the same values.
constexpr const char* kSecret = "s3cret-for-tests";
constexpr const char* kClient = "kavo-test/1.0";

// Hands out "t1", "t2", ... : a fresh one on each call.
class CountingTokens : public TokenSource {
 public:
  // Each call is recorded before the failure check, so the list also counts refused calls. The
  // token number is the list's size after the push: the first call gives "t1", the second "t2".
  // The empty expiry means no known expiry, so a client has no reason of its own to drop the
  // token.
  Result<SessionToken> Token(const Context&, bool fresh) override {
    MutexLock lock(&mu);
    calls.push_back(fresh);
    if (fail) return Err::New("login: no session");
    return SessionToken{"t" + std::to_string(calls.size()), {}};
  }
  // Returns a copy taken under the lock, so a test can compare it while other threads still ask
  // for tokens.
  std::vector<bool> Calls() {
    MutexLock lock(&mu);
    return calls;
  }
  Mutex mu;
  std::vector<bool> calls GUARDED_BY(mu);
  // Set by a test only while no request is running.
  bool fail = false;
};

// Changes each request on its way out, after the client signed it.
class TamperingTransport : public HTTPTransport {
 public:
  TamperingTransport(std::shared_ptr<HTTPTransport> inner, std::function<void(HTTPRequest&)> edit)
      : inner_(std::move(inner)), edit_(std::move(edit)) {}
  // The request arrives const and already signed, so the edit is made on a copy; headers the edit
  // leaves alone, the signature among them, still describe the original request.
  HTTPOutcome Do(const Context& ctx, const HTTPRequest& req, const HTTPSink& sink) override {
    HTTPRequest copy = req;
    edit_(copy);
    return inner_->Do(ctx, copy, sink);
  }

 private:
  std::shared_ptr<HTTPTransport> inner_;
  std::function<void(HTTPRequest&)> edit_;
};

// Replaces the value of a header that is already there, matching the name exactly, case included.
// An absent name leaves the request as it was.
void SetHeader(HTTPRequest& r, const std::string& name, const std::string& value) {
  for (auto& [k, v] : r.headers) {
    if (k == name) v = value;
  }
}

// Checks what every brain failure has in common, the code and the stage, and returns the record
// for the test's own checks. It uses EXPECT because the ASSERT macros can't be used in a function
// that returns a value; an error of another type therefore yields a blank record after the failure
// is noted.
std::shared_ptr<contract::Error> BrainErr(const Err& e) {
  auto rec = e.As<contract::Error>();
  EXPECT_TRUE(rec) << e.Text();
  if (!rec) return std::make_shared<contract::Error>();
  EXPECT_EQ(rec->Code, contract::kCodeBrainFailed);
  EXPECT_TRUE(rec->Data.has_value());
  if (rec->Data) {
    EXPECT_EQ(rec->Data->Stage, "brain");
  }
  return rec;
}

// GoogleTest builds a new fixture for every test, so each starts with an empty request log and an
// untouched service clock.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : brain_(kSecret, kClient) {}

  // The slash, the blanks and the newline around the settings are deliberate: requests are
  // accepted only if the client strips them, since the service knows the bare values. A null `hc`
  // selects the client's own libcurl transport, and null `tokens` sends no bearer credential.
  std::shared_ptr<Client> NewClient(std::shared_ptr<TokenSource> tokens = nullptr,
                                    std::shared_ptr<HTTPTransport> hc = nullptr) {
    Config cfg;
    cfg.BaseURL = brain_.URL() + "/";
    cfg.ClientID = std::string("  ") + kClient + " ";
    cfg.AppSecret = std::string(kSecret) + "\n";
    cfg.HTTPClient = std::move(hc);
    cfg.Tokens = std::move(tokens);
    return Client::New(cfg);
  }

  FakeBrain brain_;
  Context ctx_ = Context::Background();
};

TEST_F(ClientTest, EverySignedRequestIsAccepted) {
  auto c = NewClient();
  // An absent body is echoed as the JSON literal null, so the comparison with the case's null
  // `body` holds without a special branch.
  brain_.OnRequest([](const Seen& s, httplib::Response& res) {
    res.set_content("{\"echo\":" + (s.body.empty() ? std::string("null") : s.body) + "}", "application/json");
  });
  // `method` is what the caller passes and `sent` what must reach the service: " post " is trimmed
  // and upper-cased to "POST", and an empty method becomes "GET".
  struct Case {
    std::string method, sent;
    Json body;
  } cases[] = {
      {"POST", "POST", Json{{"prompt", "mèo con"}, {"n", 2}}},
      {" post ", "POST", Json{{"a", 1}}},
      {"", "GET", nullptr},
      {"get", "GET", nullptr},
      {"DELETE", "DELETE", nullptr},
      {"PUT", "PUT", Json::array({1, 2})},
  };
  for (const auto& c0 : cases) {
    auto got = c->Do(ctx_, c0.method, "/v1/brain/prompt", c0.body);
    ASSERT_TRUE(got.ok()) << c0.method << ": " << got.err().Text();
    EXPECT_EQ((*got)["echo"], c0.body);
    Seen s = brain_.Requests().back();
    EXPECT_EQ(s.rejected, "") << c0.method;
    EXPECT_EQ(s.method, c0.sent);
    EXPECT_EQ(s.target, "/v1/brain/prompt");
    EXPECT_EQ(s.Header("Accept"), "application/json");
    EXPECT_EQ(s.Header("X-Kavo-Client"), kClient);
    EXPECT_FALSE(s.Has("Authorization"));
    if (c0.body.is_null()) {
      EXPECT_FALSE(s.Has("Content-Type")) << c0.method;
      EXPECT_EQ(s.body, "");
    } else {
      EXPECT_EQ(s.Header("Content-Type"), "application/json");
      // The signature covers the exact bytes, so the body is compared with the serialised text and
      // not as parsed JSON.
      EXPECT_EQ(s.body, Dump(c0.body));
    }
  }
  // Every request had its own nonce (the service rejects replays).
  EXPECT_EQ(brain_.Count(), std::size(cases));
}

TEST_F(ClientTest, TamperedRequestsAreRejected) {
  // Each edit changes one signed part and leaves the signature alone, so a case passes only if
  // that part is really covered by it.
  struct Case {
    const char* name;
    std::function<void(HTTPRequest&)> edit;
  } cases[] = {
      {"body", [](HTTPRequest& r) { r.body = "{\"a\":2}"; }},
      {"method", [](HTTPRequest& r) { r.method = "PUT"; }},
      {"path", [](HTTPRequest& r) { r.url += "x"; }},
      {"timestamp", [](HTTPRequest& r) {
         // One millisecond is far too little to count as clock drift, so the refusal has to come
         // from the signature.
         for (auto& [k, v] : r.headers)
           if (k == "X-Kavo-Timestamp") v = std::to_string(std::stoll(v) + 1);
       }},
      {"nonce", [](HTTPRequest& r) { SetHeader(r, "X-Kavo-Nonce", std::string(24, 'a')); }},
  };
  for (const auto& c0 : cases) {
    auto c = NewClient(nullptr, std::make_shared<TamperingTransport>(NewCurlTransport(10s), c0.edit));
    auto got = c->Do(ctx_, "POST", "/v1/brain/prompt", Json{{"a", 1}});
    ASSERT_FALSE(got.ok()) << c0.name;
    auto e = BrainErr(got.err());
    EXPECT_EQ(e->Data->Reason, "invalid_client_signature") << c0.name;
    EXPECT_EQ(e->Data->UserMessage, "Chữ ký ứng dụng không hợp lệ. Hãy cập nhật Kavo Media lên bản mới nhất.");
    EXPECT_FALSE(e->Data->Retryable);
    // The reason is checked on the service's side too, which shows that the request did arrive and
    // was refused there, not stopped by the client.
    EXPECT_EQ(brain_.Requests().back().rejected, "invalid_client_signature") << c0.name;
  }

  // A client holding another secret is refused as well.
  Config cfg;
  cfg.BaseURL = brain_.URL();
  cfg.ClientID = kClient;
  cfg.AppSecret = "not-the-secret";
  auto got = Client::New(cfg)->Do(ctx_, "GET", "/v1/x", nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(BrainErr(got.err())->Data->Reason, "invalid_client_signature");
}

TEST_F(ClientTest, RefusedBeforeAnythingIsSent) {
  auto c = NewClient();
  // Covers a wrong version prefix, a missing leading slash, the admin area named directly and
  // reached through "..", a query string and a blank. The user message must quote the path as the
  // caller gave it.
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {"/v2/x", "bad_path"},
      {"v1/x", "bad_path"},
      {"/v1/admin", "bad_path"},
      {"/v1/admin/users", "bad_path"},
      {"/v1/a/../admin", "bad_path"},
      {"/v1/a?b=1", "bad_path"},
      {"/v1/a b", "bad_path"},
  };
  for (const auto& c0 : cases) {
    auto got = c->Do(ctx_, "GET", c0.path, nullptr);
    ASSERT_FALSE(got.ok()) << c0.path;
    auto e = BrainErr(got.err());
    EXPECT_EQ(e->Data->Reason, c0.reason);
    EXPECT_EQ(e->Data->UserMessage, "Đường dẫn Brain không hợp lệ: " + c0.path);
    EXPECT_FALSE(e->Data->Retryable);
  }
  // NaN has no JSON form, so the body can't be serialised and the request ends before signing.
  auto got = c->Do(ctx_, "POST", "/v1/x", Json{{"v", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(BrainErr(got.err())->Data->Reason, "bad_body");
  EXPECT_EQ(BrainErr(got.err())->Data->UserMessage, "Dữ liệu gửi Cloud Brain không hợp lệ.");

  // The blank sits inside the name, where trimming can't remove it.
  got = c->Do(ctx_, "GE T", "/v1/x", nullptr);  // not a method name
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(BrainErr(got.err())->Data->Reason, "bad_request");
  EXPECT_EQ(BrainErr(got.err())->Data->UserMessage, "Không tạo được yêu cầu tới Cloud Brain.");

  // A token that would smuggle in another header line.
  struct Forged : TokenSource {
    Result<SessionToken> Token(const Context&, bool) override { return SessionToken{"t\r\nX-Evil: 1", {}}; }
  };
  got = NewClient(std::make_shared<Forged>())->Do(ctx_, "GET", "/v1/x", nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(BrainErr(got.err())->Data->Reason, "bad_request");

  for (const char* url : {"", "http://example.com", "ftp://127.0.0.1", "https://x.test/?q"}) {
    Config cfg;
    cfg.BaseURL = url;
    cfg.AppSecret = kSecret;
    // Construction succeeds even with an unusable URL; the stored error comes back from each
    // operation, here from `Do` and from `DownloadBundle`.
    auto bad = Client::New(cfg);
    auto r = bad->Do(ctx_, "GET", "/v1/x", nullptr);
    ASSERT_FALSE(r.ok()) << url;
    auto e = BrainErr(r.err());
    EXPECT_EQ(e->Data->Reason, "bad_url") << url;
    EXPECT_EQ(e->Data->UserMessage, "Địa chỉ Cloud Brain không hợp lệ (phải dùng https://).");
    if (std::string(url).empty()) {
      EXPECT_EQ(e->Message, "brain_failed: bad_url (brain: empty BaseURL)");
    }
    EXPECT_FALSE(bad->DownloadBundle(ctx_, "kavo-echo").ok());
  }
  // Has to come before the last request of this test, which does reach the service and would raise
  // the count to one.
  EXPECT_EQ(brain_.Count(), 0u);
  // "/v1/administer" is not the admin area.
  EXPECT_TRUE(c->Do(ctx_, "GET", "/v1/administer", nullptr).ok());
}

TEST_F(ClientTest, DefaultClientIDAndSecretNeverLeaveInClear) {
  Config cfg;
  cfg.BaseURL = brain_.URL();
  cfg.AppSecret = kSecret;
  auto c = Client::New(cfg);
  EXPECT_EQ(c->ClientID(), "kavo-media-studio/core");
  // The refused request is still recorded, so its headers can be inspected below.
  ASSERT_FALSE(c->Do(ctx_, "GET", "/v1/x", nullptr).ok());  // the service knows another client id
  Seen s = brain_.Requests().back();
  EXPECT_EQ(s.Header("X-Kavo-Client"), "kavo-media-studio/core");
  // Searches inside every header value, so the secret would also be found as part of a longer
  // string.
  for (const auto& [k, v] : s.headers) EXPECT_EQ(v.find(kSecret), std::string::npos) << k;
}

TEST_F(ClientTest, AnswersBecomeResultsOrErrors) {
  auto c = NewClient();
  // An answer nested far too deep to copy safely is not readable JSON.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // An empty `reason` marks a success, for which only `want` counts. For failures the message is
  // built from the reason, the status and the service's own text: 429 with a code but no text
  // gives "rate_limited (HTTP 429: )". Without a readable code the reason falls back to the
  // status, as in "http_404".
  struct Case {
    int status;
    std::string body;
    // success:
    Json want;
    // failure (reason empty: success expected):
    std::string reason, message, user;
    // True for 429, for 5xx and for a 200 answer that can't be read, since another try may
    // succeed; false for the other 4xx cases here. The user text follows a known code first, even
    // under a 500; the unknown code "busy" under 503 gets the general outage text, while
    // "prompt_too_long" under 400 shows the service's own message.
    bool retryable;
  } cases[] = {
      {200, "", nullptr, "", "", "", false},
      {200, "  \n", nullptr, "", "", "", false},
      {204, "", nullptr, "", "", "", false},
      {201, " {\"a\":[1,2]} ", Json{{"a", {1, 2}}}, "", "", "", false},
      {200, "OK", nullptr, "bad_response", "brain_failed: bad_response (non-JSON response)",
       "Cloud Brain trả về dữ liệu không đọc được.", true},
      {200, deep, nullptr, "bad_response", "brain_failed: bad_response (non-JSON response)",
       "Cloud Brain trả về dữ liệu không đọc được.", true},
      {502, "", nullptr, "http_502", "brain_failed: http_502 (HTTP 502: )",
       "Cloud Brain đang gặp sự cố (HTTP 502), thử lại sau.", true},
      {400, "{\"error\":{\"code\":\"prompt_too_long\",\"message\":\"Prompt quá dài\"}}", nullptr, "prompt_too_long",
       "brain_failed: prompt_too_long (HTTP 400: Prompt quá dài)", "Prompt quá dài", false},
      {404, "not json", nullptr, "http_404", "brain_failed: http_404 (HTTP 404: )", "Cloud Brain lỗi HTTP 404.",
       false},
      {429, "{\"error\":{\"code\":\"rate_limited\"}}", nullptr, "rate_limited",
       "brain_failed: rate_limited (HTTP 429: )", "Gửi yêu cầu quá nhanh, chờ vài giây rồi thử lại.", true},
      {500, "{\"error\":{\"code\":\"replay_detected\",\"message\":\"dup\"}}", nullptr, "replay_detected",
       "brain_failed: replay_detected (HTTP 500: dup)", "Yêu cầu bị trùng lặp, vui lòng thử lại.", true},
      {403, "{\"Error\":{\"Code\":\"client_forbidden\"}}", nullptr, "client_forbidden",
       "brain_failed: client_forbidden (HTTP 403: )",
       "Cloud Brain từ chối ứng dụng này (mã client chưa được cho phép).", false},
      {403, "{\"error\":{\"code\":\"integrity_failed\"}}", nullptr, "integrity_failed",
       "brain_failed: integrity_failed (HTTP 403: )",
       "Phiên bản ứng dụng không được Cloud Brain chấp nhận. Hãy cập nhật Kavo Media.", false},
      {403, "{\"error\":{\"code\":\"missing_nonce\"}}", nullptr, "missing_nonce",
       "brain_failed: missing_nonce (HTTP 403: )",
       "Chữ ký ứng dụng không hợp lệ. Hãy cập nhật Kavo Media lên bản mới nhất.", false},
      {503, "{\"error\":{\"code\":\"busy\",\"message\":\"later\"}}", nullptr, "busy",
       "brain_failed: busy (HTTP 503: later)", "Cloud Brain đang gặp sự cố (HTTP 503), thử lại sau.", true},
  };
  for (const auto& c0 : cases) {
    // Replaced in each round, because the handler refers to that round's case. `Do` returns only
    // after the answer, so the reference is still valid when the handler reads it.
    brain_.OnRequest([&](const Seen&, httplib::Response& res) {
      res.status = c0.status;
      if (!c0.body.empty()) res.set_content(c0.body, "application/json");
    });
    auto got = c->Do(ctx_, "POST", "/v1/step", Json{{"x", 1}});
    if (c0.reason.empty()) {
      ASSERT_TRUE(got.ok()) << c0.status << " " << c0.body << ": " << got.err().Text();
      EXPECT_EQ(*got, c0.want);
      continue;
    }
    ASSERT_FALSE(got.ok()) << c0.status << " " << c0.body;
    auto e = BrainErr(got.err());
    EXPECT_EQ(e->Data->Reason, c0.reason);
    EXPECT_EQ(e->Message, c0.message);
    EXPECT_EQ(e->Data->UserMessage, c0.user);
    EXPECT_EQ(e->Data->Retryable, c0.retryable) << c0.reason;
  }
}

TEST_F(ClientTest, JSONAnswersAreCutAtSixteenMiB) {
  auto c = NewClient();
  // Exactly 16 MiB of valid JSON, then bytes that would spoil it: only the
  // cut keeps the answer readable.
  std::string doc = "\"" + std::string((16u << 20) - 2, 'a') + "\"";
  brain_.OnRequest([&](const Seen&, httplib::Response& res) { res.set_content(doc + "garbage", "application/json"); });
  auto got = c->Do(ctx_, "GET", "/v1/big", nullptr);
  ASSERT_TRUE(got.ok()) << got.err().Text();
  // The limit is 16,777,216 bytes; two of them are the quotes, which leaves 16,777,214 letters. An
  // oversized answer is therefore cut and parsed, not refused for its size.
  EXPECT_EQ(got->get<std::string>().size(), (16u << 20) - 2);
}

TEST_F(ClientTest, ClockOffsetFollowsTheServerDate) {
  // Skews of 3 and -4 seconds lie inside the 5 second dead band and leave the offset at zero.
  // Larger ones are taken over with their sign, from each of the three HTTP date forms. Without a
  // Date header there is nothing to correct from, so 90 seconds of skew also gives zero.
  struct Case {
    int skew_s;
    DateForm form;
    int want_offset_s;  // approximately: the Date header has whole seconds
  } cases[] = {
      {3, DateForm::kIMF, 0},        {-4, DateForm::kIMF, 0},      {90, DateForm::kIMF, 90},
      {90, DateForm::kRFC850, 90},   {90, DateForm::kAsctime, 90}, {-120, DateForm::kIMF, -120},
      {90, DateForm::kNone, 0},
  };
  for (const auto& c0 : cases) {
    brain_.SetSkew(std::chrono::seconds(c0.skew_s));
    brain_.SetDateForm(c0.form);
    // The first request carries the uncorrected clock and would be refused at 90 seconds of skew.
    // With the check off, it only serves to bring back a Date.
    brain_.CheckDrift(false);
    auto c = NewClient();
    ASSERT_TRUE(c->Do(ctx_, "GET", "/v1/x", nullptr).ok());
    double offset_s = c->ClockOffset().count() / 1000.0;
    // Whole-second dates can be off by almost a second, and the time in transit adds a little,
    // hence the margin of 1.5 seconds.
    EXPECT_NEAR(offset_s, c0.want_offset_s, 1.5) << c0.skew_s;
    // Later requests are stamped with the corrected clock.
    brain_.CheckDrift(true);
    // Without a Date the offset stays at zero, so a second request would still be 90 seconds off
    // and fail the check just turned on.
    if (c0.form != DateForm::kNone) {
      ASSERT_TRUE(c->Do(ctx_, "GET", "/v1/x", nullptr).ok()) << c0.skew_s;
      Seen s = brain_.Requests().back();
      int64_t server_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(brain_.ServerNow().time_since_epoch()).count();
      // A skew inside the dead band stays uncorrected, up to 4 seconds here, so those cases need
      // the wider margin; corrected clocks must agree within 2 seconds.
      EXPECT_NEAR(static_cast<double>(std::stoll(s.Header("X-Kavo-Timestamp")) - server_ms) / 1000.0, 0.0,
                  std::abs(c0.skew_s) < 5 ? 6.0 : 2.0);
    }
  }
}

TEST_F(ClientTest, DriftIsRepeatedOnceWithAFreshSignature) {
  brain_.SetSkew(90s);  // the first request, stamped with the local clock, is refused
  auto c = NewClient();
  auto got = c->Do(ctx_, "POST", "/v1/x", Json{{"a", 1}});
  ASSERT_TRUE(got.ok()) << got.err().Text();
  auto seen = brain_.Requests();
  // The refusal's Date moves the offset from zero to about 90 seconds, and the client then sends
  // again by itself; the caller sees only the success.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].rejected, "timestamp_drift");
  EXPECT_EQ(seen[1].rejected, "");
  // A repeat must be signed anew: the old timestamp would drift again and the old nonce would
  // count as a replay. The signature changes because it covers both.
  EXPECT_NE(seen[0].Header("X-Kavo-Nonce"), seen[1].Header("X-Kavo-Nonce"));
  EXPECT_NE(seen[0].Header("X-Kavo-Timestamp"), seen[1].Header("X-Kavo-Timestamp"));
  EXPECT_NE(seen[0].Header("X-Kavo-Signature"), seen[1].Header("X-Kavo-Signature"));
}

TEST_F(ClientTest, DriftWithoutAClockChangeIsFinal) {
  // The service refuses for drift but its Date agrees with ours: repeating
  // would not help.
  brain_.OnRequest([](const Seen&, httplib::Response& res) {
    res.status = 403;
    res.set_content("{\"error\":{\"code\":\"timestamp_drift\",\"message\":\"skew\"}}", "application/json");
  });
  auto c = NewClient();
  auto got = c->Do(ctx_, "GET", "/v1/x", nullptr);
  ASSERT_FALSE(got.ok());
  auto e = BrainErr(got.err());
  EXPECT_EQ(e->Data->Reason, "timestamp_drift");
  EXPECT_EQ(e->Data->UserMessage,
            "Đồng hồ máy tính lệch quá 60 giây so với máy chủ. Chỉnh giờ máy (bật đồng bộ thời gian tự động) rồi thử lại.");
  // A drift refusal is repeated only when it brought a clock correction, so a single request is
  // expected here.
  EXPECT_EQ(brain_.Count(), 1u);
}

TEST_F(ClientTest, DriftIsRepeatedOnlyOnce) {
  // Every answer is a drift refusal and moves the service's clock again.
  std::atomic<int> n{0};
  // Turns off the service's own check, so that the refusals come from the handler alone.
  brain_.CheckDrift(false);
  brain_.OnRequest([&](const Seen&, httplib::Response& res) {
    // The clock starts at 100 seconds and is set to 200 on the first request and 300 on the
    // second, so the second refusal would also justify a correction. The counter is atomic because
    // handlers run on the server's threads.
    brain_.SetSkew(std::chrono::seconds(100 * (n.fetch_add(1) + 2)));
    res.status = 403;
    res.set_content("{\"error\":{\"code\":\"timestamp_drift\"}}", "application/json");
  });
  brain_.SetSkew(100s);
  auto c = NewClient();
  auto got = c->Do(ctx_, "GET", "/v1/x", nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(BrainErr(got.err())->Data->Reason, "timestamp_drift");
  // Two requests, not more: the limit on repeats holds even though the clock moved again, which
  // keeps an unstable server clock from causing an endless loop.
  EXPECT_EQ(brain_.Count(), 2u);
}

TEST_F(ClientTest, UnauthorizedIsRepeatedOnceWithAFreshToken) {
  auto tokens = std::make_shared<CountingTokens>();
  auto c = NewClient(tokens);
  // Only the second token is accepted, so success proves that the client fetched a new one after
  // the 401.
  brain_.OnRequest([](const Seen& s, httplib::Response& res) {
    if (s.Header("Authorization") != "Bearer t2") {
      res.status = 401;
      return;
    }
    res.set_content("{\"ok\":1}", "application/json");
  });
  auto got = c->Do(ctx_, "GET", "/v1/x", nullptr);
  ASSERT_TRUE(got.ok()) << got.err().Text();
  auto seen = brain_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer t1");
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer t2");
  // The first request asks for any usable token; only the repeat after the 401 asks for a fresh
  // one.
  EXPECT_EQ(tokens->Calls(), (std::vector<bool>{false, true}));

  // The fresh token is kept for later requests.
  ASSERT_TRUE(c->Do(ctx_, "GET", "/v1/x", nullptr).ok());
  EXPECT_EQ(brain_.Requests().back().Header("Authorization"), "Bearer t2");
  // Still two calls: the third request used the stored token without asking the source.
  EXPECT_EQ(tokens->Calls().size(), 2u);

  // A second 401 is final.
  brain_.OnRequest([](const Seen&, httplib::Response& res) { res.status = 401; });
  got = c->Do(ctx_, "GET", "/v1/x", nullptr);
  ASSERT_FALSE(got.ok());
  auto e = BrainErr(got.err());
  EXPECT_EQ(e->Data->Reason, "http_401");
  EXPECT_EQ(e->Data->UserMessage, "Cloud Brain lỗi HTTP 401.");
  // Two requests from the first call, one from the second and two from this one, which tries the
  // stored token and then one fresh token before giving up.
  EXPECT_EQ(brain_.Count(), 5u);

  // A token that cannot be had ends the request before it is sent.
  tokens->fail = true;
  // A new client is needed because the old one may still hold a token and would then not have to
  // ask.
  got = NewClient(tokens)->Do(ctx_, "GET", "/v1/x", nullptr);
  ASSERT_FALSE(got.ok());
  // The source's error reaches the caller unchanged, not wrapped as a brain failure, so `BrainErr`
  // isn't used here.
  EXPECT_EQ(got.err().Text(), "login: no session");
  EXPECT_EQ(brain_.Count(), 5u);
}

TEST_F(ClientTest, EndedContextAndNetworkFailures) {
  // The handler may still be waking up after the test body ends: it holds
  // its own handles of the signals.
  Signal arrived, release;
  // Holds the answer back until the test fires `release`, with 20 seconds as the upper limit so
  // that a failed test can't hang the server for good.
  brain_.OnRequest([arrived, release](const Seen&, httplib::Response& res) {
    arrived.Fire();
    release.WaitFor(20s);
    res.set_content("{}", "application/json");
  });
  auto c = NewClient();
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // `cancel` is copied into the lambda by name because a structured binding can't portably be
    // captured by reference.
    std::thread t([&, cancel = cancel] {
      // Waits until the handler runs, so the cancellation hits a request in flight and not one
      // that was never sent.
      arrived.WaitFor(20s);
      cancel();
    });
    auto got = c->Do(ctx, "GET", "/v1/slow", nullptr);
    // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that
    // is still joinable ends the program.
    t.join();
    ASSERT_FALSE(got.ok());
    // An ended context has its own codes, for cancelled and for timed out, instead of the brain
    // failure code, so the general conversion is used.
    auto e = contract::AsError(got.err());
    EXPECT_EQ(e->Code, contract::kCodeCancelled);
    EXPECT_EQ(e->Message, "cancelled");
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 150ms);
    auto got = c->Do(ctx, "GET", "/v1/slow", nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(contract::AsError(got.err())->Code, contract::kCodeTimeout);
    cancel();
  }
  // Lets the waiting handlers finish now; otherwise they would sleep out their 20 seconds and
  // delay the end of the test.
  release.Fire();

  // Nothing answers on this port, so the connection fails before any HTTP status exists; that is
  // reported as a retryable "network" failure.
  int port = testing::ClosedPort();
  Config cfg;
  cfg.BaseURL = "http://127.0.0.1:" + std::to_string(port);
  cfg.AppSecret = kSecret;
  auto got = Client::New(cfg)->Do(ctx_, "GET", "/v1/x", nullptr);
  ASSERT_FALSE(got.ok());
  auto e = BrainErr(got.err());
  EXPECT_EQ(e->Data->Reason, "network");
  EXPECT_TRUE(e->Data->Retryable);
  EXPECT_EQ(e->Data->UserMessage, "Không kết nối được Cloud Brain, kiểm tra mạng rồi thử lại.");
}

TEST_F(ClientTest, BaseURLPathIsNotSigned) {
  // The service now lives under a path prefix, as behind a proxy. Callers go on passing "/v1/x";
  // the client puts the prefix in front for the URL only and leaves it out of what it signs.
  brain_.SetMount("/api");
  Config cfg;
  cfg.BaseURL = brain_.URL() + "/api/";
  cfg.ClientID = kClient;
  cfg.AppSecret = kSecret;
  auto c = Client::New(cfg);
  // The trailing slash is dropped, so joining with a path that starts with a slash doesn't produce
  // "//".
  EXPECT_EQ(c->BaseURL(), brain_.URL() + "/api");
  auto got = c->Do(ctx_, "GET", "/v1/x", nullptr);
  ASSERT_TRUE(got.ok()) << got.err().Text();
  EXPECT_EQ(brain_.Requests().back().target, "/api/v1/x");
}

TEST_F(ClientTest, SharedByManyThreads) {
  // The skew is larger than the dead band, so the first answers do cause a correction.
  brain_.SetSkew(30s);  // the offset moves while requests are in flight
  auto tokens = std::make_shared<CountingTokens>();
  auto c = NewClient(tokens);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // Failures are counted in an atomic and checked after the joins, so a worker finishes its
        // five requests even when one goes wrong.
        if (!c->Do(ctx_, "POST", "/v1/x", Json{{"i", i}}).ok()) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& s : brain_.Requests()) {
    // A drift refusal is allowed because the client repeats it, and the zero failures above show
    // that each caller still succeeded. Any other reason, such as a reused nonce or a bad
    // signature, would point to state mixed up between threads.
    EXPECT_TRUE(s.rejected.empty() || s.rejected == "timestamp_drift") << s.rejected;
  }
}

}  // namespace
}  // namespace kavo::brain
