// The job service: turns requests to use a capability into jobs, keeps the
// job history and event streams, shows the catalogue, administers plugins,
// and is the contract::Service every facade talks to.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/base/err.h"
#include "core/base/log.h"
#include "core/base/sync.h"
#include "core/config/config.h"
#include "core/contract/interfaces.h"

namespace kavo::jobs {

using namespace std::chrono_literals;

// What NewService needs. Host is required; Brain is optional.
struct Deps {
  config::Paths Paths;
  std::shared_ptr<contract::PluginHost> Host;
  std::shared_ptr<contract::BrainDoer> Brain;
  std::string CoreVersion;
  kavo::Logger Logger;

  // Durations the product fixes; tests shrink them.
  Duration DeadlineGrace = 30s;   // added to a capability's timeout
  Duration DrainTimeout = 600s;   // how long an update waits for running jobs
  Duration DrainPoll = 100ms;     // how often it looks
  Duration LoginFresh = 60s;      // a login result counts as fresh this long
  Duration ProbeTimeout = 15s;    // bound of the "auth.status" probe
};

// Builds the service: folders, registry scan, job history, registration of
// every installed, enabled plugin (login plugins are warm-started). Besides
// contract::Service the result is a contract::PluginCaller,
// contract::PluginLogReader, contract::RegistryManager and contract::Updater.
Result<std::shared_ptr<contract::Service>> NewService(Deps deps);

}  // namespace kavo::jobs
