// A size-rotated log file for a plugin's standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/err.h"
#include "core/base/mutex.h"
#include "core/platform/files.h"

namespace kavo::pluginmgr {

inline constexpr int64_t kPluginLogMaxBytes = 5242880;  // 5 MiB per file
inline constexpr int kPluginLogFiles = 5;               // current + 4 older

// Writes append to `path`; when a write would take the file past maxBytes,
// the files are shifted first: path.(files-2) -> path.(files-1) ... path ->
// path.1, the oldest deleted. Write never fails, so a copier never stops.
class RotWriter {
 public:
  static Result<std::unique_ptr<RotWriter>> Open(std::string path, int64_t maxBytes, int files);
  ~RotWriter();

  // Always reports the full length, even when bytes were dropped.
  size_t Write(std::string_view bytes) EXCLUDES(mu_);
  Err Close() EXCLUDES(mu_);

 private:
  RotWriter(std::string path, int64_t maxBytes, int files)
      : path_(std::move(path)), max_bytes_(maxBytes), files_(files) {}
  Err OpenLocked() REQUIRES(mu_);
  Err RotateLocked() REQUIRES(mu_);

  Mutex mu_;
  const std::string path_;
  const int64_t max_bytes_;
  const int files_;
  platform::File file_ GUARDED_BY(mu_);
  int64_t size_ GUARDED_BY(mu_) = 0;
};

}  // namespace kavo::pluginmgr
