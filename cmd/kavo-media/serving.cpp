#include "cmd/kavo-media/serving.h"

namespace kavo::cmd {

Serving::Serving(std::unique_ptr<httpapi::Server> server, std::shared_ptr<contract::Service> service,
                 int listen_fd, const Logger& log)
    : server_(std::move(server)), service_(std::move(service)), task_(log) {
  // Every request's context descends from this one, not from the signal
  // context, so that requests end exactly when the stop says so.
  auto [base, cancel] = WithCancel(Context::Background());
  cancel_base_ = cancel;
  httpapi::Server* s = server_.get();
  task_.Go("http server", [this, s, listen_fd, base = base] { served_.Set(s->Serve(listen_fd, base)); });
}

Serving::~Serving() {
  // Not stopped yet (a test, an early return): stop at once.
  cancel_base_();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  (void)server_->Shutdown(ctx);
  server_->CloseConnections();
  task_.Wait();
}

Err Serving::Result() const {
  auto r = served_.Get();
  return r ? *r : Err();
}

bool Serving::Stop(const StopTimes& times) {
  cancel_base_();
  auto [ctx, cancel] = WithTimeout(Context::Background(), times.requests);
  const bool finished = !server_->Shutdown(ctx);
  cancel();
  if (finished) {
    task_.Wait();
    return true;
  }
  // Closing a connection cancels its request's context, which every
  // well-behaved handler obeys at once; the server's task ends when the last
  // handler has returned. One that does not return by then is abandoned.
  server_->CloseConnections();
  return task_.Wait(Clock::now() + times.unwind);
}

void CloseService(contract::Service& svc, const Logger& logger, Duration limit) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  if (Err e = svc.Close(ctx)) logger.Warn("service close", {{"err", e}});
  cancel();
}

bool ShutDown(std::unique_ptr<Serving> serving, contract::Service& svc, const Logger& logger, const StopTimes& times,
              Duration service_close) {
  const bool ended = serving->Stop(times);
  if (!ended) {
    logger.Warn("http shutdown: requests still running were abandoned");
    // Their handlers still use the server and the service: both stay in
    // place until the process exits, which it does right after this.
    (void)serving.release();
  }
  serving.reset();
  CloseService(svc, logger, service_close);
  return ended;
}

}  // namespace kavo::cmd
