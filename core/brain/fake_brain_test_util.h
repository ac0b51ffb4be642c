// A fake brain service for tests: plain HTTP on 127.0.0.1, checking every
// request's signature with its own code (deliberately not the client's), so
// that a fault in the client's signing shows up as a rejected request.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/mutex.h"
#include "core/platform/socket.h"

namespace kavo::brain::testing {

inline std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    out += buf;
  }
  return out;
}

inline std::string RefSha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

inline std::string RefHmac(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n);
  return Hex(md, n);
}

inline bool IsLowerHex(const std::string& s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A loopback port that nothing listens on: connections are refused at once.
inline int ClosedPort() {
  auto l = platform::Listen("127.0.0.1:0");
  if (!l.ok()) return 0;  // port 0: every connection fails as well
  platform::CloseSocket(l->fd);
  return l->port;
}

enum class DateForm { kIMF, kRFC850, kAsctime, kNone };

inline std::string FormatDate(std::chrono::system_clock::time_point t, DateForm form) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  switch (form) {
    case DateForm::kIMF:
      std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      break;
    case DateForm::kRFC850:
      std::strftime(buf, sizeof buf, "%A, %d-%b-%y %H:%M:%S GMT", &tm);
      break;
    case DateForm::kAsctime: {
      char day[4];
      std::snprintf(day, sizeof day, "%2d", tm.tm_mday);
      char rest[32];
      std::strftime(rest, sizeof rest, "%H:%M:%S %Y", &tm);
      char head[16];
      std::strftime(head, sizeof head, "%a %b", &tm);
      std::snprintf(buf, sizeof buf, "%s %s %s", head, day, rest);
      break;
    }
    case DateForm::kNone:
      return "";
  }
  return buf;
}

// One request as the fake service saw it.
struct Seen {
  std::string method;
  std::string target;  // the raw request target, as signed
  std::string body;
  httplib::Headers headers;
  std::string rejected;  // the error code the service answered with, or ""

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

class FakeBrain {
 public:
  using Handler = std::function<void(const Seen&, httplib::Response&)>;

  FakeBrain(std::string secret, std::string client_id)
      : secret_(std::move(secret)), client_id_(std::move(client_id)) {
    auto Route = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
    svr_.Get(".*", Route);
    svr_.Post(".*", Route);
    svr_.Put(".*", Route);
    svr_.Delete(".*", Route);
    svr_.Patch(".*", Route);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // Wait (bounded) until the listener runs.
    for (int i = 0; i < 2000 && !svr_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  ~FakeBrain() {
    svr_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // How far the service's clock runs ahead of the real one, and how it
  // writes its Date header.
  void SetSkew(std::chrono::seconds s) { skew_s_ = s.count(); }
  void SetDateForm(DateForm f) { date_form_ = f; }
  // Answers 403 "timestamp_drift" when a request's timestamp is further than
  // 60 s from the service's clock.
  void CheckDrift(bool on) { check_drift_ = on; }
  // The service lives under this path of its host (the base URL's path),
  // which is not part of what clients sign.
  void SetMount(std::string prefix) {
    MutexLock lock(&mu_);
    mount_ = std::move(prefix);
  }
  // What to answer for a request whose signature checked out.
  void OnRequest(Handler h) {
    MutexLock lock(&mu_);
    handler_ = std::move(h);
  }

  std::vector<Seen> Requests() const {
    MutexLock lock(&mu_);
    return seen_;
  }
  size_t Count() const {
    MutexLock lock(&mu_);
    return seen_.size();
  }

  std::chrono::system_clock::time_point ServerNow() const {
    return std::chrono::system_clock::now() + std::chrono::seconds(skew_s_.load());
  }

 private:
  // The service's own check of a request: "" when it is sound, else the
  // error code to answer with.
  std::string Verify(const Seen& s) {
    if (s.Header("X-Kavo-Client") != client_id_) return "client_forbidden";
    std::string ts = s.Header("X-Kavo-Timestamp");
    std::string nonce = s.Header("X-Kavo-Nonce");
    std::string sig = s.Header("X-Kavo-Signature");
    if (ts.empty()) return "missing_timestamp";
    if (nonce.empty()) return "missing_nonce";
    if (sig.empty()) return "missing_signature";
    if (ts.find_first_not_of("0123456789") != std::string::npos) return "invalid_timestamp";
    if (!IsLowerHex(nonce, 24) || !IsLowerHex(sig, 64)) return "invalid_client_signature";
    std::string signed_path = s.target;
    {
      MutexLock lock(&mu_);
      if (signed_path.rfind(mount_, 0) != 0) return "not_found";
      signed_path = signed_path.substr(mount_.size());
    }
    std::string canonical = s.method + "\n" + signed_path + "\n" + ts + "\n" + nonce + "\n" + RefSha256(s.body);
    if (RefHmac(secret_, canonical) != sig) return "invalid_client_signature";
    {
      MutexLock lock(&mu_);
      if (!nonces_.insert(nonce).second) return "replay_detected";
    }
    if (check_drift_) {
      int64_t server_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              ServerNow().time_since_epoch()).count();
      if (std::llabs(std::stoll(ts) - server_ms) > 60000) return "timestamp_drift";
    }
    return "";
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    Seen s{req.method, req.target, req.body, req.headers, ""};
    if (date_form_ != DateForm::kNone) res.set_header("Date", FormatDate(ServerNow(), date_form_));
    s.rejected = Verify(s);
    Handler h;
    {
      MutexLock lock(&mu_);
      seen_.push_back(s);
      h = handler_;
    }
    if (!s.rejected.empty()) {
      res.status = s.rejected == "client_forbidden" ? 403 : (s.rejected == "replay_detected" ? 409 : 403);
      res.set_content("{\"error\":{\"code\":\"" + s.rejected + "\",\"message\":\"rejected\"}}",
                      "application/json");
      return;
    }
    if (h) {
      h(s, res);
    } else {
      res.set_content("{\"ok\":true}", "application/json");
    }
  }

  const std::string secret_;
  const std::string client_id_;
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int64_t> skew_s_{0};
  std::atomic<DateForm> date_form_{DateForm::kIMF};
  std::atomic<bool> check_drift_{true};
  mutable Mutex mu_;
  Handler handler_ GUARDED_BY(mu_);
  std::string mount_ GUARDED_BY(mu_);
  std::vector<Seen> seen_ GUARDED_BY(mu_);
  std::set<std::string> nonces_ GUARDED_BY(mu_);
};

}  // namespace kavo::brain::testing
