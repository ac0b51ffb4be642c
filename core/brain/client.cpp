/*
 * Sends signed JSON requests to the service and turns refused or broken exchanges into contract
 * errors with a text for the user. Do checks its input before anything is sent, then Exchange
 * repeats the call once with a fresh token after a 401, and Send below it repeats once after the
 * clock offset was corrected. Each attempt is signed anew, because the timestamp and nonce belong
 * to a single request. The token, its expiry and the clock offset are shared between calls under
 * mu_, which is not held while the network, the token source or the caller's clock runs.
 */
#include "core/brain/client.h"

#include <cmath>

#include "core/base/text.h"
#include "core/brain/client_internal.h"
#include "core/brain/sign.h"
#include "core/config/config.h"
#include "core/contract/errors.h"
#include "core/contract/manifest.h"

namespace kavo::brain {

namespace internal {

// Reason "http_404" with detail "HTTP 404: gone" gives the message "brain_failed: http_404 (HTTP
// 404: gone)"; without a detail the brackets are left out.
Err BrainError(std::string_view reason, std::string_view detail, std::string user_message, bool retryable) {
  std::string msg = "brain_failed: ";
  msg += reason;
  if (!detail.empty()) {
    msg += " (";
    msg += detail;
    msg += ")";
  }
  contract::ErrorData data;
  data.Retryable = retryable;
  // Here msg is only copied, because the return statement still needs it; it is moved there.
  data.UserMessage = user_message.empty() ? msg : std::move(user_message);
  data.Reason = std::string(reason);
  data.Stage = "brain";
  return contract::MakeError(contract::Error(contract::kCodeBrainFailed, std::move(msg), std::move(data)));
}

// Not retryable, as the same path would be refused again.
Err BadPathError(const std::string& path, const Err& why) {
  return BrainError("bad_path", why.Text(), "Đường dẫn Brain không hợp lệ: " + path, false);
}

Err BadURLError(const Err& why) {
  return BrainError("bad_url", why.Text(), "Địa chỉ Cloud Brain không hợp lệ (phải dùng https://).", false);
}

}  // namespace internal

using internal::BrainError;

namespace {

constexpr std::string_view kDefaultClientID = "kavo-media-studio/core";

// RFC 9110 token characters: what an HTTP method may consist of.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  // The unsigned type matters: isalnum is undefined for negative values, which bytes above 0x7f
  // would be as a signed char.
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// True for bytes below 0x20 and for DEL (0x7f). Bytes from 0x80 up pass, so UTF-8 text is not
// refused.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The encoder refuses what JSON cannot express (NaN, infinities) instead of
// silently writing null.
Err CheckEncodable(const Json& j) {
  if (j.is_number_float() && !std::isfinite(j.get<double>())) {
    return Errorf("json: unsupported value: %s", FormatFloatG(j.get<double>()).c_str());
  }
  if (j.is_structured()) {
    // Iterating an object yields its values, so the recursion finds a NaN at any depth, as in
    // {"a":[1,NaN]}, and stops at the first one.
    for (const auto& v : j) {
      if (Err e = CheckEncodable(v)) return e;
    }
  }
  return Err();
}

struct Envelope {
  std::string code;
  std::string message;
};

// The service's {"error": {"code", "message"}}; a body that does not decode
// leaves both empty.
Envelope DecodeEnvelope(const std::string& body) {
  Envelope env;
  auto parsed = ParseJson(body);
  if (!parsed.ok() || !(parsed->is_object() || parsed->is_null())) return env;
  const Json* err = FindMember(*parsed, "error");
  if (err == nullptr || err->is_null()) return env;
  if (!err->is_object()) return env;
  // Read into locals first: if "message" fails after "code" was read, neither reaches env, and the
  // caller never sees half an envelope.
  std::string code, message;
  if (ReadString(*err, "code", &code) || ReadString(*err, "message", &message)) return env;
  env.code = code;
  env.message = message;
  return env;
}

// The order decides. A known code wins over the status, so "rate_limited" with a 503 gives the
// rate text. A 5xx wins over the service's own message, which is shown only for other statuses;
// the bare status is the last resort.
std::string UserMessage(const std::string& code, const std::string& server_message, int status) {
  if (code == "rate_limited") return "Gửi yêu cầu quá nhanh, chờ vài giây rồi thử lại.";
  if (code == "missing_nonce" || code == "invalid_timestamp" || code == "missing_signature" ||
      code == "missing_timestamp" || code == "invalid_client_signature") {
    return "Chữ ký ứng dụng không hợp lệ. Hãy cập nhật Kavo Media lên bản mới nhất.";
  }
  if (code == "replay_detected") return "Yêu cầu bị trùng lặp, vui lòng thử lại.";
  if (code == "timestamp_drift") {
    return "Đồng hồ máy tính lệch quá 60 giây so với máy chủ. Chỉnh giờ máy (bật đồng bộ thời gian tự động) rồi thử lại.";
  }
  if (code == "client_forbidden") return "Cloud Brain từ chối ứng dụng này (mã client chưa được cho phép).";
  if (code == "integrity_failed") return "Phiên bản ứng dụng không được Cloud Brain chấp nhận. Hãy cập nhật Kavo Media.";
  if (status >= 500) return Sprintf("Cloud Brain đang gặp sự cố (HTTP %d), thử lại sau.", status);
  if (!server_message.empty()) return server_message;
  return Sprintf("Cloud Brain lỗi HTTP %d.", status);
}

// response.result: the answer of a 2xx status.
Result<Json> ResultOf(const std::string& body) {
  std::string text = TrimSpace(body);
  // A 2xx answer without a body, or with blanks only, is a valid null result and not a parse
  // error.
  if (text.empty()) return Json(nullptr);
  auto parsed = ParseJson(text);
  if (!parsed.ok()) {
    return BrainError("bad_response", "non-JSON response", "Cloud Brain trả về dữ liệu không đọc được.", true);
  }
  return std::move(parsed).value();
}

// response.toError: any other status.
Err ToError(int status, const std::string& body) {
  Envelope env = DecodeEnvelope(body);
  // A 502 whose body is no envelope becomes "http_502" and is retryable through its status. Below
  // 500 only the code "rate_limited" makes an error retryable.
  std::string code = env.code.empty() ? "http_" + std::to_string(status) : env.code;
  bool retryable = status >= 500 || code == "rate_limited";
  std::string detail = Sprintf("HTTP %d: %s", status, env.message.c_str());
  // An empty user message falls back to the error's own message inside
  // BrainError.
  return BrainError(code, detail, UserMessage(code, env.message, status), retryable);
}

// The method in upper case; "GET" when none is given.
std::string NormalizeMethod(const std::string& method) {
  std::string out = TrimSpace(method);
  // Only a to z are changed, so the locale plays no part. This has to happen before signing, since
  // the signature covers the method.
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (out.empty()) out = "GET";
  return out;
}

// The request body's text; nullopt (no body at all) for a null `body`.
Result<std::optional<std::string>> EncodeBody(const Json& body) {
  // Null means no body and hence no Content-Type header, while an empty object is sent as "{}".
  if (body.is_null()) return std::optional<std::string>();
  if (Err e = CheckEncodable(body)) {
    return BrainError("bad_body", e.Text(), "Dữ liệu gửi Cloud Brain không hợp lệ.", false);
  }
  return std::optional<std::string>(Dump(body));
}

// A request that got no complete answer: the caller's own end (cancelled,
// deadline) as it is, anything else a retryable network failure.
Err TransportError(const Context& ctx, const HTTPOutcome& out) {
  // The context is asked first, because a call ended by the caller also surfaces as a failed
  // transfer and would otherwise be reported as a retryable network error.
  if (Err ended = ctx.Error()) return contract::MakeError(contract::AsError(ended));
  // The transport may report a cancel or deadline of its own while the context is still running.
  if (out.err.Is(ErrKind::kCanceled) || out.err.Is(ErrKind::kDeadline)) {
    return contract::MakeError(contract::AsError(out.err));
  }
  if (out.body_failed) {
    return BrainError("network", out.err.Text(), "Mất kết nối khi đọc phản hồi Cloud Brain.", true);
  }
  return BrainError("network", out.err.Text(), "Không kết nối được Cloud Brain, kiểm tra mạng rồi thử lại.", true);
}

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<Client> Client::New(Config cfg) { return std::shared_ptr<Client>(new Client(std::move(cfg))); }

// Construction does not fail on an unusable address: the reason is kept in base_err_, base_ stays
// empty, and each request reports it as bad_url.
Client::Client(Config cfg) : cfg_(std::move(cfg)) {
  cfg_.ClientID = TrimSpace(cfg_.ClientID);
  if (cfg_.ClientID.empty()) cfg_.ClientID = std::string(kDefaultClientID);
  cfg_.AppSecret = TrimSpace(cfg_.AppSecret);
  auto base = config::NormalizeBrainURL(cfg_.BaseURL);
  if (!base.ok()) {
    base_err_ = base.err();
  } else if (base->empty()) {
    base_err_ = Err::New("brain: empty BaseURL");
  } else {
    base_ = *base;
  }
  cfg_.BaseURL = base_;
  hc_ = cfg_.HTTPClient ? cfg_.HTTPClient : NewCurlTransport(kDefaultRequestTimeout);
  now_ = cfg_.Now ? cfg_.Now : WallClock([] { return std::chrono::system_clock::now(); });
}

// Service time minus local time: positive when the service's clock is ahead.
std::chrono::milliseconds Client::ClockOffset() const {
  MutexLock lock(&mu_);
  return offset_;
}

Result<std::string> Client::SessionToken(const Context& ctx, bool fresh) {
  const auto now = now_();  // a caller's clock: never run under mu_
  {
    MutexLock lock(&mu_);
    // A zero expiry means the token does not run out; one that expires exactly now is already
    // expired. have_token_ is kept apart from the text, so that an empty token can be cached too.
    bool expired = exp_ != std::chrono::system_clock::time_point{} && now >= exp_;
    if (have_token_ && !fresh && !expired) return token_;
  }
  // Without a token source the token is empty, and SignedRequest then sends no Authorization
  // header.
  if (!cfg_.Tokens) return std::string();
  // The source may talk to the network: never under mu_.
  auto got = cfg_.Tokens->Token(ctx, fresh);
  if (!got.ok()) return got.err();
  // Callers that found the cache stale together may each have fetched a token; the last to store
  // wins. Text and expiry change under one lock, so they always belong together.
  MutexLock lock(&mu_);
  token_ = got->token;
  exp_ = got->expires;
  have_token_ = true;
  return token_;
}

// Builds and signs one request; its errors are plain, and the callers wrap them as "bad_request".
// The base address must be usable, which Do and GetBinary check beforehand.
Result<HTTPRequest> Client::SignedRequest(const std::string& method, const std::string& path,
                                          const std::string& token, const std::optional<std::string>& body,
                                          const char* accept) {
  if (!IsToken(method)) return Errorf("invalid method %s", Quote(method).c_str());
  std::string url = base_ + path;
  if (HasControl(url)) return Errorf("parse %s: invalid control character in URL", Quote(url).c_str());
  // Header values travel on their own lines: a line break inside one would
  // forge further headers.
  if (HasControl(cfg_.ClientID)) return Err::New("invalid header field value for \"X-Kavo-Client\"");
  if (HasControl(token)) return Err::New("invalid header field value for \"Authorization\"");

  std::chrono::milliseconds offset;
  {
    // Only the offset is copied under the lock, so that now_() below runs without it.
    MutexLock lock(&mu_);
    offset = offset_;
  }
  // With a local clock at 1000000 ms and an offset of 90000, the request is stamped 1090000, close
  // to the service's own time.
  int64_t ts = UnixMillis(now_()) + offset.count();
  auto nonce = NewNonce();
  if (!nonce.ok()) return nonce.err();
  // The path is signed without the base address, and a missing body as empty text. Method, path,
  // timestamp, nonce and body must go out exactly as signed here, or the service computes another
  // signature.
  std::string sig = ComputeSignature(cfg_.AppSecret, method, path, ts, *nonce, body ? *body : std::string());

  HTTPRequest req;
  req.method = method;
  req.url = std::move(url);
  req.body = body;
  req.headers.emplace_back("Accept", accept);
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("X-Kavo-Client", cfg_.ClientID);
  req.headers.emplace_back("X-Kavo-Timestamp", std::to_string(ts));
  req.headers.emplace_back("X-Kavo-Nonce", *nonce);
  req.headers.emplace_back("X-Kavo-Signature", sig);
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  return req;
}

Result<Json> Client::Do(const Context& ctx, const std::string& method_in, const std::string& path,
                        const Json& body) {
  std::string method = NormalizeMethod(method_in);
  if (Err e = contract::ValidateBrainPath(path)) return internal::BadPathError(path, e);
  if (base_err_) return internal::BadURLError(base_err_);
  auto payload = EncodeBody(body);
  if (!payload.ok()) return payload.err();
  auto resp = Exchange(ctx, method, path, *payload);
  if (!resp.ok()) return resp.err();
  if (resp->status >= 200 && resp->status <= 299) return ResultOf(resp->body);
  return ToError(resp->status, resp->body);
}

// A transport failure or any status but 401 is returned at once. A second 401 goes back as the
// final answer. As Send may itself send twice, one call makes at most four requests.
Result<Client::Response> Client::Exchange(const Context& ctx, const std::string& method, const std::string& path,
                                          const std::optional<std::string>& payload) {
  auto token = SessionToken(ctx, false);
  if (!token.ok()) return token.err();
  auto resp = Send(ctx, method, path, *token, payload);
  if (!resp.ok() || resp->status != 401) return resp;
  // The service refused the session token: once more with a fresh one.
  token = SessionToken(ctx, true);
  if (!token.ok()) return token.err();
  return Send(ctx, method, path, *token, payload);
}

// The retry flag of the second answer is not looked at, so a clock that stays refused cannot cause
// a loop.
Result<Client::Response> Client::Send(const Context& ctx, const std::string& method, const std::string& path,
                                      const std::string& token, const std::optional<std::string>& body) {
  auto first = SendOnce(ctx, method, path, token, body);
  if (!first.ok() || !first->retry) return first;
  return SendOnce(ctx, method, path, token, body);
}

Result<Client::Response> Client::SendOnce(const Context& ctx, const std::string& method,
                                          const std::string& path, const std::string& token,
                                          const std::optional<std::string>& body) {
  auto req = SignedRequest(method, path, token, body, "application/json");
  if (!req.ok()) {
    return BrainError("bad_request", req.err().Text(), "Không tạo được yêu cầu tới Cloud Brain.", false);
  }

  Response resp;
  std::string date;
  HTTPSink sink;
  sink.head = [&](const HTTPResponseHead& head) { date = HeaderValue(head.headers, "Date"); };
  sink.body = [&](std::string_view chunk) {
    // Anything beyond the cap is dropped without complaint.
    size_t room = kMaxJSONBody - resp.body.size();
    // With 2 bytes of room and a chunk of 5, the first 2 are kept and the transfer ends. The body
    // never grows past the cap, so the subtraction above cannot wrap around.
    resp.body.append(chunk.substr(0, room));
    return resp.body.size() < kMaxJSONBody;
  };
  HTTPOutcome out = hc_->Do(ctx, *req, sink);
  if (out.err) return TransportError(ctx, out);
  resp.status = out.head.status;
  // Runs for each complete answer, not only refused ones, so a wrong clock can be corrected before
  // the service complains.
  bool changed = ObserveDate(date);
  // Repeating only helps when the offset has just changed; with the old offset the new timestamp
  // would be as far off as before.
  resp.retry = resp.status == 403 && changed && DecodeEnvelope(resp.body).code == "timestamp_drift";
  return resp;
}

// Returns true only when the stored offset changed; a missing or unreadable header leaves it
// alone.
bool Client::ObserveDate(const std::string& header) {
  if (header.empty()) return false;
  auto server = ParseHTTPDate(header);
  if (!server) return false;
  // Measured against the uncorrected local clock, so this is the whole offset, not an addition to
  // the stored one.
  auto skew = std::chrono::duration_cast<std::chrono::milliseconds>(*server - now_());
  // A Date header has whole seconds and arrives late, so small differences count as none. If the
  // dead band were 5 s, a skew of 3 s would become 0, and a stored offset of 90 s would be reset
  // to 0.
  if (std::chrono::abs(skew) < kSkewDeadBand) skew = std::chrono::milliseconds(0);
  MutexLock lock(&mu_);
  // Small changes are ignored as well: with the same 5 s band, a skew of 92 s leaves a stored 90 s
  // as it is and allows no repeat.
  if (std::chrono::abs(skew - offset_) >= kSkewDeadBand) {
    offset_ = skew;
    return true;
  }
  return false;
}

}  // namespace kavo::brain
