/*
 * Keeps the settings in one JSON file that is read afresh on each Load, so nothing is cached.
 * Update loads the stored values, lays the checked parameters over them and writes the whole set
 * back; a refused parameter returns before the write, leaving the file as it was. Info gives the
 * view meant for display, with the key masked. The mutex guards file access, and an empty path
 * means there is nowhere to store anything.
 */
#include "plugins/director/settings.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kavo::director {

namespace {

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

bool ValidUrl(const std::string& url) {
  if (url.size() > 2048) return false;
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return url.size() > url.find("//") + 2;
}

}  // namespace

std::string MaskKey(const std::string& key) {
  if (key.empty()) return "";
  // Short keys are hidden whole, since the seven characters shown below would be most of them. A
  // 12 character key keeps five hidden.
  if (key.size() < 12) return "••••••";
  return key.substr(0, 3) + "•••••" + key.substr(key.size() - 4);
}

Settings SettingsStore::Load() const {
  Settings s;
  if (path_.empty()) return s;
  std::lock_guard<std::mutex> lock(mutex_);
  std::ifstream in(path_);
  kit::Json j = kit::Json::parse(in, nullptr, false);
  // A file that is absent, empty or not valid JSON yields the defaults, so a first start needs no
  // setup.
  if (!j.is_object()) return s;
  s.url = j.value("url", "");
  s.model = j.value("model", "");
  s.api_key = j.value("apiKey", "");
  s.timeout_sec = j.value("timeoutSec", 90);
  return s;
}

kit::Expected<Settings> SettingsStore::Update(const kit::Json& params) {
  if (path_.empty()) return kit::Failure::Internal("no data folder", "Plugin không có thư mục dữ liệu để lưu cài đặt");
  // Load locks mutex_ itself and std::mutex is not recursive, so the lock must not be held when
  // calling it.
  Settings s = Load();
  if (params.contains("directorUrl")) {
    if (!params["directorUrl"].is_string()) return kit::Failure::InvalidField("directorUrl", "cần một địa chỉ http(s)");
    std::string url = Trim(params["directorUrl"].get<std::string>());
    // An empty address is allowed and clears the stored one, which makes Configured() false.
    if (!url.empty() && !ValidUrl(url)) {
      return kit::Failure::InvalidField("directorUrl", "địa chỉ phải bắt đầu bằng http:// hoặc https://");
    }
    s.url = url;
  }
  if (params.contains("directorModel")) {
    if (!params["directorModel"].is_string()) return kit::Failure::InvalidField("directorModel", "cần tên mô hình");
    std::string model = Trim(params["directorModel"].get<std::string>());
    if (model.size() > 200) return kit::Failure::InvalidField("directorModel", "tên mô hình quá dài");
    s.model = model;
  }
  // Clearing comes before the new key is read, so a request with both ends up with the new key.
  if (params.value("directorClearKey", false)) s.api_key.clear();
  if (params.contains("directorApiKey") && params["directorApiKey"].is_string()) {
    std::string key = Trim(params["directorApiKey"].get<std::string>());
    for (char c : key) {
      // The key goes into a header: no line breaks or control characters.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        return kit::Failure::InvalidField("directorApiKey", "khoá API chứa ký tự không hợp lệ");
      }
    }
    if (key.size() > 4096) return kit::Failure::InvalidField("directorApiKey", "khoá API quá dài");
    if (!key.empty()) s.api_key = key;
  }
  if (params.contains("directorTimeoutSec") && params["directorTimeoutSec"].is_number()) {
    // Out-of-range values are pulled in: 0 becomes 1 and 900 becomes 600.
    s.timeout_sec = std::clamp(params["directorTimeoutSec"].get<int>(), 1, 600);
  }
  kit::Json j = {{"url", s.url}, {"model", s.model}, {"apiKey", s.api_key}, {"timeoutSec", s.timeout_sec}};
  std::lock_guard<std::mutex> lock(mutex_);
  if (!kit::WriteFileAtomic(path_, j.dump(2) + "\n", true)) {
    return kit::Failure::Internal("write settings", "Không lưu được cài đặt Đạo diễn AI");
  }
  return s;
}

kit::Json SettingsStore::Info(const Settings& s) {
  return {{"url", s.url}, {"model", s.model}, {"hasCustomKey", !s.api_key.empty()}, {"maskedKey", MaskKey(s.api_key)},
          {"configured", s.Configured()}, {"timeoutSec", s.timeout_sec}};
}

}  // namespace kavo::director
