// Interfaces that decouple the facades from the job service and the job
// service from the plugin host and the cloud client.
//
// Declares: Subscription, Service, the optional service interfaces
// (PluginCaller, PluginLogReader, RegistryManager, Updater; discover them
// with dynamic_cast), PluginHost, BrainDoer, RegistryDownloader, Connection
// and Connector.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/err.h"
#include "core/base/json.h"
#include "core/base/sync.h"
#include "core/contract/records.h"

namespace kavo::contract {

// Capacity of a subscriber's event queue; when full the oldest event goes.
inline constexpr size_t kSubscriberQueueSize = 64;

// One published event. Immutable: every subscriber that receives it shares
// the same record, so a publish costs one copy of the job, not one per
// subscriber.
using SharedJobEvent = std::shared_ptr<const JobEvent>;
using JobEventQueue = Queue<SharedJobEvent>;

// A stream of one job's events. `events` is closed after the terminal event
// (or when the subscriber is dropped); `unsubscribe` may be called any number
// of times.
struct Subscription {
  std::shared_ptr<JobEventQueue> events;
  std::function<void()> unsubscribe;
};

// The capability list: immutable once published, and shared. The service
// hands out the same list for as long as nothing in it changes, so a facade
// can key an encoding of it on the pointer.
using CapabilityList = std::shared_ptr<const std::vector<CapabilityInfo>>;

// The end of a job run on the caller's task: the job's final record and,
// when the job did not succeed, its structured error. A refusal before the
// job was created carries the error alone.
class [[nodiscard]] JobOutcome {
 public:
  JobOutcome(contract::Job job) : job_(std::move(job)) {}  // NOLINT: implicit by design
  JobOutcome(Err err) : err_(std::move(err)) {}            // NOLINT: implicit by design
  JobOutcome(contract::Job job, Err err) : job_(std::move(job)), err_(std::move(err)) {}

  bool ok() const { return !err_; }
  const Err& err() const { return err_; }
  // The final record, when a job was created (also on failure).
  const std::optional<contract::Job>& job() const { return job_; }
  // REQUIRES: job() holds a record.
  const contract::Job& operator*() const { return *job_; }
  const contract::Job* operator->() const { return &*job_; }

 private:
  std::optional<contract::Job> job_;
  Err err_;
};

// The job service as every facade sees it. Records returned are copies.
class Service {
 public:
  virtual ~Service() = default;

  virtual Err Cancel(const std::string& jobId) = 0;
  virtual CapabilityList Capabilities() = 0;
  virtual Err Close(const Context& ctx) = 0;
  // Installs a package file or folder on this machine.
  virtual kavo::Result<contract::Proposal> Install(const Context& ctx, const std::string& path) = 0;
  // Runs a job to its end on the caller's task; `sink` (may be empty)
  // receives every progress update.
  virtual JobOutcome Invoke(const Context& ctx, const std::string& capId, const Json& input,
                            ProgressSink sink) = 0;
  virtual kavo::Result<contract::Job> Job(const std::string& jobId) = 0;
  virtual Err Login(const Context& ctx, const std::string& pluginId) = 0;
  virtual std::vector<PluginInfo> Plugins() = 0;
  virtual std::vector<PromptInfo> Prompts() = 0;
  // The proposal of an installed plugin.
  virtual kavo::Result<contract::Proposal> Proposal(const std::string& pluginId) = 0;
  virtual kavo::Result<std::string> ReadBundleFile(const std::string& pluginId,
                                                   const std::string& file) = 0;
  virtual Err Remove(const Context& ctx, const std::string& pluginId, bool force) = 0;
  virtual Err RestartPlugin(const Context& ctx, const std::string& pluginId) = 0;
  virtual Err SetEnabled(const Context& ctx, const std::string& pluginId, bool enabled) = 0;
  virtual std::vector<SkillInfo> Skills() = 0;
  // Creates a queued job and returns at once.
  virtual kavo::Result<contract::Job> Submit(const std::string& capId, const Json& input) = 0;
  virtual kavo::Result<Subscription> Subscribe(const std::string& jobId) = 0;
  virtual std::vector<Tile> Tiles() = 0;
};

// Optional: calls an extra method a plugin declares.
class PluginCaller {
 public:
  virtual ~PluginCaller() = default;
  virtual Result<Json> CallPlugin(const Context& ctx, const std::string& pluginId,
                                  const std::string& method, const Json& params) = 0;
};

// Optional: the last lines of a plugin's log.
class PluginLogReader {
 public:
  virtual ~PluginLogReader() = default;
  virtual Result<std::string> PluginLogs(const Context& ctx, const std::string& pluginId,
                                         int lines) = 0;
};

// Optional: the remote plugin catalogue.
class RegistryManager {
 public:
  virtual ~RegistryManager() = default;
  virtual Result<Proposal> InstallFromRegistry(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<RegistryPlugin>> ListRegistry(const Context& ctx) = 0;
};

// Optional: replaces an installed plugin with a new package, rolling back
// on failure.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual Err Update(const Context& ctx, const std::string& pluginId,
                     const std::string& packagePath) = 0;
};

// The plugin host as the job service sees it.
class PluginHost {
 public:
  virtual ~PluginHost() = default;

  virtual Result<Json> Call(const Context& ctx, const std::string& pluginId,
                            const std::string& method, const Json& params) = 0;
  virtual Err Close(const Context& ctx) = 0;
  virtual Result<GenerateResult> Generate(const Context& ctx, const std::string& pluginId,
                                          const GenerateParams& params, ProgressSink progress) = 0;
  virtual std::vector<PluginStatus> List() = 0;
  virtual Err Register(const PluginSpec& spec) = 0;
  virtual Err Restart(const Context& ctx, const std::string& pluginId) = 0;
  virtual Err Start(const Context& ctx, const std::string& pluginId) = 0;
  // nullopt when the host does not know the plugin.
  virtual std::optional<PluginStatus> Status(const std::string& pluginId) = 0;
  virtual Err Stop(const Context& ctx, const std::string& pluginId, bool disable) = 0;
  virtual Err Unregister(const Context& ctx, const std::string& pluginId) = 0;
};

// The cloud client for brain pre-steps.
class BrainDoer {
 public:
  virtual ~BrainDoer() = default;
  // `body` null for none.
  virtual Result<Json> Do(const Context& ctx, const std::string& method, const std::string& path,
                          const Json& body) = 0;
};

// The cloud client for the remote plugin catalogue.
class RegistryDownloader {
 public:
  virtual ~RegistryDownloader() = default;
  // The local path of the downloaded package file.
  virtual Result<std::string> DownloadBundle(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<RegistryPlugin>> ListRegistry(const Context& ctx) = 0;
};

// What a connector yields: the service and a cleanup the caller runs
// exactly once when done with it.
struct Connection {
  std::shared_ptr<Service> service;
  std::function<void()> cleanup;
};

using Connector = std::function<Result<Connection>(const Context& ctx)>;

}  // namespace kavo::contract
