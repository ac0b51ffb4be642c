// Prompt and skill bundles of a plugin: indexing at load time and the
// helpers behind it. Serving files (Registry::ReadBundleFile) and the
// catalogue-wide lists (Registry::Prompts / Skills) live in bundles.cpp too.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/registry/snapshot.h"

namespace kavo::registry {

inline constexpr int64_t kMaxIndexedBundleFile = 1048576;  // 1 MiB
inline constexpr int64_t kMaxServedBundleFile = 8388608;   // 8 MiB

// Resets the plugin's prompt, skill and chip indexes and fills them from the
// bundles its manifest declares. Never fails: bad files get default titles
// or are skipped.
void LoadBundles(Plugin& p);

// "\" becomes "/", the path is cleaned lexically and a leading "./" dropped.
std::string CleanRel(std::string_view path);

// Regular files under the plugin folder's bundle folder, relative to the
// plugin folder, ascending. Hidden folders and "__pycache__" below the
// bundle folder are skipped; walk failures give fewer files.
std::vector<std::string> WalkBundle(const std::string& pluginDir, const std::string& bundle);

// The first Markdown heading outside a leading front-matter block.
std::optional<std::string> FirstHeading(std::string_view text);

// Keys of a leading "---" front-matter block.
std::map<std::string, std::string> Frontmatter(std::string_view text);

}  // namespace kavo::registry
