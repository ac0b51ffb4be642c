#include "core/platform/tempdir.h"

#include <stdlib.h>

#include <filesystem>

#include "core/base/fs.h"
#include "core/platform/user.h"

namespace kavo::platform {

std::string TempRoot() {
  auto dir = Getenv("TMPDIR");
  return dir && !dir->empty() ? *dir : std::string("/tmp");
}

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = TempRoot() + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  std::error_code ec;
  path_ = std::filesystem::canonical(tmpl, ec).string();
  if (ec) path_ = tmpl;
}

TempDir::~TempDir() {
  if (!path_.empty() && !keep_) (void)RemoveAll(path_);
}

}  // namespace kavo::platform
