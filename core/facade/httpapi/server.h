// The local HTTP API: the request gate, the JSON endpoints, job event
// streams, uploads, output files and the embedded page, over cpp-httplib
// (kept out of this header).
//
// Life cycle (server mode):
//   auto l = platform::Listen("127.0.0.1:8600");       // reserve the port first
//   ... build the service ...
//   auto srv = httpapi::Server::New(opts);
//   std::thread t([&] { result = (*srv)->Serve(l->fd, base_ctx); });
//   ... on interrupt: cancel base_ctx;
//   if ((*srv)->Shutdown(ctx_with_5s_deadline)) (*srv)->CloseConnections();
//   t.join();  then close the service.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/err.h"
#include "core/base/log.h"
#include "core/contract/interfaces.h"

namespace kavo::httpapi {

struct Options {
  contract::Service* Service = nullptr;  // not owned; must outlive the server
  std::string OutputsRoot;               // files served by /api/files; uploads go below it
  std::string Token;                     // the local access token (empty: every /api/ call refused)
  std::string Version;                   // "1.2.0"
  std::string UpdatedAt;                 // "09/11/2026"
  std::vector<std::string> AllowedHosts; // extra Host names (see gate.h for the forms)
  Logger Log;                            // default: discard

  // Keep-alive comment interval on event streams.
  Duration Heartbeat = std::chrono::seconds(15);
  // Time allowed to read a request's headers; idle keep-alive lifetime.
  Duration ReadHeaderTimeout = std::chrono::seconds(10);
  Duration IdleTimeout = std::chrono::seconds(120);
  // Body caps of the streaming uploads.
  int64_t MediaUploadLimit = 209715200;    // 200 MiB
  int64_t PackageUploadLimit = 524288000;  // 500 MiB
  // Folder for temporary package files; empty: $TMPDIR, else /tmp.
  std::string TempDir;
  // Connection workers: resident, cap, idle time before a spare one retires.
  int MinWorkers = 4;
  int MaxWorkers = 1024;
  Duration WorkerIdle = std::chrono::seconds(30);
};

class Server {
 public:
  // Builds the server and its route table. Fails only on a missing service.
  static Result<std::unique_ptr<Server>> New(Options opts);
  ~Server();  // shuts down and closes connections if still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on an already listening socket, which the server now owns, until
  // Shutdown. Every request's context is a child of `base`: cancelling it
  // ends event streams and cancels running operations. Returns no error when
  // ended by Shutdown, an error when accepting failed. Call once.
  Err Serve(int listen_fd, const Context& base);

  // Stops accepting, closes idle connections, and waits until the active
  // requests have finished or `ctx` ends (then its error is returned and the
  // connections are still open: call CloseConnections).
  Err Shutdown(const Context& ctx);

  // Closes every connection at once; their requests' contexts are cancelled.
  void CloseConnections();

  // Live connection workers (for tests and diagnostics).
  int Workers() const;

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavo::httpapi
