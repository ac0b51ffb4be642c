// POSIX implementation of socket.h.
//
// Windows facility                                 | here (POSIX)
// -------------------------------------------------|------------------------------------------------
// getaddrinfo, socket, bind, listen (Winsock 2)    | the same calls; SOCK_CLOEXEC
// IPV6_V6ONLY = 0 for the dual-stack listener      | the same option
// HANDLE_FLAG_INHERIT cleared on accepted sockets  | FD_CLOEXEC
// TCP_NODELAY                                      | the same option
// recv / send with a non-blocking socket           | recv / send with MSG_DONTWAIT, MSG_NOSIGNAL
// WSAPoll, WSAEventSelect + WaitForMultipleObjects | poll; the wake-up is an eventfd polled beside
//   with a manual-reset event for the wake-up      |   the socket
// FD_CLOSE through WSAEventSelect                  | the Poller (epoll) for EPOLLRDHUP (the hang-up watch)
// shutdown(SD_BOTH / SD_SEND), WSADuplicateSocket, | shutdown(SHUT_RDWR / SHUT_WR), F_DUPFD_CLOEXEC,
//   closesocket                                    |   close
#include "core/platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace kavo::platform {

namespace {

std::optional<SocketAddress> AddressOf(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (name(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {0};
  SocketAddress out;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    out.port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    out.port = ntohs(a->sin6_port);
  }
  out.ip = buf;
  return out;
}

// Adds one to the eventfd's counter, which makes it readable. Only an interrupted write is
// retried.
void Signal(int event_fd) {
  const uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(event_fd, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

}  // namespace

Result<Listener> Listen(const std::string& addr) {
  std::string host, port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    // Refuses a missing "]", nothing after it, or anything but a colon there. For "[::1]:8600"
    // close is 4, so the host is the 3 characters from index 1 and the port starts at index 6.
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Errorf("listen tcp %s: missing port in address", addr.c_str());
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return Errorf("listen tcp %s: missing port in address", addr.c_str());
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV makes the resolver refuse service names such as "http".
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An empty host means every interface: prefer the dual-stack IPv6 socket.
  const char* node = host.empty() ? "::" : host.c_str();
  int gai = ::getaddrinfo(node, port.c_str(), &hints, &res);
  if (gai != 0 && host.empty()) gai = ::getaddrinfo("0.0.0.0", port.c_str(), &hints, &res);
  if (gai != 0) return Errorf("listen tcp %s: %s", addr.c_str(), gai_strerror(gai));
  int last_errno = 0;
  const char* step = "socket";
  // The first address that binds and listens wins. step and last_errno are overwritten by each
  // failure, so the final error describes the last address tried.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      step = "socket";
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Clearing IPV6_V6ONLY overrides the system default, so that one socket also takes IPv4
    // clients. A named IPv6 host keeps the default.
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // Saved before close, which may change errno.
      last_errno = errno;
      step = "bind";
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last_errno = errno;
      step = "listen";
      ::close(fd);
      continue;
    }
    Listener l;
    l.fd = fd;
    // Asks the socket and not the request, because a requested port 0 has become a real one by
    // now.
    if (auto bound = LocalAddress(fd)) {
      l.host = bound->ip;
      l.port = bound->port;
    }
    ::freeaddrinfo(res);
    return l;
  }
  ::freeaddrinfo(res);
  // System error texts in lower case, as the rest of the log lines.
  std::string reason = strerror(last_errno);
  // "Address already in use" becomes "address already in use". tolower needs a value in unsigned
  // char range.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Errorf("listen tcp %s: %s: %s", addr.c_str(), step, reason.c_str());
}

std::optional<SocketAddress> PeerAddress(int fd) { return AddressOf(fd, ::getpeername); }
std::optional<SocketAddress> LocalAddress(int fd) { return AddressOf(fd, ::getsockname); }

void PrepareAccepted(int fd) {
  // Reads the flags first so that setting close-on-exec keeps the others.
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int64_t ReceiveNow(int fd, char* buf, size_t n, bool* would_block) {
  for (;;) {
    // MSG_DONTWAIT covers this call alone and leaves the descriptor's blocking mode as it is.
    const ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
    *would_block = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int64_t SendNow(int fd, const char* data, size_t n, bool* would_block) {
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE; SIGPIPE would by default end the process. The
    // count may be less than n, and the caller has to send the rest.
    const ssize_t r = ::send(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    *would_block = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// The counter is never read back, so it stays above zero after the first Fire and each later poll
// sees it.
WakeEvent::WakeEvent() { fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeEvent::Fire() {
  if (fd_ >= 0) Signal(fd_);
}

WaitResult WaitSocket(int fd, bool for_write, int timeout_ms, const WakeEvent* wake) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so a wait restarted after a signal gets only the time that remains.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    pollfd p[2] = {{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0}, {-1, POLLIN, 0}};
    if (wake != nullptr) p[1].fd = wake->fd_;
    int left = timeout_ms;
    if (timeout_ms > 0) {
      // Rounded up so that the wait does not end early: with 500 ms given and 180.4 ms used, 319.6
      // remain and poll gets 320. Timeouts of 0 and -1 go to poll unchanged.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      left = ms > 0 ? static_cast<int>(ms) : 0;
    }
    const int r = ::poll(p, wake != nullptr ? 2 : 1, left);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kFailed;
    }
    if (r == 0) return WaitResult::kTimeout;
    // Tested before the socket, so a fired wake wins when both are ready.
    if (wake != nullptr && p[1].revents != 0) return WaitResult::kWoken;
    return WaitResult::kReady;
  }
}

void ShutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }
void ShutdownSending(int fd) { ::shutdown(fd, SHUT_WR); }
// Sets close-on-exec in the same step as the copy, leaving no gap in which a process started by
// another thread could inherit it.
int DuplicateSocket(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
void CloseSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

// ---------------------------------------------------------------------------
// HangupWatch

HangupWatch::~HangupWatch() { Stop(); }

void HangupWatch::Start() {
  MutexLock l(&mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread(&HangupWatch::Loop, this);
}

// The flag is set before the wake, so the woken loop sees it. The join happens outside mu_,
// because the loop must take mu_ to read the flag; joining under the lock would deadlock. A
// repeated Stop finds no thread to join.
void HangupWatch::Stop() {
  std::thread t;
  {
    MutexLock l(&mu_);
    stop_ = true;
    t = std::move(thread_);
  }
  poller_.Wake();
  if (t.joinable()) t.join();
}

uint64_t HangupWatch::Watch(int fd, std::function<void()> on_gone) {
  MutexLock l(&mu_);
  // Ids start at 1, which leaves 0 to mean "no watch" in Unwatch and "no callback" in running_.
  const uint64_t id = ++next_id_;
  entries_.emplace(id, Entry{fd, std::move(on_gone)});
  // Interest in nothing: only the hang-up (and a failure) is reported. A
  // socket the system refuses to watch is never reported gone; its next
  // receive tells instead.
  (void)poller_.Add(fd, id, 0);
  return id;
}

// If the entry is still present, removing it under mu_ means the loop can no longer claim it. If
// it is gone, its callback may be under way, and the wait lasts until running_ holds another
// value.
void HangupWatch::Unwatch(uint64_t id) {
  if (id == 0) return;
  MutexLock l(&mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    poller_.Remove(it->second.fd);
    entries_.erase(it);
  }
  if (std::this_thread::get_id() != thread_.get_id()) {
    while (running_ == id) idle_cv_.Wait(&mu_);
  }
}

void HangupWatch::Loop() {
  std::vector<Poller::Event> events;
  for (;;) {
    poller_.Wait(Duration(-1), 64, &events);
    {
      MutexLock l(&mu_);
      if (stop_) return;
    }
    for (const Poller::Event& ev : events) {
      if ((ev.what & Poller::kHangup) == 0) continue;
      std::function<void()> cb;
      {
        MutexLock l(&mu_);
        auto it = entries_.find(ev.token);
        if (it == entries_.end()) continue;  // unwatched meanwhile
        poller_.Remove(it->second.fd);  // still open: its Unwatch has not run
        cb = std::move(it->second.cb);
        entries_.erase(it);
        // Set in the same locked section that erases the entry, so Unwatch finds either the entry
        // or the running id, never a gap between them.
        running_ = ev.token;
      }
      // Runs without mu_, so the callback may itself call Watch or Unwatch.
      if (cb) cb();
      {
        MutexLock l(&mu_);
        running_ = 0;
      }
      idle_cv_.SignalAll();
    }
  }
}

}  // namespace kavo::platform
