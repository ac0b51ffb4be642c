#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/base/text.h"
#include "core/platform/open_beneath.h"

namespace kavo::platform {

std::string RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return "";
  std::string out(r);
  ::free(r);
  return out;
}

Result<std::unique_ptr<ReadOnlyFile>> ReadOnlyFile::OpenBeneath(const std::string& root,
                                                                 const std::string& relative) {
  const std::vector<std::string> names = Split(relative, "/");
  for (const std::string& name : names) {
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
      return Errorf("open %s: not a plain relative path", relative.c_str());
    }
  }
  // O_PATH: walking needs search permission only, as an ordinary open does.
  const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return Err::FromErrno("open " + root, errno);
  File dir = File::FromDescriptor(root_fd, "");
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    // O_NOFOLLOW on a single name: a link there fails with ELOOP (or ENOTDIR).
    int next = ::openat(dir.Descriptor(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Err::FromErrno("open " + relative, errno);
    dir = File::FromDescriptor(next, "");
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = ::openat(dir.Descriptor(), names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Err::FromErrno("open " + relative, errno);
  // Unnamed: read errors name only the step ("read: …").
  File file = File::FromDescriptor(fd, "");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err::FromErrno("stat " + relative, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("open %s: not a regular file", relative.c_str());
  return std::unique_ptr<ReadOnlyFile>(
      new ReadOnlyFile(std::move(file), static_cast<int64_t>(st.st_size), st.st_mtime));
}

ReadOnlyFile::~ReadOnlyFile() = default;

Result<size_t> ReadOnlyFile::ReadAt(int64_t offset, char* buf, size_t n) const {
  return file_.ReadAt(offset, buf, n);
}

}  // namespace kavo::platform
