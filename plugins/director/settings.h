// The director's settings: the OpenAI-compatible endpoint, the model and
// the API key the user set. Kept in the plugin's data folder only, in a
// file readable by its owner alone; the key never leaves this file except
// in the Authorization header of a request to the user's endpoint.
#pragma once

#include <mutex>
#include <string>

#include "plugins/kit/kit.h"

namespace kavo::director {

struct Settings {
  std::string url;      // base URL ("http://127.0.0.1:11434/v1") or a full ".../chat/completions"
  std::string model;
  std::string api_key;  // may be empty: local servers often need none
  int timeout_sec = 90;

  bool Configured() const { return !url.empty() && !model.empty(); }
};

// "sk-•••••1234": enough to recognise a key, never enough to use it.
std::string MaskKey(const std::string& key);

class SettingsStore {
 public:
  explicit SettingsStore(std::string data_dir) : path_(data_dir.empty() ? "" : data_dir + "/director.json") {}

  Settings Load() const;
  // Applies {directorUrl, directorApiKey, directorModel, directorTimeoutSec,
  // directorClearKey}: an absent or empty key keeps the stored one.
  kit::Expected<Settings> Update(const kit::Json& params);
  // {url, model, hasCustomKey, maskedKey, configured, timeoutSec}.
  static kit::Json Info(const Settings& s);

 private:
  std::string path_;
  mutable std::mutex mutex_;  // one writer of the file at a time
};

}  // namespace kavo::director
