// TCP sockets as the HTTP server uses them: the listener and its address
// rules, the calls on an accepted connection (wait, receive and send without
// blocking, addresses, shutdown), a wake-up that ends every wait, and a watch
// that tells when peers hang up. Sockets are plain descriptor numbers here:
// the HTTP library owns the accepted ones.
//
// socket_posix.cpp is the POSIX implementation; its header comment maps each
// facility to the Winsock call a port would use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "core/base/err.h"
#include "core/base/mutex.h"
#include "core/platform/poller.h"

namespace kavo::platform {

// A listening TCP socket (close-on-exec) and the address it is bound to.
struct Listener {
  int fd = -1;
  std::string host;  // as bound ("127.0.0.1", "::1", "0.0.0.0" ...)
  int port = 0;      // the actual port (a requested 0 is resolved)
};

// Opens a listener on "host:port" exactly as given: "[::1]:0" for an IPv6
// host, ":8600" for every interface (one dual-stack socket when the system
// has IPv6, else IPv4), a numeric port only. Errors read
// "listen tcp <addr>: <reason>", the reason being "missing port in
// address", the resolver's text, or the failing step and the system's
// reason ("bind: address already in use").
Result<Listener> Listen(const std::string& addr);

// One end of a connection as text.
struct SocketAddress {
  std::string ip;  // "127.0.0.1", "::1"
  int port = 0;
};
// The peer's and the socket's own address; nothing when the system cannot
// tell (the socket is gone).
std::optional<SocketAddress> PeerAddress(int fd);
std::optional<SocketAddress> LocalAddress(int fd);

// Readies an accepted connection: close-on-exec (it must not leak into
// plugin processes started later) and small writes sent at once (an answer
// goes out in several sends; without this the second waits for the peer's
// delayed acknowledgement).
void PrepareAccepted(int fd);

// One receive or send that never waits. Returns the byte count (0 from
// ReceiveNow: the peer has finished sending), or -1 with *would_block set
// when the call would have to wait and clear on a real failure. A vanished
// peer is an error, never a signal.
int64_t ReceiveNow(int fd, char* buf, size_t n, bool* would_block);
int64_t SendNow(int fd, const char* data, size_t n, bool* would_block);

enum class WaitResult { kReady, kTimeout, kWoken, kFailed };
class WakeEvent;
// Waits until `fd` can be read (or written with `for_write`), `wake` (when
// given) has fired, or `timeout_ms` has passed (-1: no limit). Hang-ups and
// socket errors count as ready: the next receive or send reports them.
WaitResult WaitSocket(int fd, bool for_write, int timeout_ms, const WakeEvent* wake = nullptr);

// A one-way switch that ends waits: once fired it stays fired.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  void Fire();

 private:
  friend WaitResult WaitSocket(int, bool, int, const WakeEvent*);
  int fd_ = -1;
};

// Ends both directions (ShutdownSocket) or only the sending one: blocked
// receives and accepts on the socket return. The descriptor stays open.
void ShutdownSocket(int fd);
void ShutdownSending(int fd);
// A second descriptor for the socket (close-on-exec), or -1.
int DuplicateSocket(int fd);
void CloseSocket(int fd);

// Watches sockets for the peer hanging up and runs a callback once for
// each, on one thread of its own. Watching and unwatching do not wake that
// thread (each connection watches once for its whole life, an event stream
// connection once per stream).
class HangupWatch {
 public:
  HangupWatch() = default;
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;
  void Start() EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);
  // Returns an id for Unwatch. `on_gone` runs on the watch thread.
  uint64_t Watch(int fd, std::function<void()> on_gone) EXCLUDES(mu_);
  // After Unwatch returns the callback is not running and will not run
  // (unless Unwatch is called from the callback itself). Must come before
  // the socket is closed.
  void Unwatch(uint64_t id) EXCLUDES(mu_);

 private:
  void Loop() EXCLUDES(mu_);

  struct Entry {
    int fd;
    std::function<void()> cb;
  };
  Mutex mu_;
  CondVar idle_cv_;  // running_ changed
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  uint64_t running_ GUARDED_BY(mu_) = 0;  // id whose callback runs now
  bool stop_ GUARDED_BY(mu_) = false;
  // Every watched socket, its entry's id as the token. Added and removed
  // under mu_, so a token found in an event is looked up against the
  // entries as they are.
  Poller poller_;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace kavo::platform
