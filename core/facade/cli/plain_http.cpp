#include "core/facade/cli/plain_http.h"

#include <httplib.h>

#include <chrono>
#include <string_view>

#include "core/base/text.h"

namespace kavo::cli {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kScheme = "http://";
constexpr auto kConnectLimit = 5s;
// No limit of its own between two reads: an event stream stays silent
// between its keep-alives for as long as its caller wants.
constexpr auto kNoReadLimit = std::chrono::hours(24 * 365);

class PlainHTTPTransport final : public brain::HTTPTransport {
 public:
  brain::HTTPOutcome Do(const Context& ctx, const brain::HTTPRequest& req, const brain::HTTPSink& sink) override {
    brain::HTTPOutcome out;
    if (!HasPrefix(req.url, kScheme)) {
      out.err = Errorf("plain http transport: unsupported URL %s", req.url.c_str());
      return out;
    }
    size_t slash = req.url.find('/', kScheme.size());
    std::string origin = req.url.substr(0, slash);
    httplib::Request r;
    r.method = req.method;
    r.path = slash == std::string::npos ? "/" : req.url.substr(slash);
    for (const auto& [name, value] : req.headers) r.headers.emplace(name, value);
    if (req.body) r.body = *req.body;

    bool head_sent = false;
    auto DeliverHead = [&](const httplib::Response& res) {
      if (head_sent) return;
      head_sent = true;
      out.head.status = res.status;
      out.head.status_text = std::to_string(res.status) + (res.reason.empty() ? "" : " " + res.reason);
      for (const auto& [name, value] : res.headers) out.head.headers.emplace_back(name, value);
      if (sink.head) sink.head(out.head);
    };
    bool stopped = false;  // the sink asked for no more
    r.response_handler = [&](const httplib::Response& res) {
      DeliverHead(res);
      return true;
    };
    r.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      if (ctx.IsDone()) return false;
      if (sink.body && !sink.body(std::string_view(data, n))) {
        stopped = true;
        return false;
      }
      return true;
    };

    httplib::Client client(origin);
    client.set_connection_timeout(kConnectLimit);
    client.set_read_timeout(kNoReadLimit);
    client.set_write_timeout(kConnectLimit);
    client.set_url_encode(false);  // paths and queries arrive encoded already
    // Ending the context shuts the socket, which ends a blocked read.
    auto on_end = ctx.Done().OnFire([&client] { client.stop(); });
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    bool ok = !ctx.IsDone() && client.send(r, res, error);
    ctx.Done().Remove(on_end);

    if (ok || (stopped && !ctx.IsDone())) {
      DeliverHead(res);  // an answer without a body calls no handler
      return out;
    }
    out.body_failed = head_sent;
    if (ctx.IsDone()) {
      out.err = ctx.Error();
    } else {
      out.err = Errorf("%s %s: %s", req.method.c_str(), req.url.c_str(), httplib::to_string(error).c_str());
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<brain::HTTPTransport> NewPlainHTTPTransport() { return std::make_shared<PlainHTTPTransport>(); }

}  // namespace kavo::cli
