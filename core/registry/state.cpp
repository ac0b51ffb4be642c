// The user's enabled/disabled choices and the file that keeps them:
//   {
//     "some-plugin": {
//       "enabled": false
//     }
//   }
// (keys sorted, two-space indent, 0644, replaced atomically). A plugin
// without an entry is enabled.
#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/contract/errors.h"
#include "core/platform/files.h"
#include "core/platform/fs.h"
#include "core/registry/registry.h"

namespace kavo::registry {

namespace {

constexpr platform::FileMode kStateFileMode = 0644;
// Far more than any number of plugins needs; the file is read whole.
constexpr int64_t kMaxStateFileBytes = 4 << 20;

Result<StateMap> DecodeState(const std::string& text) {
  auto parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.err();
  if (!parsed->is_object()) return Err::New("plugins state: not a JSON object");
  StateMap out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const Json& v = it.value();
    pluginState st{false};
    if (v.is_object()) {
      if (Err e = ReadBool(v, "enabled", &st.Enabled)) return Wrapf(e, "plugins state %s", it.key().c_str());
    } else if (!v.is_null()) {
      return Errorf("plugins state %s: not an object", it.key().c_str());
    }
    out[it.key()] = st;
  }
  return out;
}

}  // namespace

Result<std::optional<StateMap>> Registry::LoadState() const {
  if (opts_.StateFile.empty()) return std::optional<StateMap>();
  auto text = platform::ReadRegularFile(opts_.StateFile, kMaxStateFileBytes);
  if (!text.ok()) {
    if (text.err().Is(ErrKind::kNotExist)) return std::optional<StateMap>(StateMap{});
    return text.err();
  }
  if (TrimSpace(*text).empty()) return std::optional<StateMap>(StateMap{});
  auto state = DecodeState(*text);
  if (!state.ok()) return state.err();
  return std::optional<StateMap>(std::move(*state));
}

Err Registry::SaveStateLocked(const StateMap& state) const {
  if (opts_.StateFile.empty()) return Err();
  nlohmann::json doc = nlohmann::json::object();  // std::map underneath: sorted keys
  for (const auto& [id, st] : state) doc[id] = {{"enabled", st.Enabled}};
  // Folder names need not be valid UTF-8; never let the encoder throw.
  std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  return WriteFileAtomic(opts_.StateFile, text, kStateFileMode);
}

Err Registry::SetEnabled(const std::string& id, bool enabled) {
  MutexLock lock(&write_mu_);
  if (!Cur()->FindPlugin(id)) {
    return contract::NewError(contract::kCodeNotFound, "plugin_not_found", "Không tìm thấy plugin " + id);
  }
  state_[id] = pluginState{enabled};
  // On a failed save the entry stays in memory and shows at the next build.
  if (Err e = SaveStateLocked(state_)) return e;
  PublishLocked();
  return Err();
}

Err Registry::ForgetState(const std::string& id) {
  MutexLock lock(&write_mu_);
  if (state_.erase(id) == 0) return Err();
  return SaveStateLocked(state_);
}

}  // namespace kavo::registry
