// Catalogue views: capabilities, tiles and plugins with their live state, the
// state computation the pipeline also uses (CapState), the login flow with its
// short-lived marks, the gate of single-plugin actions (UsablePlugin), and the
// pass-through views of the registry.
#include <algorithm>

#include "core/base/text.h"
#include "core/contract/errors.h"
#include "core/jobs/internal.h"

namespace kavo::jobs {

namespace {

// Sort value for capabilities without an order hint, which puts them behind those with a smaller
// hint.
constexpr int kNoOrder = 1073741824;

// A plugin may have no manifest, or one without a name; the id then stands in, so messages and
// lists have something to show.
std::string NameOf(const registry::Plugin& p) {
  if (p.Manifest && !p.Manifest->Name.empty()) return p.Manifest->Name;
  return p.ID;
}

int UiOrder(const contract::Capability& c) {
  // Zero counts as "no hint", not as first place; a negative order sorts ahead of the positive
  // ones.
  if (c.UI && c.UI->Order != 0) return c.UI->Order;
  return kNoOrder;
}

// Lowers an ASCII capital or "Đ" at the start of the label.
std::string LowerFirst(const std::string& s) {
  if (s.empty()) return s;
  if (s[0] >= 'A' && s[0] <= 'Z') return std::string(1, static_cast<char>(s[0] - 'A' + 'a')) + s.substr(1);
  static const std::string kBigD = "\xC4\x90";    // U+0110
  static const std::string kSmallD = "\xC4\x91";  // U+0111
  // "Đ" takes two bytes in UTF-8, so the single-character test above cannot match it and the whole
  // prefix is swapped. "Đăng nhập" becomes "đăng nhập", while other non-ASCII first letters stay
  // as they are.
  if (HasPrefix(s, kBigD)) return kSmallD + s.substr(kBigD.size());
  return s;
}

// Falls back to a generic label because CapState builds a sentence from it. DeclaredLoginLabel
// returns an empty string instead, so list records show only what the manifest declares.
std::string LoginLabel(const contract::Manifest& m) {
  if (m.Login && !m.Login->Label.empty()) return m.Login->Label;
  return "Đăng nhập";
}

// The manifest's own login label, empty without a login block.
std::string DeclaredLoginLabel(const registry::Plugin* target) {
  // The target is null when a capability did not resolve to a plugin, and list building still
  // calls this for it.
  if (target == nullptr || !target->Manifest || !target->Manifest->RequiresLogin || !target->Manifest->Login) {
    return "";
  }
  return target->Manifest->Login->Label;
}

// {"loggedIn", "account"}; null decodes to the zero values.
struct AuthResult {
  bool loggedIn = false;
  std::string account;
};

Result<AuthResult> DecodeAuth(const Json& j) {
  AuthResult r;
  // Null reads as "not logged in" rather than as a malformed answer, so Login reports login_failed
  // for it and not an internal error.
  if (j.is_null()) return r;
  if (!j.is_object()) return Err::New("auth result is not an object");
  if (Err e = ReadBool(j, "loggedIn", &r.loggedIn)) return e;
  if (Err e = ReadString(j, "account", &r.account)) return e;
  return r;
}

std::string DescriptionOf(const registry::Cap& c) {
  if (!c.Capability->Description.empty()) return c.Capability->Description;
  // An alias without its own text borrows that of the capability it points to, if that was
  // resolved.
  if (c.Capability->Alias && c.TargetCap) return c.TargetCap->Description;
  return "";
}

// List order: the UI order hint, then the capability id.
std::vector<registry::Cap> SortCaps(std::vector<registry::Cap> caps) {
  // An order of 5 comes before an unset one, and equal orders fall back to the id. The sort is
  // stable, so capabilities with the same id from different plugins keep their registry order.
  std::stable_sort(caps.begin(), caps.end(), [](const registry::Cap& a, const registry::Cap& b) {
    int oa = UiOrder(*a.Capability), ob = UiOrder(*b.Capability);
    if (oa != ob) return oa < ob;
    return a.Capability->ID < b.Capability->ID;
  });
  return caps;
}

}  // namespace

// ---------------------------------------------------------------- state

std::vector<registry::Cap> Service::SortedCaps() const { return SortCaps(reg_->Cur()->caps); }

// Returns state and reason; the first matching check wins. The enabled flag is that of the plugin
// declaring the capability, while login and health are those of the target, which for an alias can
// be another plugin.
std::pair<std::string, std::string> Service::CapState(const registry::Cap& c) {
  if (!c.Plugin->Enabled) return {contract::kTileDisabled, "Plugin đang tắt"};
  // Must come before the dereference below, since an unresolved capability has no target.
  if (c.Unavailable || !c.Target) return {contract::kTileUnavailable, c.Reason};
  const registry::Plugin& target = *c.Target;
  if (target.Manifest && target.Manifest->RequiresLogin && !IsLoggedIn(target.ID)) {
    return {contract::kTileNeedsLogin, "Cần " + LowerFirst(LoginLabel(*target.Manifest))};
  }
  auto st = host_->Status(target.ID);
  // No status from the host is not a fault: the capability counts as ready, as it does in any
  // state other than the three tested below.
  if (!st) return {contract::kTileReady, ""};
  if (st->State == contract::kStateCrashed || st->State == contract::kStateFaulted ||
      st->State == contract::kStateDegraded) {
    if (!st->Reason.empty()) return {contract::kTilePluginDown, st->Reason};
    return {contract::kTilePluginDown, "Plugin " + NameOf(target) + " đang gặp lỗi (" + st->State + ")"};
  }
  return {contract::kTileReady, ""};
}

bool Service::IsLoggedIn(const std::string& pluginId) {
  // The mark is copied so that mu_ is released before the host is asked for its status.
  std::optional<LoginMark> mark;
  {
    MutexLock l(&mu_);
    auto it = logged_in_.find(pluginId);
    if (it != logged_in_.end()) mark = it->second;
  }
  // A recent successful login outranks the host's health report, which may date from before it.
  // Otherwise the report decides if it has login data, and without one a positive mark of any age
  // still counts. A negative mark never overrides the report.
  if (mark && mark->ok && Clock::now() - mark->at < login_fresh_) return true;
  auto st = host_->Status(pluginId);
  if (st && st->LastHealth && st->LastHealth->Login) return st->LastHealth->Login->LoggedIn;
  return mark && mark->ok;
}

void Service::SetLoggedIn(const std::string& pluginId, bool ok) {
  MutexLock l(&mu_);
  // Replaces the earlier mark and restarts its age, so the latest answer stands.
  logged_in_[pluginId] = LoginMark{ok, Clock::now()};
}

bool Service::ProbeLogin(const Context& ctx, const std::string& pluginId) {
  auto st = host_->Status(pluginId);
  // Health reports with login data already feed IsLoggedIn, so no call is made. False from this
  // method therefore means "no new proof of a login", not "logged out".
  if (st && st->LastHealth && st->LastHealth->Login) return false;
  auto [pctx, cancel] = WithTimeout(ctx, probe_timeout_);
  auto r = host_->Call(pctx, pluginId, "auth.status", Json());
  cancel();
  // A failed call or unreadable answer leaves the existing mark alone; only a decoded answer,
  // positive or negative, replaces it.
  if (!r.ok()) return false;
  auto a = DecodeAuth(*r);
  if (!a.ok()) return false;
  SetLoggedIn(pluginId, a->loggedIn);
  return a->loggedIn;
}

Result<registry::PluginRef> Service::UsablePlugin(const std::string& pluginId) {
  auto snap = reg_->Cur();
  registry::PluginRef p = snap->FindPlugin(pluginId);
  if (!p) {
    return contract::NewError(contract::kCodeNotFound, "plugin_not_found", "Không tìm thấy plugin " + pluginId);
  }
  // This is the registry's state, not the live one from the host, so a plugin whose process has
  // crashed still passes and can be acted on.
  if (p->State == contract::kStateInstalled) {
    if (p->Enabled) return p;
    contract::Error e = contract::NewErrorRecord(contract::kCodeUnavailable, "plugin_disabled",
                                                 "Plugin " + NameOf(*p) + " đang tắt");
    e.Data->Reason = "plugin_disabled";
    return contract::MakeError(std::move(e));
  }
  // Any registry state other than installed ends here, even for a disabled plugin, so "broken"
  // takes precedence over "disabled".
  contract::Error e = contract::NewErrorRecord(contract::kCodeUnavailable, "plugin_broken",
                                               "Plugin " + pluginId + " bị hỏng: " + p->Reason);
  e.Data->Reason = "plugin_broken";
  return contract::MakeError(std::move(e));
}

Err Service::Login(const Context& ctx, const std::string& pluginId) {
  auto p = UsablePlugin(pluginId);
  if (!p.ok()) return p.err();
  const auto& m = (*p)->Manifest;
  if (!m || !m->RequiresLogin) {
    return contract::NewError(contract::kCodeInvalidRequest, "login_not_supported",
                              "Plugin " + NameOf(**p) + " không yêu cầu đăng nhập");
  }
  // An interactive login waits for a person, hence the long default of 900 seconds. A positive
  // TimeoutSec in the manifest replaces it, and the caller's context still applies.
  Duration limit = std::chrono::seconds(900);
  if (m->Login && m->Login->TimeoutSec > 0) limit = std::chrono::seconds(m->Login->TimeoutSec);
  auto [lctx, cancel] = WithTimeout(ctx, limit);
  auto r = host_->Call(lctx, pluginId, "auth.login", Json{{"interactive", true}});
  cancel();
  if (!r.ok()) return contract::MakeError(contract::AsError(r.err()));
  auto a = DecodeAuth(*r);
  if (!a.ok()) {
    return contract::NewError(contract::kCodeInternal, "bad auth.login result: " + a.err().Text(),
                              "Plugin trả kết quả đăng nhập không hợp lệ");
  }
  // Stored before the outcome is tested, so an unsuccessful login also overwrites an earlier
  // positive mark. The error returns above leave the mark untouched.
  SetLoggedIn(pluginId, a->loggedIn);
  if (a->loggedIn) return Err();
  contract::Error e = contract::NewErrorRecord(contract::kCodeLoginRequired, "login_failed",
                                               "Đăng nhập chưa thành công", true);
  e.Data->Reason = "login_failed";
  return contract::MakeError(std::move(e));
}

// ---------------------------------------------------------------- lists

std::shared_ptr<const Service::CapsOfSnapshot> Service::CapsFor(const registry::SnapshotRef& snap) {
  {
    MutexLock l(&caps_mu_);
    // The cache holds one entry, matched by snapshot, so a new snapshot from the registry
    // invalidates it without an explicit reset.
    if (caps_ && caps_->snap == snap) return caps_;
  }
  // Built outside the lock, so two threads may build the same entry at once. The later store wins,
  // and the other caller keeps a complete result of its own.
  auto built = std::make_shared<CapsOfSnapshot>();
  built->snap = snap;
  built->caps = SortCaps(snap->caps);
  // Holds the records without State and Reason, in the same order as built->caps. Capabilities
  // pairs the two by index, so an entry must not be skipped here.
  auto bare = std::make_shared<std::vector<contract::CapabilityInfo>>();
  bare->reserve(built->caps.size());
  for (const auto& c : built->caps) {
    contract::CapabilityInfo info;
    info.ID = c.Capability->ID;
    info.Plugin = c.Plugin->ID;
    info.PluginName = NameOf(*c.Plugin);
    info.Type = c.Capability->Type;
    info.Title = c.Capability->Title;
    info.Description = DescriptionOf(c);
    info.Params = c.Params;
    info.Output = c.Output;
    info.HasBrain = c.TargetCap && c.TargetCap->Brain.has_value();
    // An unresolved alias still names the plugin it was meant to reach, so a client can tell what
    // is missing; otherwise the capability belongs to its own plugin.
    if (c.Target) {
      info.Target = c.Target->ID;
    } else if (c.Capability->Alias) {
      info.Target = c.Capability->Alias->Plugin;
    } else {
      info.Target = c.Plugin->ID;
    }
    info.TimeoutSec = c.TimeoutSec;
    if (c.Capability->UI) info.UI = *c.Capability->UI;
    if (c.Capability->CLI) {
      info.CLI.Name = c.Capability->CLI->Name;
      info.CLI.Positional = c.Capability->CLI->Positional;
    }
    info.MCPName = c.Capability->MCPName();
    info.MCPExpose = c.Capability->MCPExposed();
    info.LoginLabel = DeclaredLoginLabel(c.Target.get());
    if (c.Capability->Alias) info.AliasOf = c.Capability->Alias->Capability;
    bare->push_back(std::move(info));
  }
  built->bare = std::move(bare);
  MutexLock l(&caps_mu_);
  caps_ = built;
  return built;
}

// The static part of each record is built once per snapshot; states are
// computed on every call, and while none changed the previous list is
// handed out again.
contract::CapabilityList Service::Capabilities() {
  // One entry is used for the whole call, so states and records match by index even if the
  // registry changes meanwhile.
  auto of = CapsFor(reg_->Cur());
  std::vector<std::pair<std::string, std::string>> states;
  states.reserve(of->caps.size());
  // Computed without caps_mu_, since CapState takes mu_ and asks the host.
  for (const auto& c : of->caps) states.push_back(CapState(c));
  {
    MutexLock l(&caps_mu_);
    // The same bare list means the same length and order, which keeps the index below in range. It
    // also rules out the first call, when there is no previous list.
    if (caps_last_from_ == of->bare) {
      bool same = true;
      for (size_t i = 0; i < states.size() && same; i++) {
        same = (*caps_last_)[i].State == states[i].first && (*caps_last_)[i].Reason == states[i].second;
      }
      if (same) return caps_last_;
    }
  }
  // Works on a copy: the bare list is shared through the cache, and earlier callers may still hold
  // the previous result.
  auto list = std::make_shared<std::vector<contract::CapabilityInfo>>(*of->bare);
  for (size_t i = 0; i < states.size(); i++) std::tie((*list)[i].State, (*list)[i].Reason) = std::move(states[i]);
  MutexLock l(&caps_mu_);
  // The list and its origin are stored under one lock, because the comparison above relies on them
  // belonging together.
  caps_last_ = list;
  caps_last_from_ = of->bare;
  return list;
}

// Built anew on each call. Disabled and unavailable capabilities are included too, with their
// state and reason.
std::vector<contract::Tile> Service::Tiles() {
  std::vector<contract::Tile> out;
  for (const auto& c : SortedCaps()) {
    contract::Tile t;
    t.Plugin = c.Plugin->ID;
    t.PluginName = NameOf(*c.Plugin);
    t.Cap = c.Capability->ID;
    t.Type = c.Capability->Type;
    t.Title = c.Capability->Title;
    t.Desc = DescriptionOf(c);
    if (c.Capability->UI) {
      t.Icon = c.Capability->UI->Icon;
      // The raw hint is passed on: an unset order shows as 0 here although sorting places it near
      // the end.
      t.Order = c.Capability->UI->Order;
    }
    std::tie(t.State, t.Reason) = CapState(c);
    t.Schema = c.Params;
    t.Chips = c.Chips;
    if (c.Capability->Alias) t.AliasOf = c.Capability->Alias->Capability;
    t.LoginLabel = DeclaredLoginLabel(c.Target.get());
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<contract::PluginInfo> Service::Plugins() {
  auto snap = reg_->Cur();
  std::vector<contract::PluginInfo> out;
  for (const auto& p : snap->plugins) {
    contract::PluginInfo info;
    info.ID = p->ID;
    info.Name = NameOf(*p);
    info.Dir = p->Dir;
    info.Enabled = p->Enabled;
    info.Dev = p->Dev;
    info.State = p->State;
    info.Reason = p->Reason;
    // A plugin without a manifest is still listed, with its id, folder, state and reason.
    if (p->Manifest) {
      const auto& m = *p->Manifest;
      info.Version = m.Version;
      info.Description = m.Description;
      info.Author = m.Author;
      info.Types = m.Types;
      for (const auto& c : m.Capabilities) info.Capabilities.push_back(c.ID);
      info.Dependencies = m.Dependencies;
      info.Permissions = m.Permissions;
      info.RequiresLogin = m.RequiresLogin;
      info.RequiresBrain = m.RequiresCloudBrain;
      info.Methods = m.Methods;
      info.Panels = m.Panels;
    }
    // Live data is laid over installed plugins only; others keep the registry's state and reason,
    // whether enabled or not.
    if (p->State == contract::kStateInstalled) {
      if (p->Enabled) {
        // If the host has no status, the registry's installed state stands.
        if (auto st = host_->Status(p->ID)) {
          info.State = st->State;
          info.PID = st->PID;
          info.Restarts = st->Restarts;
          // An empty live reason must not erase the one from the registry.
          if (!st->Reason.empty()) info.Reason = st->Reason;
        }
      } else {
        info.State = contract::kStateDisabled;
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<contract::PromptInfo> Service::Prompts() { return reg_->Prompts(); }

std::vector<contract::SkillInfo> Service::Skills() { return reg_->Skills(); }

Result<std::string> Service::ReadBundleFile(const std::string& pluginId, const std::string& file) {
  return reg_->ReadBundleFile(pluginId, file);
}

}  // namespace kavo::jobs
