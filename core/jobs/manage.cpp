// Plugin administration: install (with dependencies found beside the
// package), update (drain, swap, rollback), remove, enable/disable, restart,
// direct calls, the remote catalogue and plugin logs. Changes of the
// installed set are serialised by op_mu_, which is taken before mu_.
#include <algorithm>
#include <filesystem>

#include "core/base/text.h"
#include "core/contract/errors.h"
#include "core/jobs/internal.h"
#include "core/platform/fs.h"
#include "core/registry/install.h"
#include "core/registry/semver.h"

namespace kavo::jobs {

namespace {

// PluginLogs returns this for a malformed id as well, so a caller can't tell it from an unknown
// one.
Err PluginNotFound(const std::string& id) {
  return contract::NewError(contract::kCodeNotFound, "plugin_not_found", "Không tìm thấy plugin " + id);
}

// A structured error with the error's own code kept (AsError's rules).
Err Converted(const Err& e) { return contract::MakeError(contract::AsError(e)); }

// Falls back to the id when the manifest is absent or its name is empty.
std::string NameOf(const registry::Plugin& p) {
  if (p.Manifest && !p.Manifest->Name.empty()) return p.Manifest->Name;
  return p.ID;
}

}  // namespace

// ---------------------------------------------------------------- enable, restart, call

Err Service::SetEnabled(const Context& ctx, const std::string& pluginId, bool enabled) {
  // Held to the end, so no install, update or removal can come between the lookup and the host
  // call.
  MutexLock op(&op_mu_);
  // Taken before the switch, because the early return below needs the old Enabled value.
  registry::PluginRef before = reg_->Cur()->FindPlugin(pluginId);
  if (!before) return PluginNotFound(pluginId);
  if (Err e = reg_->SetEnabled(pluginId, enabled)) return e;
  if (enabled) {
    // Enabling what is enabled and registered changes nothing: registering
    // again would replace the host's record and stop the running jobs.
    if (before->Enabled && host_->Status(pluginId)) return Err();
    // Looked up again because `before` is still the view from before the switch. A plugin that is
    // not INSTALLED is enabled in the registry but not registered, and the call succeeds.
    registry::PluginRef p = reg_->Cur()->FindPlugin(pluginId);
    if (p && p->State == contract::kStateInstalled) {
      if (Err e = RegisterPlugin(*p)) return Converted(e);
    }
    return Err();
  }
  // The registry has already recorded the plugin as disabled, so a failed unregister is logged and
  // the call still succeeds.
  if (Err e = host_->Unregister(ctx, pluginId)) {
    log_.Info("unregister on disable", {{"plugin", pluginId}, {"err", e}});
  }
  return Err();
}

// Leaves the installed set alone, so it does not take op_mu_.
Err Service::RestartPlugin(const Context& ctx, const std::string& pluginId) {
  auto p = UsablePlugin(pluginId);
  if (!p.ok()) return p.err();
  if (Err e = host_->Restart(ctx, pluginId)) return Converted(e);
  return Err();
}

Result<Json> Service::CallPlugin(const Context& ctx, const std::string& pluginId, const std::string& method,
                                 const Json& params) {
  // The checks run in a fixed order: plugin, method, params. A wrong method with wrong params is
  // therefore reported as method_not_allowed.
  auto pr = UsablePlugin(pluginId);
  if (!pr.ok()) return pr.err();
  const registry::Plugin& p = **pr;
  const contract::Manifest& m = *p.Manifest;

  bool allowed = m.HasMethod(method);
  // A plugin that requires login gets these three methods without declaring them. For other
  // plugins they are refused unless the manifest lists them.
  if (m.RequiresLogin && (method == "auth.status" || method == "auth.login" || method == "auth.logout")) {
    allowed = true;
  }
  if (!allowed) {
    contract::Error e = contract::NewErrorRecord(contract::kCodeInvalidRequest, "method_not_allowed: " + method,
                                                 "Plugin " + NameOf(p) + " không hỗ trợ lệnh " + method);
    e.Data->Reason = "method_not_allowed";
    return contract::MakeError(std::move(e));
  }
  // Null stands for no params and is passed on as it is; an array, text or number is refused
  // before the host is called.
  if (!params.is_null() && !params.is_object()) {
    contract::Error e =
        contract::NewErrorRecord(contract::kCodeInvalidParams, "invalid_params", "Tham số không hợp lệ");
    e.Data->Fields.push_back({"params", "params phải là JSON object"});
    return contract::MakeError(std::move(e));
  }

  Duration limit = 60s;
  // A login waits for a person, so it gets the manifest's timeoutSec, or 900 s when there is no
  // login section or the value is zero or less. With timeoutSec 7 the limit is 7 s, below the
  // usual 60 s.
  if (method == "auth.login") {
    limit = (m.Login && m.Login->TimeoutSec > 0) ? Duration(std::chrono::seconds(m.Login->TimeoutSec))
                                                 : Duration(900s);
  }
  auto [cctx, cancel] = WithTimeout(ctx, limit);
  auto r = host_->Call(cctx, pluginId, method, params);
  cancel();
  if (!r.ok()) return Converted(r.err());
  if (method == "auth.login" && r->is_object()) {
    // Starts false, and ReadBool returns something falsy on success, so the login is remembered
    // only when the field was read and is true. Otherwise the result still goes back to the caller
    // unchanged.
    bool loggedIn = false;
    if (!ReadBool(*r, "loggedIn", &loggedIn) && loggedIn) SetLoggedIn(pluginId, true);
  }
  return std::move(*r);
}

// ---------------------------------------------------------------- logs, catalogue

Result<std::string> Service::PluginLogs(const Context&, const std::string& pluginId, int lines) {
  // The id becomes part of a file name, so "../etc" must be stopped before JoinPath. The plugin
  // need not be installed.
  if (!contract::IsPluginID(pluginId)) return PluginNotFound(pluginId);
  auto text = ReadFile(JoinPath(paths_.LogsDir, pluginId + ".log"));
  if (!text.ok()) {
    // A plugin that has not written a log yet is a normal case and gives empty text.
    if (text.err().Is(ErrKind::kNotExist)) return std::string();
    return text.err();
  }
  if (lines <= 0) lines = 100;
  if (lines > 1000) lines = 1000;
  std::vector<std::string> pieces = Split(*text, "\n");
  size_t keep = std::min(pieces.size(), static_cast<size_t>(lines));
  std::vector<std::string> tail(pieces.end() - static_cast<std::ptrdiff_t>(keep), pieces.end());
  return Join(tail, "\n");
}

Result<std::vector<contract::RegistryPlugin>> Service::ListRegistry(const Context& ctx) {
  // The cast gives null both for a null brain_ and for a client that does not implement
  // RegistryDownloader, so one test covers both.
  auto dl = std::dynamic_pointer_cast<contract::RegistryDownloader>(brain_);
  if (!dl) {
    return contract::NewError(contract::kCodeInternal, "registry_not_supported",
                              "Hệ thống chưa cấu hình kết nối kho Cloud Brain");
  }
  return dl->ListRegistry(ctx);
}

// ---------------------------------------------------------------- drain

Err Service::Drain(const Context& ctx, const std::string& pluginId) {
  // Fixed once on entry, so jobs that finish one by one do not extend the wait.
  const TimePoint deadline = Clock::now() + drain_timeout_;
  for (;;) {
    int n = RunningJobs(pluginId);
    if (n == 0) return Err();
    // Running out of time counts as success, and the update then goes on with jobs still running.
    // An error comes only from the sleep, when the context ends.
    if (Clock::now() >= deadline) {
      log_.Warn("drain timeout, updating anyway", {{"plugin", pluginId}, {"running", n}});
      return Err();
    }
    if (Err e = ctx.Sleep(drain_poll_)) return e;
  }
}

// Returns the last match in text order, not by version number, or "" when nothing matches or the
// folder can't be read.
std::string FindDepZip(const std::string& folder, const std::string& depID, const std::string& ownPath) {
  auto names = ReadDirNames(folder);
  if (!names.ok()) return "";
  std::error_code ec;
  // Both paths are made absolute and normalised, so "./a.zip" and "a.zip" compare equal. This
  // works on the text and does not resolve symlinks.
  std::string ownAbs = std::filesystem::absolute(ownPath, ec).lexically_normal().string();
  std::vector<std::string> candidates;
  for (const auto& name : *names) {
    std::string full = JoinPath(folder, name);
    // The length test guards the substr below, whose start would wrap around for a name shorter
    // than four characters. The prefix is case-sensitive, the extension is not.
    if (IsDir(full) || !HasPrefix(name, depID) || name.size() < 4) continue;
    if (ToLowerAscii(name.substr(name.size() - 4)) != ".zip") continue;
    std::string abs = std::filesystem::absolute(full, ec).lexically_normal().string();
    // A package whose own file name begins with the dependency's id must not be picked as its own
    // dependency.
    if (abs == ownAbs) continue;
    candidates.push_back(full);
  }
  if (candidates.empty()) return "";
  std::sort(candidates.begin(), candidates.end());
  return candidates.back();
}


// ---------------------------------------------------------------- install

Result<contract::Proposal> Service::Install(const Context& ctx, const std::string& path) {
  // Covers the whole dependency tree, since InstallOne recurses without locking.
  MutexLock op(&op_mu_);
  // Shared by all recursion levels: `installed` gathers the dependencies this call brought in,
  // `visiting` the packages whose installation is still under way.
  std::set<std::string> installed, visiting;
  auto id = InstallOne(ctx, path, installed, visiting);
  if (!id.ok()) return id.err();
  auto prop = reg_->Proposal(*id);
  if (!prop.ok()) return prop.err();
  // The proposal is built when the dependencies are already in place, so those this call added are
  // marked "install" to show the caller what came along.
  for (auto& d : prop->Dependencies) {
    if (installed.count(d.ID)) d.Action = contract::kDepInstall;
  }
  return prop;
}

// Works depth first: stage, install what is lacking, commit, register. A dependency is thus
// registered before the package that needs it, and it stays installed if that package fails later.
Result<std::string> Service::InstallOne(const Context& ctx, const std::string& path,
                                        std::set<std::string>& installed, std::set<std::string>& visiting) {
  // Tested at each level, so a cancelled request stops before the next package is staged.
  if (ctx.IsDone()) return Converted(ctx.Error());
  auto staged = reg_->Stage(path);
  if (!staged.ok()) return staged.err();
  const std::string id = staged->Manifest->ID;
  // Every return between here and a successful Commit has to call this, or the staged copy stays
  // behind.
  auto DropStaged = [&] { RemoveAll(staged->Dir).IgnoreError(); };

  if (reg_->Cur()->FindPlugin(id)) {
    DropStaged();
    return contract::NewError(contract::kCodeConflict, "plugin_exists",
                              "Plugin " + id + " đã được cài (hãy dùng Cập nhật)");
  }
  visiting.insert(id);
  struct Unvisit {
    std::set<std::string>& v;
    std::string id;
    ~Unvisit() { v.erase(id); }
  } unvisit{visiting, id};

  for (const auto& dep : staged->Manifest->Dependencies) {
    registry::PluginRef have = reg_->Cur()->FindPlugin(dep.ID);
    bool satisfied = have && have->State == contract::kStateInstalled && have->Manifest &&
                     registry::SatisfiesVersion(have->Manifest->Version, dep.Version);
    if (satisfied) continue;
    // With cyc-a needing cyc-b and cyc-b needing cyc-a, the inner call finds cyc-a in `visiting`
    // and fails before either is committed. A package that depends on itself is caught too.
    if (visiting.count(dep.ID)) {
      DropStaged();
      return contract::NewError(contract::kCodeConflict, "dependency_cycle: " + id + " -> " + dep.ID,
                                "Phụ thuộc vòng giữa " + id + " và " + dep.ID);
    }
    if (have) continue;  // installed with an unsuitable version: shown as missing
    // Finding no zip is not an error: the package is installed without that dependency.
    std::string zip = FindDepZip(DirName(path), dep.ID, path);
    if (zip.empty()) continue;
    auto depID = InstallOne(ctx, zip, installed, visiting);
    if (!depID.ok()) {
      DropStaged();
      // The inner code is kept and each level puts its dependency's id in front, giving for
      // example "dependency cyc-b: dependency_cycle: cyc-b -> cyc-a".
      auto de = contract::AsError(depID.err());
      std::string um = de->Data ? de->Data->UserMessage : de->Message;
      return contract::NewError(de->Code, "dependency " + dep.ID + ": " + de->Message,
                                "Không cài được phụ thuộc " + dep.ID + ": " + um);
    }
    installed.insert(dep.ID);
  }

  // Comes after the dependencies, so a failure among them leaves nothing of this package
  // installed.
  if (Err e = reg_->Commit(*staged)) {
    DropStaged();
    return e;
  }
  if (Err e = reg_->Scan()) return e;
  registry::PluginRef p = reg_->Cur()->FindPlugin(id);
  // A registration failure is logged inside and shows in the plugin's state.
  if (p && p->State == contract::kStateInstalled && p->Enabled) RegisterPlugin(*p).IgnoreError();
  return id;
}

// ---------------------------------------------------------------- update

Err Service::Update(const Context& ctx, const std::string& pluginId, const std::string& packagePath) {
  MutexLock op(&op_mu_);
  registry::PluginRef old = reg_->Cur()->FindPlugin(pluginId);
  if (!old) return PluginNotFound(pluginId);

  auto staged = reg_->Stage(packagePath);
  if (!staged.ok()) return staged.err();
  if (staged->Manifest->ID != pluginId) {
    RemoveAll(staged->Dir).IgnoreError();
    return contract::NewError(contract::kCodeInvalidRequest, "update_id_mismatch",
                              "Gói cập nhật là plugin " + staged->Manifest->ID + ", không phải " + pluginId);
  }

  {
    // Marked before the drain, so that new jobs are refused and the count can't rise again after
    // reaching zero.
    MutexLock l(&mu_);
    updating_.insert(pluginId);
  }
  // Clears the mark on every return, so jobs stay refused during a rollback and no failure leaves
  // the plugin blocked.
  struct Unmark {
    Service* s;
    const std::string& id;
    ~Unmark() {
      MutexLock l(&s->mu_);
      s->updating_.erase(id);
    }
  } unmark{this, pluginId};

  // Nothing has been stopped or swapped yet, so dropping the staged folder undoes everything.
  if (Err e = Drain(ctx, pluginId)) {
    RemoveAll(staged->Dir).IgnoreError();
    return Converted(e);
  }
  if (Err e = host_->Stop(ctx, pluginId, false)) log_.Info("stop before update", {{"plugin", pluginId}, {"err", e}});

  // `swapped` holds the old version number and the way back, and is needed until the new version
  // is up.
  auto swapped = reg_->Swap(*staged);
  if (!swapped.ok()) {
    RemoveAll(staged->Dir).IgnoreError();
    if (Err e = reg_->Scan()) log_.Warn("rescan after failed update", {{"plugin", pluginId}, {"err", e}});
    return Converted(swapped.err());
  }
  if (Err e = reg_->Scan()) return e;

  // Bring the new version up.
  Err failure;
  registry::PluginRef now = reg_->Cur()->FindPlugin(pluginId);
  // A package can pass Stage and still be broken beside the other plugins, for example by closing
  // a dependency cycle. Only the scan shows that.
  if (!now || now->State != contract::kStateInstalled) {
    std::string reason = now ? now->Reason : "missing";
    failure = contract::NewError(contract::kCodeUnavailable, "new version invalid: " + reason,
                                 "Bản mới không hợp lệ: " + reason);
  } else if (now->Enabled) {
    // Starting is part of the update: if it fails, the version is rolled back. A disabled plugin
    // skips both steps and counts as updated.
    failure = host_->Register(Spec(*now));
    if (!failure) failure = host_->Start(ctx, pluginId);
  }
  if (!failure) {
    log_.Info("plugin updated",
              {{"plugin", pluginId}, {"from", swapped->OldVersion}, {"to", staged->Manifest->Version}});
    return Err();
  }

  // Roll back with a context that is not cancelled with the request.
  log_.Warn("update failed, rolling back", {{"plugin", pluginId}, {"err", failure}});
  Context rctx = Detached(ctx);
  if (Err e = host_->Stop(rctx, pluginId, false)) log_.Info("stop failed version", {{"plugin", pluginId}, {"err", e}});
  auto fe = contract::AsError(failure);
  std::string fum = fe->Data ? fe->Data->UserMessage : fe->Message;
  // The outcome only selects the reason and user message below; the caller gets an error either
  // way.
  Err rb = swapped->Rollback();
  if (Err e = reg_->Scan()) log_.Warn("rescan after rollback", {{"plugin", pluginId}, {"err", e}});
  if (!rb) {
    registry::PluginRef back = reg_->Cur()->FindPlugin(pluginId);
    if (back && back->State == contract::kStateInstalled && back->Enabled) {
      // Failures here are only logged, so "update_rolled_back" says that the old files are back,
      // not that the old process runs.
      if (Err e = host_->Register(Spec(*back))) {
        log_.Warn("re-register old version", {{"plugin", pluginId}, {"err", e}});
      } else if (Err e2 = host_->Start(rctx, pluginId)) {
        log_.Warn("restart old version", {{"plugin", pluginId}, {"err", e2}});
      }
    }
  }
  contract::Error out = contract::NewErrorRecord(contract::kCodeUnavailable, "update_failed: " + fe->Message, "");
  if (!rb) {
    out.Data->Reason = "update_rolled_back";
    out.Data->UserMessage = "Cập nhật thất bại, đã khôi phục bản " + swapped->OldVersion + ": " + fum;
  } else {
    out.Data->Reason = "update_rollback_failed";
    out.Data->UserMessage = "Cập nhật thất bại và không khôi phục được bản cũ: " + rb.Text();
  }
  return contract::MakeError(std::move(out));
}

// ---------------------------------------------------------------- remove, catalogue install, proposal

Err Service::Remove(const Context& ctx, const std::string& pluginId, bool force) {
  MutexLock op(&op_mu_);
  if (!reg_->Cur()->FindPlugin(pluginId)) return PluginNotFound(pluginId);
  auto deps = reg_->Dependents(pluginId);
  // Checked before anything is touched. With force the dependents stay installed and their
  // proposal shows the dependency as missing.
  if (!deps.empty() && !force) {
    contract::Error e = contract::NewErrorRecord(contract::kCodeConflict, "plugin_in_use",
                                                 "Plugin " + pluginId + " đang được dùng bởi: " + Join(deps, ", "));
    e.Data->Reason = "plugin_in_use";
    return contract::MakeError(std::move(e));
  }
  // The host lets go of the plugin before its files are deleted; a failure does not stop the
  // removal.
  if (Err e = host_->Unregister(ctx, pluginId)) log_.Info("unregister on remove", {{"plugin", pluginId}, {"err", e}});
  if (Err e = reg_->RemovePlugin(pluginId)) return Converted(e);
  return reg_->Scan();
}

Result<contract::Proposal> Service::InstallFromRegistry(const Context& ctx, const std::string& id) {
  auto dl = std::dynamic_pointer_cast<contract::RegistryDownloader>(brain_);
  if (!dl) {
    return contract::NewError(contract::kCodeInternal, "registry_not_supported",
                              "Hệ thống chưa cấu hình kết nối kho Cloud Brain");
  }
  auto file = dl->DownloadBundle(ctx, id);
  if (!file.ok()) return file.err();
  // The downloaded file belongs to this call and is deleted on every return, after Install or
  // Update has finished with it.
  struct RemoveFile {
    std::string path;
    ~RemoveFile() { RemoveAll(path).IgnoreError(); }
  } cleanup{*file};
  // Done without op_mu_, which Update and Install take themselves. If the set changes in between,
  // their own lookup answers plugin_not_found or plugin_exists.
  if (reg_->Cur()->FindPlugin(id)) {
    if (Err e = Update(ctx, id, *file)) return e;
    return reg_->Proposal(id);
  }
  return Install(ctx, *file);
}

Result<contract::Proposal> Service::Proposal(const std::string& pluginId) { return reg_->Proposal(pluginId); }


}  // namespace kavo::jobs
