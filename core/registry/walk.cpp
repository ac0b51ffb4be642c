#include "core/registry/walk.h"

#include <cerrno>

#include "core/base/fs.h"

namespace kavo::registry {

namespace {

Err WalkDir(const WalkEntry& dir, const WalkFunc& fn) {
  auto names = ReadDirNames(dir.path);
  if (!names.ok()) return names.err();
  for (const std::string& name : *names) {
    WalkEntry e;
    e.path = JoinPath(dir.path, name);
    e.rel = dir.rel.empty() ? name : dir.rel + "/" + name;
    e.name = name;
    if (::lstat(e.path.c_str(), &e.st) != 0) return Err::FromErrno("lstat " + e.path, errno);
    bool skip = false;
    if (Err err = fn(e, &skip)) return err;
    if (e.IsDir() && !skip) {
      if (Err err = WalkDir(e, fn)) return err;
    }
  }
  return Err();
}

}  // namespace

Err WalkTree(const std::string& root, const WalkFunc& fn) {
  WalkEntry e;
  e.path = root;
  e.name = BaseName(root);
  if (::lstat(root.c_str(), &e.st) != 0) return Err::FromErrno("lstat " + root, errno);
  bool skip = false;
  if (Err err = fn(e, &skip)) return err;
  if (!e.IsDir() || skip) return Err();
  return WalkDir(e, fn);
}

}  // namespace kavo::registry
