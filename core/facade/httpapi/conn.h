// Connections under our control. cpp-httplib runs each accepted socket
// through a private virtual that we override, so that the server can
//  - wait for the next request on an idle keep-alive connection without
//    polling and close idle connections at once on shutdown,
//  - bound the time to read request headers,
//  - list every open connection and close them all on demand,
//  - give each request a context that ends when the client goes away.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "core/base/context.h"
#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/base/sync.h"
#include "core/platform/socket.h"
#include "core/contract/interfaces.h"
#include "core/facade/httpapi/event_streams.h"

namespace kavo::httpapi::internal {

// Per-request state, alive from the first hook that sees the request to
// the end of its response (event streams included).
struct RequestState {
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::string path;                      // as requested (routing rewrites req.path)
  const void* route = nullptr;           // the matched route
  std::map<std::string, std::string> vars;
  bool has_body = false;
  bool body_consumed = false;
};

class ConnTable;

// One accepted connection.
struct Conn {
  int fd = -1;
  ConnTable* table = nullptr;
  bool header_phase = true;
  TimePoint header_deadline;
  bool must_close = false;  // the request's body was left unread
  std::optional<RequestState> req;

  // Bytes received but not yet handed to the parser, which asks for request
  // lines one byte at a time; kept per connection so pipelined requests
  // survive from one request to the next.
  std::string rbuf;
  size_t rpos = 0;
  // Frees the read buffer when it holds nothing unread: for a connection
  // that will only write from now on (an event stream), so that each open
  // stream does not keep 4 KiB it will never use.
  void ReleaseReadBuffer();

  // The peer's address and our own, read once (they do not change while the
  // connection lives; the library asks for both on every request).
  struct Addr {
    bool known = false;
    std::string ip;
    int port = 0;
  };
  Addr remote, local;

  // A response's first write (its status line and headers) is held back
  // until the body's first bytes, so that both leave in one send; it goes
  // out alone before any read and when the request ends.
  std::string held;
  int response_writes = 0;  // writes of the current response so far

  // Set when an event stream took the socket over: the connection's own
  // loop then neither reads, writes nor closes it again.
  bool handed_over = false;

  Mutex mu;                           // against CloseAll and the hang-up watch
  CancelFunc cancel GUARDED_BY(mu);   // the current request's, if any
  uint64_t watch_id = 0;    // the connection's hang-up watch
};

// The connection of the calling thread while it serves a request.
Conn* CurrentConn();

// Reads and writes the socket; reads of the request headers are bounded by
// the connection's header deadline, other waits end when the socket is shut.
class ConnStream : public httplib::Stream {
 public:
  explicit ConnStream(Conn* c) : c_(c) {}
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return c_->fd; }

  // Sends what a response holds back (see Conn::held); false when the
  // connection failed.
  bool FlushHeld() const;

 private:
  bool WaitFor(bool for_write) const;
  // Sends the held bytes followed by `more`, all of it.
  bool SendHeldWith(std::string_view more) const;
  Conn* c_;
};

// The open connections and the server-wide shutdown state.
class ConnTable {
 public:
  ConnTable(Duration read_header_timeout, Duration idle_timeout, Logger log);
  ~ConnTable();

  // Every request's context is a child of `base`; open event streams end
  // when it ends.
  void SetBase(const Context& base) {
    base_ = base;
    streams_.EndWith(base);
  }
  const Context& Base() const { return base_; }
  platform::HangupWatch& Watch() { return watch_; }

  // Serves one accepted socket to its end; `process` handles one request.
  using ProcessFn = std::function<bool(httplib::Stream&, bool close, bool& closed)>;
  void ServeSocket(int fd, const ProcessFn& process);

  // Starts the state of the current request (idempotent).
  RequestState& BeginRequest(Conn* c);

  // Hands the connection of the calling request to the event stream writer,
  // which owns its socket from now on (see event_streams.h). The request
  // must end right after without touching the socket.
  void HandOverStream(Conn* c, contract::Subscription sub, TimePoint next_ping, Duration heartbeat) EXCLUDES(mu_);
  // Event streams handed over and still open.
  int OpenStreams() const { return streams_.Open(); }

  // No more requests: idle connections close now, active ones after their
  // current request; open event streams end now.
  void BeginShutdown();
  bool ShuttingDown() const { return shutting_down_.load(); }
  // Shuts every socket, cancels every request context and ends every
  // event stream.
  void CloseAll() EXCLUDES(mu_);
  int Open() const EXCLUDES(mu_);

 private:
  void EndRequest(Conn* c);
  void Linger(int fd);

  const Duration read_header_timeout_;
  const Duration idle_timeout_;
  const Logger log_;
  Context base_ = Context::Background();
  platform::HangupWatch watch_;
  EventStreams streams_;
  platform::WakeEvent shutdown_;  // fired once shutdown began
  std::atomic<bool> shutting_down_{false};
  mutable Mutex mu_;
  std::set<Conn*> conns_ GUARDED_BY(mu_);
};

// cpp-httplib's server with our connection handling.
class HttpCore : public httplib::Server {
 public:
  explicit HttpCore(ConnTable* table) : table_(table) {}
  // Takes an already listening socket as the server socket.
  void Adopt(int fd) { svr_sock_ = fd; }

 private:
  bool process_and_close_socket(socket_t sock) override;
  ConnTable* table_;
};

}  // namespace kavo::httpapi::internal
