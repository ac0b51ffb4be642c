// The signed client of the remote brain service: JSON requests for capability
// pre-steps (Do), the catalogue of downloadable plugins (ListRegistry) and
// plugin package downloads (DownloadBundle).
//
// Every request carries the client identifier, a millisecond timestamp, a
// random nonce and an HMAC-SHA256 signature keyed with the app secret (see
// sign.h); a session token, when one is available, goes along as a bearer
// credential. Timestamps are corrected for a skewed local clock from the
// server's Date header. Failures are contract errors with code -32024 and
// stage "brain".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/err.h"
#include "core/base/json.h"
#include "core/base/mutex.h"
#include "core/brain/http.h"
#include "core/contract/interfaces.h"
#include "core/contract/records.h"

namespace kavo::brain {

// The session token and when it stops being valid (a zero time point: no
// known expiry).
struct SessionToken {
  std::string token;
  std::chrono::system_clock::time_point expires{};
};

// Where session tokens come from. `fresh` asks for a new token after the
// service refused the current one. An empty token means "send none". An error
// ends the request that asked.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<SessionToken> Token(const Context& ctx, bool fresh) = 0;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct Config {
  std::string BaseURL;   // normalised again by New
  std::string ClientID;  // "kavo-media-studio/core" when empty
  std::string AppSecret; // from the settings file or the environment only
  std::string CacheDir;  // kept for later use; no operation reads it
  std::shared_ptr<HTTPTransport> HTTPClient;  // null: libcurl with a 60 s limit per request
  WallClock Now;                           // null: the system clock
  std::shared_ptr<TokenSource> Tokens;     // null: no session token is sent
};

inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{60000};
inline constexpr size_t kMaxJSONBody = 16u << 20;      // 16 MiB
inline constexpr size_t kMaxBundleBody = 512u << 20;   // 512 MiB
// Clock skews below this count as none; offsets change only by at least this.
inline constexpr std::chrono::seconds kSkewDeadBand{5};

class Client : public contract::BrainDoer, public contract::RegistryDownloader {
 public:
  // Never fails: an unusable base URL is kept and reported by every request.
  static std::shared_ptr<Client> New(Config cfg);

  // Sends a signed JSON request and returns the service's JSON answer (null
  // for an empty answer). A null `body` sends no request body at all.
  Result<Json> Do(const Context& ctx, const std::string& method, const std::string& path,
                  const Json& body) override;

  // The catalogue of downloadable plugins.
  Result<std::vector<contract::RegistryPlugin>> ListRegistry(const Context& ctx) override;

  // Downloads a plugin package into a new temporary file named
  // "kavo-registry-*.zip" in the system's temporary folder and returns its
  // path; the caller owns and deletes it. The body streams to disk and is
  // hashed on the way; on any failure no file is left behind.
  Result<std::string> DownloadBundle(const Context& ctx, const std::string& id) override;

  // The current correction added to the local clock when stamping requests.
  std::chrono::milliseconds ClockOffset() const EXCLUDES(mu_);

  // For logs and diagnostics; never includes the secret.
  const std::string& BaseURL() const { return base_; }
  const std::string& ClientID() const { return cfg_.ClientID; }

 private:
  struct Response {
    int status = 0;
    std::string body;
    bool retry = false;  // 403 "timestamp_drift" that came with a clock correction
  };
  struct Download;  // a finished download (catalogue.cpp)

  explicit Client(Config cfg);

  Result<std::string> SessionToken(const Context& ctx, bool fresh) EXCLUDES(mu_);
  // Sends with the session token; a 401 sends once more with a fresh one.
  Result<Response> Exchange(const Context& ctx, const std::string& method, const std::string& path,
                            const std::optional<std::string>& payload);
  Result<Response> Send(const Context& ctx, const std::string& method, const std::string& path,
                        const std::string& token, const std::optional<std::string>& body);
  Result<Response> SendOnce(const Context& ctx, const std::string& method, const std::string& path,
                            const std::string& token, const std::optional<std::string>& body);
  Err GetBinary(const Context& ctx, const std::string& path, std::unique_ptr<Download>* out);
  Err SendBinary(const Context& ctx, const std::string& path, const std::string& token,
                 std::unique_ptr<Download>* out);
  Result<HTTPRequest> SignedRequest(const std::string& method, const std::string& path,
                                    const std::string& token, const std::optional<std::string>& body,
                                    const char* accept) EXCLUDES(mu_);
  bool ObserveDate(const std::string& header) EXCLUDES(mu_);

  Config cfg_;
  std::string base_;
  Err base_err_;
  std::shared_ptr<HTTPTransport> hc_;
  WallClock now_;

  // Never held during a request, nor while the clock or the token source runs.
  mutable Mutex mu_;
  std::string token_ GUARDED_BY(mu_);
  std::chrono::system_clock::time_point exp_ GUARDED_BY(mu_) = {};
  bool have_token_ GUARDED_BY(mu_) = false;
  std::chrono::milliseconds offset_ GUARDED_BY(mu_) = std::chrono::milliseconds(0);
};

}  // namespace kavo::brain
