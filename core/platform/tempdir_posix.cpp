#include "core/platform/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/fs.h"
#include "core/platform/user.h"

namespace kavo::platform {

std::string TempRoot() {
  auto dir = Getenv("TMPDIR");
  return dir && !dir->empty() ? *dir : std::string("/tmp");
}

Result<std::string> CreateTempFile(const std::string& dir, const std::string& prefix) {
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Err::FromErrno("create temp file in " + dir, errno);
  if (::close(fd) != 0) {
    Err e = Err::FromErrno("close " + tmpl, errno);
    ::unlink(tmpl.c_str());
    return e;
  }
  return tmpl;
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
