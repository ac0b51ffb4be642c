/*
 * Wires a cloud client and a plugin host into a job service and hands it out as a
 * contract::Service. BuildService does the wiring; LocalConnector wraps it in a function that
 * first creates the data folders and pairs the service with a cleanup. Each build makes its own
 * client, host and service, so closing one does not touch another.
 */
#include "cmd/kavo-media/assembly.h"

#include <chrono>

#include "cmd/kavo-media/app.h"
#include "core/brain/client.h"
#include "core/jobs/service.h"
#include "core/pluginmgr/pluginmgr.h"

namespace kavo::cmd {

using namespace std::chrono_literals;

Result<std::shared_ptr<contract::Service>> BuildService(const Context& /*ctx*/, const config::Config& cfg,
                                                        const Logger& logger) {
  brain::Config bc;
  bc.BaseURL = cfg.settings.Brain.BaseURL;
  bc.ClientID = cfg.settings.Brain.ClientID;
  bc.AppSecret = cfg.settings.Brain.AppSecret;
  bc.CacheDir = cfg.paths.BrainCacheDir;
  std::shared_ptr<brain::Client> cloud = brain::Client::New(std::move(bc));

  pluginmgr::Options po;
  po.CoreVersion = kVersion;
  po.Log = logger;
  pluginmgr::Manager::Timings timings;
  timings.cancelWait = 5s;
  timings.deadlineGrace = 5s;
  timings.termGrace = 3s;
  // The local shared pointer stays valid after `deps` is moved away, so the host can still be
  // closed if the job service fails.
  auto host = std::make_shared<pluginmgr::Manager>(pluginmgr::ApplyDefaults(po), timings);

  jobs::Deps deps;
  deps.Paths = cfg.paths;
  deps.Host = host;
  deps.Brain = cloud;
  deps.CoreVersion = kVersion;
  deps.Logger = logger;
  auto svc = jobs::NewService(std::move(deps));
  if (!svc.ok()) {
    // A fresh context with its own limit, so the host gets up to 10 s to close even when the
    // caller's context is already cancelled.
    auto [close_ctx, cancel] = WithTimeout(Context::Background(), 10s);
    (void)host->Close(close_ctx);
    cancel();
    return svc.err();
  }
  return std::shared_ptr<contract::Service>(*svc);
}

contract::Connector LocalConnector(const config::Config& cfg, const Logger& logger) {
  // Captured by value, because the connector may run long after the caller's configuration and
  // logger are gone.
  return [cfg, logger](const Context& ctx) -> Result<contract::Connection> {
    if (Err e = config::EnsureDirs(cfg.paths)) return e;
    auto svc = BuildService(ctx, cfg, logger);
    if (!svc.ok()) return svc.err();
    std::shared_ptr<contract::Service> service = *svc;
    contract::Connection conn;
    conn.service = service;
    // The captured pointer keeps the service alive for as long as the cleanup exists.
    conn.cleanup = [service] {
      // Independent of the caller's context, which may already be over.
      auto [close_ctx, cancel] = WithTimeout(Context::Background(), 15s);
      (void)service->Close(close_ctx);
      cancel();
    };
    return conn;
  };
}

}  // namespace kavo::cmd
