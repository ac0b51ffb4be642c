/*
 * Calls the visitor on an entry before listing what lies below it: WalkTree handles the root
 * itself, then WalkDir handles each folder's names and recurses, passing the first error straight
 * up.
 */
#include "core/registry/walk.h"

#include "core/platform/fs.h"

namespace kavo::registry {

namespace {

Err WalkDir(const WalkEntry& dir, const WalkFunc& fn) {
  auto names = ReadDirNames(dir.path);
  if (!names.ok()) return names.err();
  for (const std::string& name : *names) {
    WalkEntry e;
    e.path = JoinPath(dir.path, name);
    // Only the root has an empty rel, so its entries get "docs", not "/docs", and theirs
    // "docs/a.md".
    e.rel = dir.rel.empty() ? name : dir.rel + "/" + name;
    e.name = name;
    auto info = platform::LinkInfo(e.path);
    if (!info.ok()) return info.err();
    e.info = *info;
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
  auto info = platform::LinkInfo(root);
  if (!info.ok()) return info.err();
  e.info = *info;
  bool skip = false;
  if (Err err = fn(e, &skip)) return err;
  if (!e.IsDir() || skip) return Err();
  return WalkDir(e, fn);
}

}  // namespace kavo::registry
