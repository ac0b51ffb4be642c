// Where the core keeps its data, the read-only settings file with its
// environment overrides, the brain URL rules, and the local access token.
#pragma once

#include <string>
#include <string_view>

#include "core/base/err.h"
#include "core/base/json.h"

namespace kavo::config {

// Every location the core uses. All paths are absolute.
struct Paths {
  std::string Home;
  std::string PluginsDir;
  std::string PluginsData;
  std::string LogsDir;
  std::string SkillsDir;
  std::string BrainCacheDir;
  std::string StateFile;
  std::string JobsFile;
  std::string TokenFile;
  std::string SettingsFile;
  std::string OutputsRoot;
  bool DevPlugins = false;

  Json ToJson() const;
};

struct BrainSettings {
  std::string BaseURL;
  std::string ClientID;
  std::string AppSecret;  // a credential: never printed or logged
};

struct Settings {
  BrainSettings Brain;
};

struct Config {
  Paths paths;
  Settings settings;
};

// The brain endpoint used when neither the settings file nor the environment
// names one.
inline constexpr const char* kDefaultBrainURL = "https://brain.kavo.media";
inline constexpr const char* kDefaultClientID = "kavo-lumo-studio/1.0";

// Resolves the paths, reads the settings file, applies the environment and
// normalises the brain URL. `plugins_dir_override` is the server's
// plugins-dir flag (empty in the other modes).
Result<Config> Load(std::string_view plugins_dir_override);
Result<Paths> ResolvePaths(std::string_view plugins_dir_override);
// "~", "~/x" and "~\x" expand to the user home (when known); the result is
// absolute and clean.
Result<std::string> AbsPath(std::string_view path, const std::string& user_home);
Result<std::string> NormalizeBrainURL(std::string_view raw);
// Creates the data folders (0700) and the outputs root (0755).
Err EnsureDirs(const Paths& p);
// Returns the 64-hex-digit token in TokenFile, creating or replacing it
// (mode 0600) when missing or damaged.
Result<std::string> LoadOrCreateToken(const Paths& p);

}  // namespace kavo::config
