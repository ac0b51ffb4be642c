// The HTTP server of server mode on a task of its own, and its bounded stop:
// a request handler stuck in a call that ignores cancellation must not hold
// the process open, nor delay the close of the job service that cancels the
// jobs.
#pragma once

#include <chrono>
#include <memory>

#include "core/base/context.h"
#include "core/base/err.h"
#include "core/base/log.h"
#include "core/base/sync.h"
#include "core/base/task_group.h"
#include "core/contract/interfaces.h"
#include "core/facade/httpapi/server.h"

namespace kavo::cmd {

struct StopTimes {
  // Active requests may finish within this, then every connection is closed.
  Duration requests = std::chrono::seconds(5);
  // Handlers whose connection was closed (and context cancelled) return
  // within this, or are abandoned.
  Duration unwind = std::chrono::seconds(1);
};

class Serving {
 public:
  // Serves `listen_fd` (now owned by the server) on a background task. The
  // service is kept alive for as long as this object, since handlers use it.
  Serving(std::unique_ptr<httpapi::Server> server, std::shared_ptr<contract::Service> service, int listen_fd,
          const Logger& log);
  // REQUIRES: Stop was not called or returned true: an abandoned handler
  // still uses the server and the service.
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // Ready when the server stopped by itself; Result() is then why (no error
  // when it was stopped by Stop).
  const Signal& Ended() const { return served_.Ready(); }
  Err Result() const;

  // Cancels every request's context, stops accepting, lets the active
  // requests finish within `times.requests`, then closes every connection
  // and waits `times.unwind` for their handlers. True when serving ended;
  // false when a handler still runs: it is abandoned, and this object must
  // then outlive it (in server mode: live until the process exits).
  bool Stop(const StopTimes& times);

 private:
  std::unique_ptr<httpapi::Server> server_;
  std::shared_ptr<contract::Service> service_;
  CancelFunc cancel_base_;
  OneShot<Err> served_;
  TaskGroup task_;
};

// Closes the job service within `limit`; a failure is only logged.
void CloseService(contract::Service& svc, const Logger& logger, Duration limit = std::chrono::seconds(20));

// The end of server mode, in order: the requests (bounded by `times`; those
// still running are abandoned together with `serving`), then the job service
// within `service_close`. True when every request ended; false when `serving`
// was abandoned (left allocated for the handlers still running).
bool ShutDown(std::unique_ptr<Serving> serving, contract::Service& svc, const Logger& logger, const StopTimes& times,
              Duration service_close = std::chrono::seconds(20));

}  // namespace kavo::cmd
