/*
 * Starts the program as a child process and holds raw HTTP exchanges with it over loopback, next
 * to helpers for folders and commands. CoreProcess::Start spawns the child, and a reader thread
 * gathers its output until the serving line gives the port; the token file is read after that.
 * Exchange then drives one non-blocking socket in a poll loop: Sender supplies the outgoing pieces
 * while ParseResponse retries on the bytes received so far. The reader thread and the callers
 * share the output text under a mutex, and Stop must join that thread before the child is
 * released.
 */
#include "tests/security/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/base/fs.h"
#include "core/base/text.h"
#include "core/platform/process.h"

namespace kavo::e2e {

namespace {

using std::chrono::milliseconds;

// The line the program prints once it serves (the URL follows it).
constexpr char kServingLine[] = "Kavo Media Core đang chạy: ";

// Rounds up, so 0.3 ms left gives 1 and not a busy loop of zero waits; 5 s gives 1000 and a past
// deadline 0. Because of the cap, the caller has to loop and check the deadline itself.
int PollMs(TimePoint deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1000));
}

}  // namespace

// ---- folders ----------------------------------------------------------------

TempDir::TempDir(const std::string& prefix) {
  const char* env = ::getenv("TMPDIR");
  std::string tmpl = std::string(env != nullptr && *env != '\0' ? env : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X characters in place, hence the mutable string. On failure path_ stays
  // empty, which is how a caller can tell.
  if (::mkdtemp(tmpl.data()) != nullptr) {
    // The real path, so that paths the program resolves compare equal.
    std::error_code ec;
    path_ = std::filesystem::canonical(tmpl, ec).string();
    if (ec) path_ = tmpl;
  }
}

TempDir::~TempDir() {
  // An empty path means that no folder was made. The result is dropped because a destructor has no
  // way to report it.
  if (!path_.empty()) (void)RemoveAll(path_);
}

Err CopyTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  // Links are recreated as links; without copy_symlinks the copy would follow them and hold their
  // targets' contents.
  std::filesystem::copy(from, to,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                        ec);
  if (ec) return Errorf("copy %s to %s: %s", from.c_str(), to.c_str(), ec.message().c_str());
  return Err();
}

std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, ec), end;
  // Errors end the walk through ec and do not throw, so a missing root gives an empty list.
  for (; !ec && it != end; it.increment(ec)) {
    out.push_back(std::filesystem::relative(it->path(), root, ec).string());
  }
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

Err RunProgram(const std::vector<std::string>& argv, Duration limit) {
  if (argv.empty()) return Err::New("run: no program");
  platform::SpawnOptions o;
  auto path = platform::LookPath(argv[0]);
  if (!path.ok()) return path.err();
  o.path = *path;
  // args leaves out the program name; begin() + 1 relies on the empty check above.
  o.args.assign(argv.begin() + 1, argv.end());
  o.env = platform::Environ();
  platform::RunResult r;
  if (Err e = platform::RunCaptured(o, limit, &r)) return Wrapf(e, "%s (output: %s)", argv[0].c_str(), r.output.c_str());
  return Err();
}

// ---- the program ------------------------------------------------------------

class CoreProcess::Impl {
 public:
  // Covers the early returns of CoreProcess::Start too: a child that never became ready is still
  // stopped, and reader_ is joined, since destroying a joinable std::thread ends the test process.
  ~Impl() { Stop(std::chrono::seconds(5)); }

  Err Start(const CoreOptions& o) {
    platform::SpawnOptions so;
    so.path = o.bin;
    // Port 0 has the system pick a free port, so runs side by side do not collide; the real one is
    // read from the serving line.
    so.args = {"--no-browser", "--addr", "127.0.0.1:0"};
    if (!o.plugins.empty()) {
      so.args.push_back("--plugins-dir");
      so.args.push_back(o.plugins);
    }
    for (const auto& e : platform::Environ()) {
      // Nothing of the caller's own set-up leaks in.
      if (HasPrefix(e, "KAVO_") || (!o.tmpdir.empty() && HasPrefix(e, "TMPDIR="))) continue;
      so.env.push_back(e);
    }
    so.env.push_back("KAVO_MEDIA_HOME=" + o.home);
    so.env.push_back("KAVO_MEDIA_OUTPUTS=" + o.outputs);
    if (!o.tmpdir.empty()) so.env.push_back("TMPDIR=" + o.tmpdir);
    for (const auto& e : o.env) so.env.push_back(e);
    so.merge_stderr = true;
    auto child = platform::Spawn(so);
    if (!child.ok()) return Wrap(child.err(), "start " + o.bin);
    child_ = std::move(child).value();
    // Reading starts at once, so the child cannot block on a full pipe while it starts up. The
    // thread keeps `this`, so the Impl must stay at its address until Stop has joined it.
    reader_ = std::thread([this] { Drain(); });
    return Err();
  }

  // The text after `needle` up to the end of its line, once printed.
  Result<std::string> WaitLine(const std::string& needle, Duration limit) {
    const TimePoint deadline = Clock::now() + limit;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      size_t at = text_.find(needle);
      if (at != std::string::npos) {
        size_t end = text_.find('\n', at);
        // Waits for the newline as well, because a read may end in the middle of the line and a
        // port cut short would still look valid.
        if (end != std::string::npos) return text_.substr(at + needle.size(), end - at - needle.size());
      }
      // ended_ is tested after the search, so a line printed just before the program exits is
      // still found.
      if (ended_ || cv_.wait_until(l, deadline) == std::cv_status::timeout) {
        return Errorf("the program did not print \"%s\" (output: %s)", needle.c_str(), text_.c_str());
      }
    }
  }

  std::string Output() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }

  bool Alive() {
    if (stopped_ || !child_) return false;
    platform::ExitStatus st;
    return !child_->TryWaitExit(&st);
  }

  // Runs its steps once: a test may call it and the destructor calls it again. It also does
  // nothing when the spawn failed and child_ is null.
  void Stop(Duration grace) {
    if (stopped_ || !child_) return;
    stopped_ = true;
    // The program is its own group leader; SIGTERM reaches only it, and it
    // stops its plugins itself.
    ::kill(child_->pid(), SIGTERM);
    platform::ExitStatus st;
    const TimePoint deadline = Clock::now() + grace;
    while (!child_->TryWaitExit(&st) && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
    // Done even after a clean exit, to end plugins that are still in the group.
    child_->KillGroup();
    child_->WaitExit();
    // The order matters: the reader may still be blocked in Read, so it is interrupted before the
    // join, and the child is released only once the reader no longer uses its pipe.
    child_->stdout_r.Interrupt();
    if (reader_.joinable()) reader_.join();
    child_->Release();
  }

  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  void Drain() {
    char buf[8192];
    for (;;) {
      auto n = child_->stdout_r.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      std::lock_guard<std::mutex> l(mu_);
      // Past 1 MiB the text is discarded but reading goes on, or the program would block on its
      // output. The size is checked before the append, so the text can pass the limit by less than
      // one buffer.
      if (text_.size() < (1u << 20)) text_.append(buf, *n);
      cv_.notify_all();
    }
    // Set under the lock, so that WaitLine cannot miss the wake-up between its check and its wait.
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<platform::Child> child_;
  std::thread reader_;
  // Guards text_ and ended_, which the reader thread writes. child_ and stopped_ are outside it,
  // so calls that use them belong on one thread.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  bool stopped_ = false;
};

CoreProcess::CoreProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
CoreProcess::~CoreProcess() = default;

Result<std::unique_ptr<CoreProcess>> CoreProcess::Start(const CoreOptions& opts) {
  auto impl = std::make_unique<Impl>();
  if (Err e = impl->Start(opts)) return e;
  auto line = impl->WaitLine(kServingLine, opts.start_limit);
  if (!line.ok()) return line.err();
  std::string url = TrimSpace(*line);
  size_t colon = url.rfind(':');
  int port = colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
  if (!HasPrefix(url, "http://127.0.0.1:") || port <= 0) return Errorf("unexpected address %s", url.c_str());
  auto token = ReadFile(JoinPath(opts.home, "local.token"));
  if (!token.ok()) return Wrap(token.err(), "read the local token");
  std::unique_ptr<CoreProcess> p(new CoreProcess(std::move(impl)));
  p->port_ = port;
  p->token_ = TrimSpace(*token);
  return p;
}

pid_t CoreProcess::pid() const { return impl_->pid(); }
bool CoreProcess::Alive() { return impl_->Alive(); }
std::string CoreProcess::Output() { return impl_->Output(); }
void CoreProcess::Stop(Duration grace) { impl_->Stop(grace); }

// ---- raw HTTP ---------------------------------------------------------------

std::string RawResponse::Header(const std::string& lower_name) const {
  // lower_name must be in lower case, as ParseResponse stores names that way. For a repeated
  // header this gives one value; use the multimap to see them all.
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

Json RawResponse::JsonBody() const {
  auto j = ParseJson(body);
  return j.ok() ? *j : Json();
}

namespace {

// Parses a complete response from `in`; false while more bytes are needed
// (`eof` says none will come).
bool ParseResponse(const std::string& in, bool eof, RawResponse* out, Err* err) {
  // No state is kept between calls: each one parses again from the start of `in`. A true result
  // with *err set also ends the exchange.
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
  // Checked before Content-Length, since chunked framing takes precedence in HTTP when both are
  // present.
  if (EqualFold(r.Header("transfer-encoding"), "chunked")) {
    size_t pos = 0;
    std::string body;
    for (;;) {
      size_t eol = rest.find("\r\n", pos);
      if (eol == std::string::npos) break;
      size_t n = std::strtoul(rest.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (n == 0) {
        r.body = body;
        *out = std::move(r);
        return true;
      }
      // For "5\r\nhello\r\n" eol is 1 and n is 5, so 10 bytes are needed; the data starts at 3 and
      // the next size line at 10.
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
    r.body = rest.substr(0, n);
    *out = std::move(r);
    return true;
  }
  if (r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
    *out = std::move(r);
    return true;
  }
  // With no length given, only the end of the connection marks the end of the body.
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
      // An empty part falls through to the next stage, because returning "" would tell the caller
      // that all is sent.
      if (!req_.bytes.empty()) return req_.bytes;
    }
    constexpr int64_t kPiece = 256 * 1024;
    // -1 means the filler has not begun. A filler of 600000 goes out as 262144, 262144 and 75712
    // bytes; when chunked, the first piece is headed "40000".
    if (left_ < 0) left_ = req_.filler;
    if (left_ > 0) {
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
        // The last chunk is sent even without filler or trailer. A trailer "abc" gives
        // "3\r\nabc\r\n0\r\n\r\n".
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
    // Saved first, since close may overwrite errno.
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
    // Parsed before the deadline check, so an answer completed by the last read still counts. Once
    // eof is set this returns true, which ends the loop.
    if (ParseResponse(in, eof, &resp, &err)) break;
    if (Clock::now() >= deadline) {
      err = Errorf("no complete answer in time (got %zu bytes)", in.size());
      break;
    }
    // POLLOUT is asked for only while there is something to send; an idle socket is mostly
    // writable and poll would return at once, over and over.
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int r = ::poll(&p, 1, PollMs(deadline));
    if (r < 0 && errno != EINTR) {
      err = Err::FromErrno("poll", errno);
      break;
    }
    if (r <= 0) continue;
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
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error; SIGPIPE would kill the test by
      // default. A short send moves pending_at on, and the next round sends the rest.
      ssize_t n = ::send(fd, pending.data() + pending_at, pending.size() - pending_at, MSG_NOSIGNAL);
      if (n > 0) {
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
    has_length = has_length || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding");
  }
  // A POST with an empty body still gets "Content-Length: 0". The length counts only `body`, so a
  // request that adds filler has to list its own framing header; with_length false leaves the
  // length out.
  if (with_length && !has_length && (!body.empty() || method == "POST")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  return out + body;
}

std::string MultipartHead(const std::string& field, const std::string& filename) {
  // The names go in unescaped, so a test controls the exact bytes. The file data follows directly,
  // then MultipartTail.
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// The leading line break belongs to the boundary and not to the file data.
std::string MultipartTail() { return std::string("\r\n--") + kBoundary + "--\r\n"; }

}  // namespace kavo::e2e
