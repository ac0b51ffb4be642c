// Package staging, commit and swap. A package (a folder or a zip file) is
// copied or extracted into a private folder under "<plugins>/.staging",
// loaded and verified like an installed plugin, then either committed as a
// new plugin or swapped in for an existing one (the old version kept under
// "<plugins>/.rollback" until the next swap from the same version).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/err.h"
#include "core/contract/manifest.h"
#include "core/registry/snapshot.h"

namespace kavo::registry {

class Registry;

inline constexpr int64_t kMaxPackageFile = 209715200;   // 200 MiB per file
inline constexpr int64_t kMaxPackageTotal = 524288000;  // 500 MiB per package
inline constexpr char kStagingDir[] = ".staging";
inline constexpr char kRollbackDir[] = ".rollback";

// A verified package waiting to be committed or swapped in. After a
// successful Stage the caller owns Dir and deletes it if it goes no further.
struct Staged {
  std::string Dir;  // where the package lies now; the plugin folder after Commit/Swap
  registry::Plugin Plugin;
  std::shared_ptr<const contract::Manifest> Manifest;
};

// An update in place; Rollback puts the old version back.
struct Swapped {
  Registry* Reg = nullptr;
  std::string ID;
  std::string Dir;          // the plugin folder, now holding the new version
  std::string RollbackDir;  // the folder holding the old version
  std::string OldVersion;

  Err Rollback() const;
};

// Where a zip's package root lies: the prefix every entry must carry and
// the manifest entry's index.
struct ZipRoot {
  std::string Prefix;
  int64_t ManifestIndex = -1;
};

// Chooses the package root among the entry names (in zip order): the top,
// "./", or the one folder that wraps everything.
Result<ZipRoot> FindZipRoot(const std::vector<std::string>& names);
// "__MACOSX/..." and ".DS_Store" entries, and everything inside a folder
// named "__pycache__" (the checksum file does not cover those folders, so
// bytecode there would run unverified).
bool IgnoredZipEntry(std::string_view name);
// Not empty, no NUL, not absolute, no drive letter, no ".." segment.
bool SafeZipPath(std::string_view rel);

}  // namespace kavo::registry
