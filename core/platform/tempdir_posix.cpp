/*
 * Picks the temporary root from the environment and ties a new folder's lifetime to an object that
 * deletes it on destruction.
 */
#include "core/platform/tempdir.h"

#include <filesystem>

#include "core/platform/files.h"
#include "core/platform/fs.h"
#include "core/platform/user.h"

namespace kavo::platform {

std::string TempRoot() {
  auto dir = Getenv("TMPDIR");
  return dir && !dir->empty() ? *dir : std::string("/tmp");
}

TempDir::TempDir(const std::string& prefix) {
  auto made = CreateTempDir(TempRoot(), prefix + "-");
  if (!made.ok()) return;
  std::error_code ec;
  path_ = std::filesystem::canonical(*made, ec).string();
  // The folder exists even when resolving its path fails, so the unresolved path is kept for the
  // destructor.
  if (ec) path_ = *made;
}

TempDir::~TempDir() {
  if (!path_.empty() && !keep_) (void)RemoveAll(path_);
}

}  // namespace kavo::platform
