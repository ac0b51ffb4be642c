/*
 * Indexes the prompt and skill files that a plugin's manifest points to, and serves single files
 * out of a plugin's folder. LoadBundles fills a Plugin by walking its bundle folders and taking
 * titles, chips and skill details from the files. The Registry methods then join those lists
 * across installed plugins without touching the disk, while ReadBundleFile reads the disk on each
 * call. Paths in the index are relative to the plugin folder with forward slashes, which is what
 * lets manifest entries and walked files be compared as strings.
 */
#include "core/registry/bundles.h"

#include "core/base/text.h"
#include "core/contract/errors.h"
#include "core/platform/files.h"
#include "core/platform/fs.h"
#include "core/platform/open_beneath.h"
#include "core/registry/registry.h"
#include "core/registry/walk.h"

namespace kavo::registry {

namespace {

// Longest Markdown line that FirstHeading reads past.
constexpr size_t kMaxHeadingLine = 65536;

// Works on the base name so that a dot in a folder name is not taken for an extension:
// "v1.2/readme" gives "", and "a/Note.MD" gives ".md".
std::string ExtLower(const std::string& rel) {
  std::string base = BaseName(rel);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : ToLowerAscii(base.substr(dot));
}

// Decodes a prompt file: title and chips with a non-empty label. False when
// the file is not an object of the expected shape.
bool DecodePromptFile(const std::string& data, std::string* title, std::vector<contract::Chip>* chips) {
  auto doc = ParseJson(data);
  if (!doc.ok() || !doc->is_object()) return false;
  std::string t;
  if (ReadString(*doc, "title", &t)) return false;
  std::vector<contract::Chip> list;
  // A null list counts as absent and null entries are skipped, but one malformed chip rejects the
  // whole file, title included. The outputs are written only at the end, so a rejected file leaves
  // them untouched.
  if (const Json* arr = FindMember(*doc, "chips"); arr != nullptr && !arr->is_null()) {
    if (!arr->is_array()) return false;
    for (const Json& j : *arr) {
      if (j.is_null()) continue;
      auto chip = contract::Chip::FromJson(j);
      if (!chip.ok()) return false;
      if (!TrimSpace(chip->Label).empty()) list.push_back(std::move(*chip));
    }
  }
  *title = TrimSpace(t);
  *chips = std::move(list);
  return true;
}

void LoadPrompts(Plugin& p) {
  const contract::Manifest& m = *p.Manifest;
  std::string folder = CleanRel(m.Bundles.Prompts);
  std::map<std::string, std::string> usedBy;
  for (const contract::Capability& c : m.Capabilities) {
    if (c.Prompt.empty()) continue;
    std::string rel = ReplaceAll(c.Prompt, "\\", "/");
    // A manifest may name a prompt relative to the plugin folder or to the prompts folder, so both
    // spellings are stored. With folder "prompts", the entry "a.md" yields "a.md" and
    // "prompts/a.md", and the walk finds the second. If two capabilities name the same file, the
    // later one wins.
    usedBy[CleanRel(rel)] = c.ID;
    usedBy[CleanRel(folder + "/" + rel)] = c.ID;
  }
  for (const std::string& file : WalkBundle(p.Dir, m.Bundles.Prompts)) {
    std::string ext = ExtLower(file);
    if (ext != ".md" && ext != ".json") continue;
    // The base name serves as title until the content offers a better one, so a file that cannot
    // be read or decoded is still listed.
    contract::PromptInfo info{p.ID, file, BaseName(file), ""};
    if (auto it = usedBy.find(file); it != usedBy.end()) info.UsedBy = it->second;
    auto data = ReadLimited(JoinPath(p.Dir, file), kMaxIndexedBundleFile);
    if (data.ok() && ext == ".md") {
      if (auto h = FirstHeading(*data)) info.Title = *h;
    } else if (data.ok()) {
      std::string title;
      std::vector<contract::Chip> chips;
      if (DecodePromptFile(*data, &title, &chips)) {
        if (!title.empty()) info.Title = title;
        // A file tied to a capability gives it all its chips, whatever their Cap says.
        if (!chips.empty() && !info.UsedBy.empty()) {
          auto& list = p.Chips[info.UsedBy];
          list.insert(list.end(), chips.begin(), chips.end());
        } else if (!chips.empty() && BaseName(file) == "chips.json") {
          // An unclaimed chips.json is shared out by Cap. With capabilities a and b, a chip with
          // empty Cap goes to both and one with Cap "b" only to b; a Cap that matches no
          // capability drops the chip.
          for (const contract::Capability& c : m.Capabilities) {
            for (const contract::Chip& chip : chips) {
              if (chip.Cap.empty() || chip.Cap == c.ID) p.Chips[c.ID].push_back(chip);
            }
          }
        }
      }
    }
    p.Prompts.push_back(std::move(info));
  }
}

void LoadSkills(Plugin& p) {
  for (const std::string& file : WalkBundle(p.Dir, p.Manifest->Bundles.Skills)) {
    if (BaseName(file) != "SKILL.md") continue;
    // The plugin's ID stands in as the skill name unless the front matter has a non-empty one.
    contract::SkillInfo info{p.ID, p.ID, "", file};
    if (auto data = ReadLimited(JoinPath(p.Dir, file), kMaxIndexedBundleFile); data.ok()) {
      auto keys = Frontmatter(*data);
      if (auto it = keys.find("name"); it != keys.end() && !it->second.empty()) info.Name = it->second;
      if (auto it = keys.find("description"); it != keys.end()) info.Description = it->second;
    }
    p.Skills.push_back(std::move(info));
  }
}

Err FileNotFound(const std::string& path) {
  return contract::NewError(contract::kCodeNotFound, "file_not_found", "Không tìm thấy tệp " + path);
}

}  // namespace

std::string CleanRel(std::string_view path) {
  std::string p = CleanPath(ReplaceAll(path, "\\", "/"));
  if (HasPrefix(p, "./")) p.erase(0, 2);
  return p;
}

std::vector<std::string> WalkBundle(const std::string& pluginDir, const std::string& bundle) {
  std::string rel = CleanRel(bundle);
  // For the plugin folder itself the prefix is empty, as "./a.md" would not match the cleaned
  // manifest paths.
  std::string prefix = rel == "." ? "" : rel + "/";
  std::vector<std::string> files;
  // Walk failures only shorten the list.
  (void)WalkTree(JoinPath(pluginDir, rel), [&](const WalkEntry& e, bool* skip) -> Err {
    // The entry with an empty rel is the walked folder itself. It returns before the name test, so
    // a bundle folder whose own name starts with a dot is still walked.
    if (e.rel.empty()) return Err();
    if (e.IsDir()) {
      if (HasPrefix(e.name, ".") || e.name == "__pycache__") *skip = true;
      return Err();
    }
    if (e.IsRegular()) files.push_back(prefix + e.rel);
    return Err();
  });
  // Sorting makes the order of prompts, skills and appended chips independent of the order in
  // which the disk lists entries.
  std::sort(files.begin(), files.end());
  return files;
}

void LoadBundles(Plugin& p) {
  p.Prompts.clear();
  p.Skills.clear();
  // The lists are cleared first, so a plugin without a manifest ends up with none. Both loaders
  // dereference Manifest and rely on this check.
  if (!p.Manifest) return;
  if (!p.Manifest->Bundles.Prompts.empty()) LoadPrompts(p);
  if (!p.Manifest->Bundles.Skills.empty()) LoadSkills(p);
}

// Returns the text after the leading # marks, so "## Setup" gives "Setup". A line of # marks alone
// gives an empty string, which differs from nullopt for no heading found.
std::optional<std::string> FirstHeading(std::string_view text) {
  bool first = true, inFront = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // An overlong line ends the search altogether, even if a heading follows it.
    if (end - pos > kMaxHeadingLine) return std::nullopt;
    std::string line = TrimSpace(text.substr(pos, end - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (first) {
      first = false;
      if (line == "---") {
        inFront = true;
        continue;
      }
    }
    // Lines in the front matter are passed over, as a # there starts a comment and not a heading.
    // If the block is never closed, no heading is found.
    if (inFront) {
      if (line == "---") inFront = false;
      continue;
    }
    if (HasPrefix(line, "#")) {
      size_t n = line.find_first_not_of('#');
      return TrimSpace(n == std::string::npos ? "" : line.substr(n));
    }
  }
  return std::nullopt;
}

std::map<std::string, std::string> Frontmatter(std::string_view raw) {
  std::map<std::string, std::string> keys;
  std::string text = ReplaceAll(raw, "\r\n", "\n");
  if (!HasPrefix(text, "---\n")) return keys;
  // The block runs up to the next line break followed by "---"; the line
  // break that ends the opening line counts, so an empty block works too.
  size_t end = text.find("\n---", 3);
  if (end == std::string::npos) return keys;
  // For "---\nname: x\n---" end is 11 and the block is the 7 characters from position 4. For an
  // empty block end is 3, and end - 4 would wrap around to a huge size.
  std::string block = end > 4 ? text.substr(4, end - 4) : "";
  for (const std::string& line : Split(block, "\n")) {
    // Indented lines belong to a nested or continued value, so they must not overwrite a top-level
    // key.
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    // Splits at the first colon only, so "at: 10:30" keeps "10:30" as its value.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = TrimSpace(line.substr(0, colon));
    std::string value = TrimSpace(line.substr(colon + 1));
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    }
    keys[key] = value;
  }
  return keys;
}

std::vector<contract::PromptInfo> Registry::Prompts() const {
  std::vector<contract::PromptInfo> out;
  for (const PluginRef& p : Cur()->plugins) {
    if (p->Installed()) out.insert(out.end(), p->Prompts.begin(), p->Prompts.end());
  }
  return out;
}

std::vector<contract::SkillInfo> Registry::Skills() const {
  std::vector<contract::SkillInfo> out;
  for (const PluginRef& p : Cur()->plugins) {
    if (p->Installed()) out.insert(out.end(), p->Skills.begin(), p->Skills.end());
  }
  return out;
}

Result<std::string> Registry::ReadBundleFile(const std::string& pluginID, const std::string& path) const {
  PluginRef p = Cur()->FindPlugin(pluginID);
  if (!p) {
    return contract::NewError(contract::kCodeNotFound, "plugin_not_found", "Không tìm thấy plugin " + pluginID);
  }
  std::string rel = ReplaceAll(path, "\\", "/");
  // Refuses absolute paths, drive prefixes such as "C:" and embedded NUL characters, at which a C
  // file call would cut the path short.
  if (rel.empty() || rel[0] == '/' || (rel.size() > 1 && rel[1] == ':') || rel.find('\0') != std::string::npos) {
    return FileNotFound(path);
  }
  for (const std::string& seg : Split(rel, "/")) {
    // Refused even where the path would stay inside the folder, as in "a/../b.md".
    if (seg == "..") return FileNotFound(path);
  }
  // Both sides are resolved so that symbolic links are followed before the comparison: a link in
  // the plugin folder that leads elsewhere fails the prefix test.
  const std::string root = platform::RealPath(p->Dir);
  const std::string file = platform::RealPath(JoinPath(p->Dir, rel));
  if (root.empty() || file.empty()) return FileNotFound(path);
  // The closing slash keeps a root "/p/abc" from matching "/p/abcd/x". A root of "/" already ends
  // in one, and "//" would match nothing.
  std::string inside = root == "/" ? "/" : root + "/";
  if (!HasPrefix(file, inside)) return FileNotFound(path);
  // Only a regular file within the size bound is read.
  auto data = platform::ReadRegularFile(file, kMaxServedBundleFile);
  if (!data.ok()) return FileNotFound(path);
  return std::move(*data);
}

}  // namespace kavo::registry
