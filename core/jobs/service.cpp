// Construction and shutdown of the job service.
#include "core/jobs/internal.h"

#include "core/contract/errors.h"
#include "core/platform/fs.h"

namespace kavo::jobs {

Service::Service(Deps deps)
    : paths_(std::move(deps.Paths)),
      host_(std::move(deps.Host)),
      brain_(std::move(deps.Brain)),
      core_version_(std::move(deps.CoreVersion)),
      log_(std::move(deps.Logger)),
      deadline_grace_(deps.DeadlineGrace),
      drain_timeout_(deps.DrainTimeout),
      drain_poll_(deps.DrainPoll),
      login_fresh_(deps.LoginFresh),
      probe_timeout_(deps.ProbeTimeout),
      ctx_(Context::Background()),
      store_(paths_.JobsFile, log_),
      tasks_(log_) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Service::~Service() {
  // Tasks hold a reference to the service, so none runs any more; release
  // the root context.
  if (cancel_) cancel_();
}

Result<std::shared_ptr<Service>> Service::New(Deps deps) {
  if (!deps.Host) return Err::New("jobs: Deps.Host is required");
  const config::Paths& p = deps.Paths;
  for (const std::string& dir : {p.PluginsDir, p.PluginsData, p.OutputsRoot, p.LogsDir,
                                 p.JobsFile.empty() ? std::string() : DirName(p.JobsFile),
                                 p.StateFile.empty() ? std::string() : DirName(p.StateFile)}) {
    if (dir.empty()) continue;
    if (Err e = MkdirAll(dir, 0755)) return e;
  }
  std::shared_ptr<Service> s(new Service(std::move(deps)));
  if (Err e = s->Init()) return e;
  return s;
}

Result<std::shared_ptr<contract::Service>> NewService(Deps deps) {
  auto s = Service::New(std::move(deps));
  if (!s.ok()) return s.err();
  return std::shared_ptr<contract::Service>(*s);
}

Err Service::Init() {
  registry::Options o;
  o.PluginsDir = paths_.PluginsDir;
  o.StateFile = paths_.StateFile;
  o.Dev = paths_.DevPlugins;
  o.Log = log_;
  reg_ = registry::Registry::New(std::move(o));
  if (Err e = reg_->Scan()) return e;
  // The history is loaded before any plugin is registered or job created.
  store_.LoadJobs();
  auto snap = reg_->Cur();
  for (const auto& p : snap->plugins) {
    if (p->State != contract::kStateInstalled || !p->Enabled) continue;
    RegisterPlugin(*p).IgnoreError();  // failures are logged inside
  }
  return Err();
}

contract::PluginSpec Service::Spec(const registry::Plugin& p) const {
  contract::PluginSpec s;
  s.Manifest = p.Manifest;
  s.Dir = p.Dir;
  if (!paths_.PluginsData.empty()) s.DataDir = JoinPath(paths_.PluginsData, p.ID);
  s.OutputRoot = paths_.OutputsRoot;
  s.LogDir = paths_.LogsDir;
  s.CoreVersion = core_version_;
  return s;
}

Err Service::RegisterPlugin(const registry::Plugin& p) {
  contract::PluginSpec s = Spec(p);
  if (!s.DataDir.empty()) {
    if (Err e = MkdirAll(s.DataDir, 0755)) {
      log_.Warn("create plugin data dir", {{"plugin", p.ID}, {"err", e}});
    }
  }
  if (Err e = host_->Register(s)) {
    log_.Warn("host register failed", {{"plugin", p.ID}, {"err", e}});
    return e;
  }
  if (p.Manifest && p.Manifest->RequiresLogin) {
    {
      MutexLock l(&mu_);
      if (closed_) return Err();
      wg_.Add(1);
    }
    std::string id = p.ID;
    Context root = ctx_;
    auto host = host_;
    Logger log = log_;
    SpawnTask("warm start", [id, root, host, log] {
      // A start cut short by the service's own closing is no failure (a
      // command that ends within a second closes it that early).
      Err e = host->Start(root, id);
      if (e && !root.IsDone()) log.Warn("warm start failed", {{"plugin", id}, {"err", e}});
    });
  }
  return Err();
}

Err Service::Close(const Context& ctx) {
  {
    MutexLock l(&mu_);
    if (closed_) return Err();
    closed_ = true;
  }
  // Every job admitted before the flag was set is in the store by now
  // (NewJob admits and stores under mu_).
  for (auto& c : store_.CancelFunctions()) c();
  cancel_();
  wg_.WaitSignal(ctx.Done());
  store_.StopWriter();
  store_.Save();
  return host_->Close(ctx);
}

}  // namespace kavo::jobs
