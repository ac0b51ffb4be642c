// Readiness of many sockets for one thread, and a gathering send that never
// waits.
//
// POSIX (Linux) here: epoll, level-triggered, with an eventfd to wake the
// waiting thread. A Windows port would use WSAPoll (or an I/O completion
// port) with a loopback socket pair as the wake-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/sync.h"

namespace kavo::platform {

class Poller {
 public:
  // What a socket is watched for, and what Wait reports. A hang-up and an
  // error are always reported, watched or not.
  enum : uint32_t {
    kReadable = 1u << 0,
    kWritable = 1u << 1,
    kHangup = 1u << 2,  // the peer closed (or half-closed) or the socket failed
  };
  struct Event {
    uint64_t token;
    uint32_t what;
  };

  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // False when the system refused the poller (no descriptors left).
  bool Ok() const { return epoll_fd_ >= 0 && wake_fd_ >= 0; }

  // Watches `fd` for `interest`; `token` comes back in its events.
  bool Add(int fd, uint64_t token, uint32_t interest);
  bool Change(int fd, uint64_t token, uint32_t interest);
  void Remove(int fd);

  // Waits until a watched socket is ready, Wake is called or `timeout`
  // passes (negative: no limit); fills `out` (cleared first) with at most
  // `max` events. Wake-ups are not reported as events.
  void Wait(Duration timeout, size_t max, std::vector<Event>* out);

  // Makes the current or the next Wait return. Any thread may call it.
  void Wake();

 private:
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
};

// Sends, in order and with one call, what the socket takes now of several
// buffers (at most 64 are looked at), never waiting. The number of bytes
// sent (0 when the socket's buffer is full), or -1 when the connection
// failed. Single sends and the other socket calls are in socket.h.
long SendManyNow(int fd, const std::string_view* parts, size_t count);

}  // namespace kavo::platform
