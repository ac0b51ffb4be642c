// The HTTP transport of the cloud client: one request at a time per call,
// body delivered in chunks so that callers decide what to keep, per-request
// timeouts and cancellation through the caller's context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/err.h"

namespace kavo::brain {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Value of the first header named `name` (letter case ignored), or "".
std::string HeaderValue(const Headers& headers, std::string_view name);

struct HTTPRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // nullopt: no request body at all
};

struct HTTPResponseHead {
  int status = 0;
  std::string status_text;  // the status line after the version: "404 Not Found"
  Headers headers;  // of the final response (interim 1xx answers dropped)
};

// Receives the response: `head` once, before any body bytes, then each body
// chunk. Returning false from `body` stops reading; the exchange still counts
// as completed (the caller chose to stop).
struct HTTPSink {
  std::function<void(const HTTPResponseHead&)> head;
  std::function<bool(std::string_view chunk)> body;
};

struct HTTPOutcome {
  HTTPResponseHead head;
  // No error: the response was received (whole, or until the sink stopped).
  Err err;
  // With an error: true when the head had arrived and the body transfer
  // failed, false when no response arrived at all.
  bool body_failed = false;
};

class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  // Performs one exchange. Ends early with the context's error when `ctx`
  // ends. Safe for concurrent use.
  virtual HTTPOutcome Do(const Context& ctx, const HTTPRequest& req, const HTTPSink& sink) = 0;
};

// The libcurl transport. `timeout` bounds each exchange as a whole
// (connection, headers and body); a context deadline that comes earlier wins.
// A zero `timeout` sets no limit of its own (the context's deadline, if any,
// still applies): for streams that last as long as their caller wants.
// Redirects are not followed; only http and https are spoken.
std::shared_ptr<HTTPTransport> NewCurlTransport(std::chrono::milliseconds timeout);

// Parses an HTTP date in the three forms HTTP allows, tried in this order:
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime form
// ("Sun Nov  6 08:49:37 1994"). Returns nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

}  // namespace kavo::brain
