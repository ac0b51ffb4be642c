#include "core/facade/httpapi/conn.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/platform/poller.h"

namespace kavo::httpapi::internal {

namespace {

thread_local Conn* tl_conn = nullptr;

int PollTimeoutMs(Duration d) {
  if (d <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// One of the connection's addresses (`read` is PeerAddress or
// LocalAddress), asked of the system only until it answers.
void KnownAddr(int fd, std::optional<platform::SocketAddress> (*read)(int), Conn::Addr& addr, std::string& ip,
               int& port) {
  if (!addr.known) {
    auto got = read(fd);
    if (!got) return;
    addr.ip = got->ip;
    addr.port = got->port;
    addr.known = true;
  }
  ip = addr.ip;
  port = addr.port;
}

}  // namespace

Conn* CurrentConn() { return tl_conn; }

void Conn::ReleaseReadBuffer() {
  if (rpos < rbuf.size()) return;  // a pipelined request is waiting
  std::string().swap(rbuf);
  rpos = 0;
}

// ---------------------------------------------------------------------------
// ConnStream

bool ConnStream::WaitFor(bool for_write) const {
  int timeout = -1;
  if (!for_write && c_->header_phase) {
    timeout = PollTimeoutMs(c_->header_deadline - Clock::now());
    if (timeout == 0) return false;
  }
  // Hang-ups and errors count as ready: they show in the next read/write.
  return platform::WaitSocket(c_->fd, for_write, timeout) == platform::WaitResult::kReady;
}

bool ConnStream::is_readable() const {
  if (c_->rpos < c_->rbuf.size()) return true;
  // The peer may wait for what is held (an interim "100 Continue").
  return FlushHeld() && WaitFor(false);
}
bool ConnStream::is_writable() const { return WaitFor(true); }

ssize_t ConnStream::read(char* ptr, size_t size) {
  constexpr size_t kReadChunk = 4096;
  if (c_->rpos < c_->rbuf.size()) {
    const size_t n = std::min(size, c_->rbuf.size() - c_->rpos);
    std::memcpy(ptr, c_->rbuf.data() + c_->rpos, n);
    c_->rpos += n;
    return static_cast<ssize_t>(n);
  }
  if (!FlushHeld()) return -1;
  for (;;) {
    int64_t r;
    bool would_block = false;
    if (size >= kReadChunk) {
      r = platform::ReceiveNow(c_->fd, ptr, size, &would_block);
    } else {
      c_->rbuf.resize(kReadChunk);
      r = platform::ReceiveNow(c_->fd, c_->rbuf.data(), kReadChunk, &would_block);
      if (r > 0) {
        c_->rbuf.resize(static_cast<size_t>(r));
        const size_t n = std::min(size, c_->rbuf.size());
        std::memcpy(ptr, c_->rbuf.data(), n);
        c_->rpos = n;
        return static_cast<ssize_t>(n);
      }
      c_->rbuf.clear();
      c_->rpos = 0;
    }
    if (r >= 0) return static_cast<ssize_t>(r);
    if (!would_block) return -1;
    if (!WaitFor(false)) return -1;
  }
}

ssize_t ConnStream::write(const char* ptr, size_t size) {
  // The library writes a response's status line and headers in one call,
  // then its body: a small first write waits for the next one.
  constexpr size_t kHoldLimit = 16384;
  if (c_->response_writes++ == 0 && size <= kHoldLimit) {
    c_->held.assign(ptr, size);
    return static_cast<ssize_t>(size);
  }
  if (!c_->held.empty()) return SendHeldWith(std::string_view(ptr, size)) ? static_cast<ssize_t>(size) : -1;
  for (;;) {
    bool would_block = false;
    const int64_t r = platform::SendNow(c_->fd, ptr, size, &would_block);
    if (r >= 0) return static_cast<ssize_t>(r);
    if (!would_block) return -1;
    if (!WaitFor(true)) return -1;
  }
}

bool ConnStream::FlushHeld() const { return c_->held.empty() || SendHeldWith({}); }

bool ConnStream::SendHeldWith(std::string_view more) const {
  std::string_view parts[2] = {c_->held, more};
  size_t first = 0;
  const size_t count = more.empty() ? 1 : 2;
  while (first < count) {
    const long n = platform::SendManyNow(c_->fd, parts + first, count - first);
    if (n < 0) return false;
    if (n == 0) {
      if (!WaitFor(true)) return false;
      continue;
    }
    size_t sent = static_cast<size_t>(n);
    while (first < count && sent >= parts[first].size()) sent -= parts[first++].size();
    if (first < count) parts[first].remove_prefix(sent);
  }
  c_->held.clear();
  return true;
}

void ConnStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  KnownAddr(c_->fd, platform::PeerAddress, c_->remote, ip, port);
}

void ConnStream::get_local_ip_and_port(std::string& ip, int& port) const {
  KnownAddr(c_->fd, platform::LocalAddress, c_->local, ip, port);
}

// ---------------------------------------------------------------------------
// ConnTable

ConnTable::ConnTable(Duration read_header_timeout, Duration idle_timeout, Logger log)
    : read_header_timeout_(read_header_timeout), idle_timeout_(idle_timeout), log_(std::move(log)), streams_(log_) {}

ConnTable::~ConnTable() = default;

void ConnTable::ServeSocket(int fd, const ProcessFn& process) {
  platform::PrepareAccepted(fd);

  Conn c;
  c.fd = fd;
  c.table = this;
  {
    MutexLock l(&mu_);
    conns_.insert(&c);
  }
  // One hang-up watch for the connection's whole life (not one per request:
  // registering wakes the watch thread, which would cost every keep-alive
  // request two thread switches). A hang-up cancels the request under way;
  // between requests there is nothing to cancel and the next read ends the
  // connection anyway.
  Conn* cp = &c;
  c.watch_id = watch_.Watch(fd, [cp] {
    CancelFunc cancel;
    {
      MutexLock l(&cp->mu);
      cancel = cp->cancel;
    }
    if (cancel) cancel();
  });
  tl_conn = &c;
  ConnStream strm(&c);
  bool first = true;
  bool linger = false;
  while (!ShuttingDown()) {
    // A new connection gets the header timeout for its first request; a
    // kept-alive one may idle for the idle timeout between requests.
    TimePoint start = Clock::now();
    Duration wait = first ? read_header_timeout_ : idle_timeout_;
    // A pipelined request may be in the read buffer already, with nothing
    // more to come on the socket.
    const bool buffered = c.rpos < c.rbuf.size();
    if (!buffered && platform::WaitSocket(fd, false, PollTimeoutMs(wait - (Clock::now() - start)), &shutdown_) !=
                         platform::WaitResult::kReady) {
      break;  // timeout, error or shutdown
    }
    c.header_phase = true;
    c.header_deadline = (first ? start : Clock::now()) + read_header_timeout_;
    c.must_close = false;
    first = false;

    bool close_now = ShuttingDown();
    bool closed = false;
    bool ok = false;
    c.response_writes = 0;
    try {
      ok = process(strm, close_now, closed);
      // A response without a body (or an error page the library wrote and
      // gave up after) still holds its headers.
      if (!c.handed_over && !strm.FlushHeld()) ok = false;
    } catch (const std::exception& e) {
      log_.Error("http handler panic", {{"path", c.req ? c.req->path : std::string()}, {"panic", e.what()}});
    } catch (...) {
      log_.Error("http handler panic", {{"path", c.req ? c.req->path : std::string()}, {"panic", "unknown"}});
    }
    bool unread_body = c.req && c.req->has_body && !c.req->body_consumed;
    EndRequest(&c);
    if (unread_body) linger = true;
    if (!ok || closed || close_now || c.must_close || unread_body) break;
  }
  tl_conn = nullptr;
  if (c.handed_over) return;  // unwatched and unlisted already; the socket is the stream's
  watch_.Unwatch(c.watch_id);  // after this the callback no longer sees `c`
  if (linger) Linger(fd);
  {
    MutexLock l(&mu_);
    conns_.erase(&c);
  }
  platform::ShutdownSocket(fd);
  platform::CloseSocket(fd);
}

// A response was sent while the client may still be sending its body.
// Closing with unread data would reset the connection and could destroy the
// response before the client reads it, so finish writing, then read and
// discard for a short while before closing.
void ConnTable::Linger(int fd) {
  platform::ShutdownSending(fd);
  const TimePoint deadline = Clock::now() + std::chrono::milliseconds(500);
  char buf[16384];
  for (;;) {
    int timeout = PollTimeoutMs(deadline - Clock::now());
    if (timeout == 0) return;
    if (platform::WaitSocket(fd, false, timeout) != platform::WaitResult::kReady) return;
    bool would_block = false;
    const int64_t n = platform::ReceiveNow(fd, buf, sizeof buf, &would_block);
    if (n == 0) return;  // the client closed
    if (n < 0 && !would_block) return;
  }
}

RequestState& ConnTable::BeginRequest(Conn* c) {
  if (!c->req) {
    auto [ctx, cancel] = WithCancel(base_);
    c->req.emplace();
    c->req->ctx = ctx;
    c->req->cancel = cancel;
    {
      MutexLock l(&c->mu);
      c->cancel = cancel;
    }
  }
  c->header_phase = false;  // headers are in; body reads wait without a deadline
  return *c->req;
}

void ConnTable::EndRequest(Conn* c) {
  if (!c->req) return;
  {
    MutexLock l(&c->mu);
    c->cancel = nullptr;
  }
  if (c->req->cancel) c->req->cancel();
  c->req.reset();
}

void ConnTable::HandOverStream(Conn* c, contract::Subscription sub, TimePoint next_ping, Duration heartbeat) {
  // Off every list first: once adopted the socket may be closed (and its
  // number reused) at any moment.
  watch_.Unwatch(c->watch_id);
  c->watch_id = 0;
  {
    MutexLock l(&mu_);
    conns_.erase(c);
  }
  c->handed_over = true;
  streams_.Adopt(c->fd, std::move(sub), next_ping, heartbeat);
}

void ConnTable::BeginShutdown() {
  if (!shutting_down_.exchange(true)) shutdown_.Fire();
  streams_.Close();
}

void ConnTable::CloseAll() {
  std::vector<CancelFunc> cancels;
  {
    MutexLock l(&mu_);
    for (Conn* c : conns_) {
      platform::ShutdownSocket(c->fd);
      MutexLock cl(&c->mu);
      if (c->cancel) cancels.push_back(c->cancel);
    }
  }
  for (auto& cancel : cancels) cancel();
  streams_.Close();
}

int ConnTable::Open() const {
  MutexLock l(&mu_);
  return static_cast<int>(conns_.size());
}

bool HttpCore::process_and_close_socket(socket_t sock) {
  table_->ServeSocket(sock, [this](httplib::Stream& strm, bool close, bool& closed) {
    return process_request(strm, close, closed, nullptr);
  });
  return true;
}

}  // namespace kavo::httpapi::internal
