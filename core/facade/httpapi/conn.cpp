#include "core/facade/httpapi/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kavo::httpapi::internal {

namespace {

thread_local Conn* tl_conn = nullptr;

int PollTimeoutMs(Duration d) {
  if (d <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

void AddrText(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// One of the connection's addresses through `name` (getpeername or
// getsockname), asked of the kernel only until it answers.
void KnownAddr(int fd, int (*name)(int, sockaddr*, socklen_t*), Conn::Addr& addr, std::string& ip, int& port) {
  if (!addr.known) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (name(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    AddrText(ss, addr.ip, addr.port);
    addr.known = true;
  }
  ip = addr.ip;
  port = addr.port;
}

void WriteEvent(int fd) {
  uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(fd, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

}  // namespace

Conn* CurrentConn() { return tl_conn; }

void Conn::ReleaseReadBuffer() {
  if (rpos < rbuf.size()) return;  // a pipelined request is waiting
  std::string().swap(rbuf);
  rpos = 0;
}

// ---------------------------------------------------------------------------
// HangupWatch

HangupWatch::HangupWatch() { wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

HangupWatch::~HangupWatch() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void HangupWatch::Start() {
  MutexLock l(&mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread(&HangupWatch::Loop, this);
}

void HangupWatch::Stop() {
  std::thread t;
  {
    MutexLock l(&mu_);
    stop_ = true;
    t = std::move(thread_);
  }
  Wake();
  if (t.joinable()) t.join();
}

void HangupWatch::Wake() {
  if (wake_fd_ >= 0) WriteEvent(wake_fd_);
}

uint64_t HangupWatch::Watch(int fd, std::function<void()> on_gone) {
  uint64_t id;
  {
    MutexLock l(&mu_);
    id = ++next_id_;
    entries_.emplace(id, Entry{fd, std::move(on_gone)});
  }
  Wake();
  return id;
}

void HangupWatch::Unwatch(uint64_t id) {
  if (id == 0) return;
  {
    MutexLock l(&mu_);
    entries_.erase(id);
    if (std::this_thread::get_id() != thread_.get_id()) {
      while (running_ == id) idle_cv_.Wait(&mu_);
    }
  }
  Wake();
}

void HangupWatch::Loop() {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    {
      MutexLock l(&mu_);
      if (stop_) return;
      fds.push_back(pollfd{wake_fd_, POLLIN, 0});
      for (const auto& [id, e] : entries_) {
        fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
        ids.push_back(id);
      }
    }
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) continue;  // EINTR; nothing else is expected with valid arrays
    if (fds[0].revents != 0) {
      uint64_t v;
      while (::read(wake_fd_, &v, sizeof v) > 0) {
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
      std::function<void()> cb;
      {
        MutexLock l(&mu_);
        auto it = entries_.find(ids[i - 1]);
        if (it == entries_.end()) continue;  // unwatched meanwhile
        cb = std::move(it->second.cb);
        entries_.erase(it);
        running_ = ids[i - 1];
      }
      if (cb) cb();
      {
        MutexLock l(&mu_);
        running_ = 0;
      }
      idle_cv_.SignalAll();
    }
  }
}

// ---------------------------------------------------------------------------
// ConnStream

bool ConnStream::WaitFor(short events) const {
  for (;;) {
    int timeout = -1;
    if ((events & POLLIN) && c_->header_phase) {
      timeout = PollTimeoutMs(c_->header_deadline - Clock::now());
      if (timeout == 0) return false;
    }
    pollfd p{c_->fd, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;  // hang-ups and errors show in the next read/write
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool ConnStream::is_readable() const { return c_->rpos < c_->rbuf.size() || WaitFor(POLLIN); }
bool ConnStream::is_writable() const { return WaitFor(POLLOUT); }

ssize_t ConnStream::read(char* ptr, size_t size) {
  constexpr size_t kReadChunk = 4096;
  if (c_->rpos < c_->rbuf.size()) {
    const size_t n = std::min(size, c_->rbuf.size() - c_->rpos);
    std::memcpy(ptr, c_->rbuf.data() + c_->rpos, n);
    c_->rpos += n;
    return static_cast<ssize_t>(n);
  }
  for (;;) {
    ssize_t r;
    if (size >= kReadChunk) {
      r = ::recv(c_->fd, ptr, size, MSG_DONTWAIT);
    } else {
      c_->rbuf.resize(kReadChunk);
      r = ::recv(c_->fd, c_->rbuf.data(), kReadChunk, MSG_DONTWAIT);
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
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitFor(POLLIN)) return -1;
  }
}

ssize_t ConnStream::write(const char* ptr, size_t size) {
  for (;;) {
    ssize_t r = ::send(c_->fd, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitFor(POLLOUT)) return -1;
  }
}

void ConnStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  KnownAddr(c_->fd, ::getpeername, c_->remote, ip, port);
}

void ConnStream::get_local_ip_and_port(std::string& ip, int& port) const {
  KnownAddr(c_->fd, ::getsockname, c_->local, ip, port);
}

// ---------------------------------------------------------------------------
// ConnTable

ConnTable::ConnTable(Duration read_header_timeout, Duration idle_timeout, Logger log)
    : read_header_timeout_(read_header_timeout), idle_timeout_(idle_timeout), log_(std::move(log)) {
  shutdown_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ConnTable::~ConnTable() {
  if (shutdown_fd_ >= 0) ::close(shutdown_fd_);
}

void ConnTable::ServeSocket(int fd, const ProcessFn& process) {
  // Accepted sockets must not leak into plugin processes started later.
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  // Answers go out in several sends (headers, then body); without this the
  // second send of a keep-alive answer waits for the peer's delayed ACK.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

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
    pollfd p[2] = {{fd, POLLIN, 0}, {shutdown_fd_, POLLIN, 0}};
    int r;
    do {
      r = ::poll(p, 2, PollTimeoutMs(wait - (Clock::now() - start)));
    } while (r < 0 && errno == EINTR);
    if (r <= 0 || p[1].revents != 0) break;  // timeout, error or shutdown
    c.header_phase = true;
    c.header_deadline = (first ? start : Clock::now()) + read_header_timeout_;
    c.must_close = false;
    first = false;

    bool close_now = ShuttingDown();
    bool closed = false;
    bool ok = false;
    try {
      ok = process(strm, close_now, closed);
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
  watch_.Unwatch(c.watch_id);  // after this the callback no longer sees `c`
  if (linger) Linger(fd);
  {
    MutexLock l(&mu_);
    conns_.erase(&c);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// A response was sent while the client may still be sending its body.
// Closing with unread data would reset the connection and could destroy the
// response before the client reads it, so finish writing, then read and
// discard for a short while before closing.
void ConnTable::Linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  const TimePoint deadline = Clock::now() + std::chrono::milliseconds(500);
  char buf[16384];
  for (;;) {
    int timeout = PollTimeoutMs(deadline - Clock::now());
    if (timeout == 0) return;
    pollfd p[1] = {{fd, POLLIN, 0}};
    int r = ::poll(p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return;  // the client closed
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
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

void ConnTable::BeginShutdown() {
  if (shutting_down_.exchange(true)) return;
  if (shutdown_fd_ >= 0) WriteEvent(shutdown_fd_);
}

void ConnTable::CloseAll() {
  std::vector<CancelFunc> cancels;
  {
    MutexLock l(&mu_);
    for (Conn* c : conns_) {
      ::shutdown(c->fd, SHUT_RDWR);
      MutexLock cl(&c->mu);
      if (c->cancel) cancels.push_back(c->cancel);
    }
  }
  for (auto& cancel : cancels) cancel();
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
