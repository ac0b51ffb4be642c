/*
 * Watches sockets through a level-triggered epoll set and sends gathered buffers without blocking.
 * Add and Change store a token with the descriptor, and Wait returns that token with epoll's bits
 * translated to the class's own. Wake writes to an eventfd registered in the same set, which ends
 * a Wait from another thread. SendManyNow uses none of this state.
 */
#include "core/platform/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>

namespace kavo::platform {

namespace {

uint32_t EpollMask(uint32_t interest) {
  // EPOLLRDHUP has to be requested, unlike EPOLLHUP and EPOLLERR, so even an interest of 0 reports
  // a half-close.
  uint32_t m = EPOLLRDHUP;
  if (interest & Poller::kReadable) m |= EPOLLIN;
  if (interest & Poller::kWritable) m |= EPOLLOUT;
  return m;
}

// The wake-up descriptor's token; sockets are registered with their own.
constexpr uint64_t kWakeToken = ~uint64_t{0};

}  // namespace

Poller::Poller() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ >= 0 && wake_fd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeToken;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  }
}

Poller::~Poller() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Poller::Add(int fd, uint64_t token, uint32_t interest) {
  epoll_event ev{};
  ev.events = EpollMask(interest);
  ev.data.u64 = token;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool Poller::Change(int fd, uint64_t token, uint32_t interest) {
  epoll_event ev{};
  ev.events = EpollMask(interest);
  ev.data.u64 = token;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void Poller::Remove(int fd) { ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

void Poller::Wait(Duration timeout, size_t max, std::vector<Event>* out) {
  out->clear();
  int ms = -1;
  if (timeout >= Duration::zero()) {
    // Rounds up: 300 microseconds become 1 ms, not 0, which would make a waiting loop spin.
    auto c = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    ms = c > 0x7fffffff ? 0x7fffffff : static_cast<int>(c);
  }
  epoll_event got[256];
  const size_t room = max + 1 < std::size(got) ? max + 1 : std::size(got);  // + the wake-up
  int n = ::epoll_wait(epoll_fd_, got, static_cast<int>(room), ms);
  // A failed wait, EINTR included, gives n = -1 and leaves `out` empty, just like a timeout.
  for (int i = 0; i < n; ++i) {
    if (got[i].data.u64 == kWakeToken) {
      uint64_t v;
      // Reading resets the counter, merging several wake-ups into one; left unread, it would end
      // every later Wait at once.
      while (::read(wake_fd_, &v, sizeof v) > 0) {
      }
      continue;
    }
    uint32_t what = 0;
    if (got[i].events & EPOLLIN) what |= kReadable;
    if (got[i].events & EPOLLOUT) what |= kWritable;
    if (got[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) what |= kHangup;
    out->push_back(Event{got[i].data.u64, what});
  }
}

void Poller::Wake() {
  uint64_t one = 1;
  ssize_t r;
  do {
    // EAGAIN needs no retry: the counter is then full, so a wake-up is already pending.
    r = ::write(wake_fd_, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

long SendManyNow(int fd, const std::string_view* parts, size_t count) {
  iovec iov[64];
  const size_t n = count < std::size(iov) ? count : std::size(iov);
  for (size_t i = 0; i < n; ++i) {
    iov[i].iov_base = const_cast<char*>(parts[i].data());
    iov[i].iov_len = parts[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. A short count may end inside
    // a part.
    ssize_t r = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

}  // namespace kavo::platform
