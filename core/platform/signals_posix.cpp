#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/platform/signals.h"

namespace kavo::platform {

namespace {

// Written by the handler (async-signal-safe), read by the watcher thread.
int g_wake_fd = -1;

void OnSignal(int signo) {
  const int saved = errno;
  const char b = static_cast<char>(signo);
  if (g_wake_fd >= 0) (void)!::write(g_wake_fd, &b, 1);
  errno = saved;
}

}  // namespace

struct InterruptContext::State {
  int pipe_fds[2] = {-1, -1};
  struct sigaction old_int {};
  struct sigaction old_term {};
  std::thread watcher;
  CancelFunc cancel;
};

InterruptContext::InterruptContext(const Context& parent)
    : s_(std::make_unique<State>()), ctx_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  s_->cancel = cancel;
  if (::pipe2(s_->pipe_fds, O_CLOEXEC) != 0) return;  // no delivery; the context still works
  g_wake_fd = s_->pipe_fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &s_->old_int);
  ::sigaction(SIGTERM, &sa, &s_->old_term);
  const int rfd = s_->pipe_fds[0];
  s_->watcher = std::thread([rfd, cancel = s_->cancel] {
    char b;
    for (;;) {
      ssize_t n = ::read(rfd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // 0 is the release byte
      cancel();
    }
  });
}

InterruptContext::~InterruptContext() {
  if (s_->watcher.joinable()) {
    ::sigaction(SIGINT, &s_->old_int, nullptr);
    ::sigaction(SIGTERM, &s_->old_term, nullptr);
    const char stop = 0;
    (void)!::write(s_->pipe_fds[1], &stop, 1);
    s_->watcher.join();
    g_wake_fd = -1;
  }
  for (int fd : s_->pipe_fds) {
    if (fd >= 0) ::close(fd);
  }
  s_->cancel();
}

}  // namespace kavo::platform
