#include "core/config/config.h"

#include <vector>

#include "core/base/rand.h"
#include "core/base/text.h"
#include "core/platform/files.h"
#include "core/platform/fs.h"
#include "core/platform/user.h"

namespace kavo::config {

namespace {

// Bounds of the files read at start; the files are read whole.
constexpr int64_t kMaxSettingsBytes = 1 << 20;
constexpr int64_t kMaxTokenFileBytes = 4096;

std::string EnvTrimmed(const char* name) { return TrimSpace(platform::Getenv(name).value_or("")); }

}  // namespace

Json Paths::ToJson() const {
  Json j = Json::object();
  j["home"] = Home;
  j["pluginsDir"] = PluginsDir;
  j["pluginsData"] = PluginsData;
  j["logsDir"] = LogsDir;
  j["skillsDir"] = SkillsDir;
  j["brainCacheDir"] = BrainCacheDir;
  j["stateFile"] = StateFile;
  j["jobsFile"] = JobsFile;
  j["tokenFile"] = TokenFile;
  j["settingsFile"] = SettingsFile;
  j["outputsRoot"] = OutputsRoot;
  j["devPlugins"] = DevPlugins;
  return j;
}

Result<std::string> AbsPath(std::string_view path, const std::string& user_home) {
  std::string p(path);
  if (!user_home.empty() && (p == "~" || HasPrefix(p, "~/") || HasPrefix(p, "~\\"))) {
    p = p == "~" ? user_home : JoinPath(user_home, p.substr(2));
  }
  if (!p.empty() && p.front() == '/') return CleanPath(p);
  auto working = platform::WorkingDir();
  if (!working.ok()) return Wrapf(working.err(), "config: bad path %s", Quote(p).c_str());
  return CleanPath(JoinPath(*working, p));
}

Result<Paths> ResolvePaths(std::string_view plugins_dir_override) {
  auto home_dir = platform::UserHomeDir();
  const std::string user_home = home_dir.ok() ? *home_dir : "";
  auto NeedHome = [&]() -> Err {
    if (!home_dir.ok()) return Wrap(home_dir.err(), "config: cannot determine user home");
    return Err();
  };

  Paths p;
  std::string home = EnvTrimmed("KAVO_MEDIA_HOME");
  if (home.empty()) {
    if (Err e = NeedHome()) return e;
    home = JoinPath(user_home, ".kavo-media");
  }
  auto abs_home = AbsPath(home, user_home);
  if (!abs_home.ok()) return abs_home.err();
  p.Home = *abs_home;

  std::string outputs = EnvTrimmed("KAVO_MEDIA_OUTPUTS");
  if (outputs.empty()) {
    if (Err e = NeedHome()) return e;
    outputs = JoinPath(JoinPath(user_home, "KavoMedia"), "outputs");
  }
  auto abs_outputs = AbsPath(outputs, user_home);
  if (!abs_outputs.ok()) return abs_outputs.err();
  p.OutputsRoot = *abs_outputs;

  std::string plugins = TrimSpace(plugins_dir_override);
  if (plugins.empty()) plugins = EnvTrimmed("KAVO_MEDIA_PLUGINS_DIR");
  if (!plugins.empty()) {
    p.DevPlugins = true;
    auto abs_plugins = AbsPath(plugins, user_home);
    if (!abs_plugins.ok()) return abs_plugins.err();
    p.PluginsDir = *abs_plugins;
  } else {
    p.PluginsDir = JoinPath(p.Home, "plugins");
  }

  p.PluginsData = JoinPath(p.Home, "plugins-data");
  p.LogsDir = JoinPath(p.Home, "logs");
  p.SkillsDir = JoinPath(p.Home, "skills");
  p.BrainCacheDir = JoinPath(p.Home, "brain-cache");
  p.StateFile = JoinPath(p.Home, "plugins_state.json");
  p.JobsFile = JoinPath(p.Home, "jobs.json");
  p.TokenFile = JoinPath(p.Home, "local.token");
  p.SettingsFile = JoinPath(p.Home, "settings.json");
  return p;
}

namespace {

Err ParseSettings(const std::string& text, BrainSettings* out) {
  auto parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.err();
  const Json& root = *parsed;
  if (root.is_null()) return Err();
  if (!root.is_object()) {
    return Errorf("json: cannot unmarshal %s into Go value of type config.Settings", root.type_name());
  }
  const Json* brain = FindMember(root, "brain");
  if (brain == nullptr || brain->is_null()) return Err();
  if (!brain->is_object()) {
    return Errorf("json: cannot unmarshal %s into Go struct field Settings.brain of type config.BrainSettings",
                  brain->type_name());
  }
  if (Err e = ReadString(*brain, "baseUrl", &out->BaseURL)) return e;
  if (Err e = ReadString(*brain, "clientId", &out->ClientID)) return e;
  if (Err e = ReadString(*brain, "appSecret", &out->AppSecret)) return e;
  return Err();
}

std::string FirstNonEmpty(std::initializer_list<std::string> candidates) {
  for (const auto& c : candidates) {
    std::string t = TrimSpace(c);
    if (!t.empty()) return t;
  }
  return "";
}

}  // namespace

Result<Config> Load(std::string_view plugins_dir_override) {
  auto paths = ResolvePaths(plugins_dir_override);
  if (!paths.ok()) return paths.err();
  Config cfg;
  cfg.paths = *paths;

  BrainSettings file;
  auto content = platform::ReadRegularFile(cfg.paths.SettingsFile, kMaxSettingsBytes);
  if (!content.ok()) {
    if (!content.err().Is(ErrKind::kNotExist)) {
      return Wrapf(content.err(), "config: read %s", cfg.paths.SettingsFile.c_str());
    }
  } else if (!TrimSpace(*content).empty()) {
    if (Err e = ParseSettings(*content, &file)) {
      return Wrapf(e, "config: parse %s", cfg.paths.SettingsFile.c_str());
    }
  }

  BrainSettings& b = cfg.settings.Brain;
  b.BaseURL = FirstNonEmpty({EnvTrimmed("KAVO_MEDIA_BRAIN_URL"), file.BaseURL, kDefaultBrainURL});
  b.ClientID = FirstNonEmpty({EnvTrimmed("KAVO_MEDIA_CLIENT_ID"), file.ClientID, kDefaultClientID});
  b.AppSecret = FirstNonEmpty({EnvTrimmed("KAVO_MEDIA_APP_SECRET"), file.AppSecret});

  auto url = NormalizeBrainURL(b.BaseURL);
  if (!url.ok()) return url.err();
  b.BaseURL = *url;
  return cfg;
}

Err EnsureDirs(const Paths& p) {
  for (const std::string* dir : {&p.Home, &p.PluginsDir, &p.PluginsData, &p.LogsDir, &p.SkillsDir, &p.BrainCacheDir}) {
    if (dir->empty()) continue;
    if (Err e = MkdirAll(*dir, 0700)) return Wrapf(e, "config: mkdir %s", dir->c_str());
  }
  if (!p.OutputsRoot.empty()) {
    if (Err e = MkdirAll(p.OutputsRoot, 0755)) return Wrapf(e, "config: mkdir %s", p.OutputsRoot.c_str());
  }
  // A core killed in the middle of replacing one of its files leaves the
  // temporary copy behind. A core already running on this home may be
  // writing one right now: only stale temporaries are removed.
  for (const std::string* file : {&p.TokenFile, &p.StateFile, &p.JobsFile}) {
    if (!file->empty()) RemoveAtomicTemps(*file);
  }
  return Err();
}

Result<std::string> LoadOrCreateToken(const Paths& p) {
  if (p.TokenFile.empty()) return Err::New("config: empty TokenFile");
  // A file far longer than a token is damaged like one of the wrong length:
  // it is replaced, never read whole.
  bool too_large = false;
  auto content = platform::ReadRegularFile(p.TokenFile, kMaxTokenFileBytes, &too_large);
  if (!content.ok() && !too_large && !content.err().Is(ErrKind::kNotExist)) {
    return Wrap(content.err(), "config: read token");
  }
  if (content.ok()) {
    std::string t = TrimSpace(*content);
    if (t.size() == 64 && HexDecode(t).has_value()) {
      platform::ChangeMode(p.TokenFile, 0600).IgnoreError();
      return t;
    }
  }
  auto raw = RandomBytes(32);
  if (!raw.ok()) return Wrap(raw.err(), "config: random");
  std::string token = HexEncode(*raw);
  // The folder is made private (0700) when missing.
  if (Err e = WriteFileAtomic(p.TokenFile, token, 0600, 0700)) return Wrap(e, "config");
  return token;
}

}  // namespace kavo::config
