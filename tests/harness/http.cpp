// The two ways of talking HTTP to the program: a client library for the
// bulk of the traffic, and raw sockets for requests sent byte for byte.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <httplib.h>

#include "core/base/text.h"
#include "tests/harness/harness.h"

namespace kavo::e2e {

using std::chrono::milliseconds;

// ---- HTTP through a client library --------------------------------------------------

Json Resp::JsonBody() const {
  // A body that doesn't parse gives a null Json and no error, so callers must check the type
  // before they index it.
  auto j = ParseJson(body);
  return j.ok() ? *j : Json();
}

// Keeps httplib out of the header. The client and the token header live as long as the Api and are
// shared by its calls.
struct Api::Impl {
  Impl(const std::string& host, int port) : cli(host, port) {}
  httplib::Client cli;
  httplib::Headers headers;
};

Api::Api(std::string host, int port, std::string token) : impl_(std::make_unique<Impl>(host, port)) {
  impl_->headers = {{"X-Kavo-Token", token}};
  impl_->cli.set_keep_alive(true);
}

Api::~Api() = default;

namespace {
Resp FromResult(const httplib::Result& r) {
  Resp out;
  // The result is false when no response arrived; status then stays 0 and only err is filled.
  if (!r) {
    out.err = httplib::to_string(r.error());
    return out;
  }
  out.status = r->status;
  out.body = r->body;
  return out;
}

void SetTimeouts(httplib::Client& cli, int timeoutMs) {
  auto d = milliseconds(timeoutMs);
  // The same value limits connecting, reading and writing separately, so a whole call can last
  // longer than timeoutMs.
  cli.set_connection_timeout(d);
  cli.set_read_timeout(d);
  cli.set_write_timeout(d);
}
}  // namespace

Resp Api::Get(const std::string& path, int timeoutMs) {
  // The timeouts stay on the shared client, so each call sets its own or it would inherit those of
  // the call before.
  SetTimeouts(impl_->cli, timeoutMs);
  return FromResult(impl_->cli.Get(path, impl_->headers));
}

Resp Api::Post(const std::string& path, const Json& body, int timeoutMs) {
  SetTimeouts(impl_->cli, timeoutMs);
  return FromResult(impl_->cli.Post(path, impl_->headers, Dump(body), "application/json"));
}

bool IsTerminalStatus(const std::string& s) { return s == "done" || s == "failed" || s == "cancelled"; }

Result<Json> WaitTerminal(Api& api, const std::string& jobId, Duration limit) {
  auto deadline = Clock::now() + limit;
  Json last;
  for (;;) {
    Resp r = api.Get("/api/jobs/" + jobId, 15000);
    // Any other answer, including status 0 for a lost connection, counts as not finished yet and
    // is polled again until the deadline.
    if (r.status == 200) {
      last = r.JsonBody();
      std::string st;
      if (last.is_object()) (void)ReadString(last, "status", &st);
      if (IsTerminalStatus(st)) return last;
    }
    // Tested after the request, so even a zero limit asks once. A request under way at the
    // deadline is not cut short.
    if (Clock::now() >= deadline) {
      return Errorf("job %s not terminal after the deadline (last: status %d %s)", jobId.c_str(), r.status,
                    r.body.substr(0, 300).c_str());
    }
    std::this_thread::sleep_for(milliseconds(25));
  }
}

bool WaitFor(const std::function<bool()>& cond, Duration limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    // The last call catches a condition that came true after the test above, so cond may run twice
    // in this round and must tolerate that.
    if (Clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// ---- raw HTTP ---------------------------------------------------------------

std::string RawResponse::Header(const std::string& lower_name) const {
  // The lookup is exact, so the name must be given in lower case, as ParseResponse stores it.
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

Json RawResponse::JsonBody() const {
  auto j = ParseJson(body);
  return j.ok() ? *j : Json();
}

namespace {

int PollMs(TimePoint deadline) {
  // Rounding up turns 0.4 ms left into 1, not 0, so poll doesn't spin just before the deadline.
  // The cap of 1000 keeps the value within an int for any limit.
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1000));
}

// Parses a complete response from `in`; false while more bytes are needed
// (`eof` says none will come).
bool ParseResponse(const std::string& in, bool eof, RawResponse* out, Err* err) {
  // True means parsing is over, with either *out or *err filled. The whole input is parsed anew on
  // each call, so no state is kept between calls. With eof set every path returns true, which is
  // what ends the loop in Exchange.
  size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    if (eof) *err = Errorf("connection ended before a complete answer (%zu bytes: %s)", in.size(), in.c_str());
    return eof;
  }
  RawResponse r;
  std::vector<std::string> lines = Split(std::string_view(in).substr(0, head_end), "\r\n");
  std::vector<std::string> status = Split(lines[0], " ");
  if (status.size() < 2 || !HasPrefix(status[0], "HTTP/1.")) {
    *err = Errorf("bad status line %s", lines[0].c_str());
    return true;
  }
  r.status = std::atoi(status[1].c_str());
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace(ToLowerAscii(TrimSpace(std::string_view(lines[i]).substr(0, colon))),
                      TrimSpace(std::string_view(lines[i]).substr(colon + 1)));
  }
  std::string rest = in.substr(head_end + 4);
  // Tested before Content-Length, so chunked framing wins when an answer carries both.
  if (EqualFold(r.Header("transfer-encoding"), "chunked")) {
    size_t pos = 0;
    std::string body;
    for (;;) {
      size_t eol = rest.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // strtoul stops at the first character that isn't a hex digit, so a chunk extension is
      // ignored: "1a;x" gives 26.
      size_t n = std::strtoul(rest.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (n == 0) {
        r.body = body;
        *out = std::move(r);
        return true;
      }
      // The chunk must be complete with its closing CRLF. For "5\r\nhello\r\n" eol is 1, so 1 + 2
      // + 5 + 2 = 10 bytes are needed, and pos moves to 10.
      if (rest.size() < eol + 2 + n + 2) break;
      body.append(rest, eol + 2, n);
      pos = eol + 2 + n + 2;
    }
    if (eof) *err = Err::New("connection ended inside a chunked body");
    return eof;
  }
  std::string length = r.Header("content-length");
  if (!length.empty()) {
    size_t n = std::strtoull(length.c_str(), nullptr, 10);
    if (rest.size() < n) {
      if (eof) *err = Errorf("connection ended after %zu of %zu body bytes", rest.size(), n);
      return eof;
    }
    // Bytes beyond the declared length are dropped.
    r.body = rest.substr(0, n);
    *out = std::move(r);
    return true;
  }
  // These statuses carry no body, so the answer is complete without waiting for the connection to
  // close.
  if (r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
    *out = std::move(r);
    return true;
  }
  // With neither kind of framing, only the end of the connection marks the end of the body.
  if (!eof) return false;
  r.body = rest;
  *out = std::move(r);
  return true;
}

// Yields the bytes to send, piece by piece.
class Sender {
 public:
  explicit Sender(const RawRequest& req) : req_(req) {}
  // The next piece ("" when everything was sent).
  std::string Next() {
    if (!sent_head_) {
      sent_head_ = true;
      // An empty head must fall through to the filler, because an empty piece tells the caller
      // that everything was sent.
      if (!req_.bytes.empty()) return req_.bytes;
    }
    constexpr int64_t kPiece = 256 * 1024;
    // -1 means the filler count hasn't been loaded yet; 0 means the filler is used up.
    if (left_ < 0) left_ = req_.filler;
    if (left_ > 0) {
      // A filler of 600000 goes out as 262144, 262144 and 75712 bytes, so a huge body never sits
      // in memory whole. When chunked, the first piece is headed by "40000", its size in hex.
      int64_t n = std::min(left_, kPiece);
      left_ -= n;
      std::string data(static_cast<size_t>(n), 'x');
      if (!req_.chunked_filler) return data;
      return Sprintf("%llx\r\n", static_cast<unsigned long long>(n)) + data + "\r\n";
    }
    if (!sent_tail_) {
      sent_tail_ = true;
      if (!req_.chunked_filler) {
        if (!req_.trailer.empty()) return req_.trailer;
      } else {
        std::string out;
        if (!req_.trailer.empty()) {
          out = Sprintf("%zx\r\n", req_.trailer.size()) + req_.trailer + "\r\n";
        }
        // The last chunk is sent even without a trailer, since the chunked body would otherwise
        // never end.
        return out + "0\r\n\r\n";
      }
    }
    return "";
  }

 private:
  // Held by reference, so the request must outlive the Sender.
  const RawRequest& req_;
  bool sent_head_ = false;
  bool sent_tail_ = false;
  int64_t left_ = -1;
};

}  // namespace

Result<RawResponse> Exchange(int port, const RawRequest& req, Duration limit) {
  const TimePoint deadline = Clock::now() + limit;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err::FromErrno("socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return Err::FromErrno("connect", e);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  Sender sender(req);
  std::string pending = sender.Next();
  size_t pending_at = 0;
  bool sending = true;
  std::string in;
  RawResponse resp;
  Err err;
  bool eof = false;
  for (;;) {
    // Parsing comes before the deadline test, so an answer completed by the last read still
    // counts.
    if (ParseResponse(in, eof, &resp, &err)) break;
    if (Clock::now() >= deadline) {
      err = Errorf("no complete answer in time (got %zu bytes)", in.size());
      break;
    }
    // POLLOUT is asked for only while there is something to send; an idle socket is nearly always
    // writable and would wake poll at once each time.
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int r = ::poll(&p, 1, PollMs(deadline));
    if (r < 0 && errno != EINTR) {
      err = Err::FromErrno("poll", errno);
      break;
    }
    if (r <= 0) continue;
    // Hang-ups and errors also go through recv, which hands over bytes that are still queued
    // before it reports the end.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        eof = true;  // closed or reset: what arrived is all there is
        sending = false;
      }
    }
    if (sending && (p.revents & POLLOUT)) {
      // MSG_NOSIGNAL makes a closed peer an EPIPE error; without it SIGPIPE would end the test
      // program.
      ssize_t n = ::send(fd, pending.data() + pending_at, pending.size() - pending_at, MSG_NOSIGNAL);
      if (n > 0) {
        // send may take only part of a piece, so the rest stays pending for the next round.
        pending_at += static_cast<size_t>(n);
        if (pending_at == pending.size()) {
          pending = sender.Next();
          pending_at = 0;
          if (pending.empty()) sending = false;
        }
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the peer refused the rest; its answer may still be readable
      }
    }
  }
  ::close(fd);
  if (err) return err;
  return resp;
}

std::string BuildRequest(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                         bool with_length) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    out += k + ": " + v + "\r\n";
    // A listed Transfer-Encoding also suppresses the automatic length, as the two framings would
    // conflict.
    has_length = has_length || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding");
  }
  // A POST with an empty body still gets "Content-Length: 0", while a GET without a body gets no
  // length line.
  if (with_length && !has_length && (!body.empty() || method == "POST")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  return out + body;
}

// Ends with the blank line after the part headers, so the file's bytes must follow directly, then
// MultipartTail.
std::string MultipartHead(const std::string& field, const std::string& filename) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// The leading CRLF belongs to the boundary and not to the file's content.
std::string MultipartTail() { return std::string("\r\n--") + kBoundary + "--\r\n"; }

}  // namespace kavo::e2e
