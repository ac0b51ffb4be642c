// Depth-first walk of a folder tree in lexical order (entries of each folder
// sorted by name), without following symbolic links. Used by the integrity
// check, bundle indexing and package staging.
#pragma once

#include <functional>
#include <string>

#include "core/base/err.h"
#include "core/platform/files.h"

namespace kavo::registry {

struct WalkEntry {
  std::string path;  // full path on disk
  std::string rel;   // path below the root with "/" separators; "" for the root
  std::string name;  // last segment (the root's base name for the root)
  platform::FileInfo info;  // links are reported, not followed

  bool IsDir() const { return info.IsDir(); }
  bool IsLink() const { return info.IsLink(); }
  bool IsRegular() const { return info.IsRegular(); }
};

// Visits the root and everything below it. The visitor may set *skip for a
// folder to leave out its content. A visitor error ends the walk and is
// returned; so is a failure to examine or list an entry.
using WalkFunc = std::function<Err(const WalkEntry& e, bool* skip)>;
Err WalkTree(const std::string& root, const WalkFunc& fn);

}  // namespace kavo::registry
