/*
 * Brings a plugin package, given as a folder or a zip, into the plugins folder. Stage copies or
 * extracts it into a new staging folder, loads it with verification and looks for capability
 * conflicts; Commit then renames it into place for a new plugin, while Swap first moves the
 * installed version to a rollback folder that Swapped::Rollback can restore. Staging and rollback
 * folders lie below the plugins folder, so these moves are renames and not copies. A failed Stage
 * removes what it staged, but after a successful one the caller owns the folder.
 */
#include "core/registry/install.h"

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/base/text.h"
#include "core/contract/errors.h"
#include "core/platform/files.h"
#include "core/platform/fs.h"
#include "core/registry/registry.h"
#include "core/registry/walk.h"

namespace kavo::registry {

namespace {

using contract::kCodeConflict;
using contract::kCodeInvalidRequest;
using contract::kCodeNotFound;
using contract::NewError;

// Refusals carry a fixed machine message and a separate text for the user; both go out under the
// invalid-request code.
Err Refuse(std::string message, std::string user) {
  return NewError(kCodeInvalidRequest, std::move(message), std::move(user));
}

// A fresh, uniquely named folder "<root>/<id>-<random>" (0755).
Result<std::string> MakeStagedDir(const std::string& root, const std::string& id) {
  auto dir = platform::CreateTempDir(root, id + "-", 0755);
  if (!dir.ok()) return Wrap(dir.err(), "create staging folder");
  return dir;
}

// Unix file-type bits as zip archives record them (the upper half of an
// entry's external attributes), and the owner's execute bit.
constexpr uint32_t kTypeMask = 0170000;
// The type bits are a field to compare under kTypeMask, not flags to test one by one: a link
// (0120000) contains the bit of a regular file (0100000).
constexpr uint32_t kTypeDir = 0040000;
constexpr uint32_t kTypeRegular = 0100000;
constexpr uint32_t kTypeLink = 0120000;
constexpr uint32_t kOwnerExec = 0100;

// Permission bits of a package file: 0755 for programs, else the source's
// bits within 0755 plus 0644.
platform::FileMode PackageFileMode(uint32_t src) { return (src & kOwnerExec) ? 0755 : ((src & 0755) | 0644); }

// Copies a package folder into a new staging folder. The manifest is parsed first because its ID
// names that folder, and a source without a valid manifest leaves nothing behind.
Result<std::string> StageDir(const std::string& src, const std::string& root) {
  auto data = ReadLimited(JoinPath(src, "manifest.json"), kMaxManifestBytes);
  if (!data.ok()) return Refuse("manifest_missing", "Thư mục không chứa manifest.json");
  auto m = contract::ParseManifest(*data);
  if (!m.ok()) {
    return Refuse("manifest_invalid: " + m.err().Text(), "manifest.json không hợp lệ: " + m.err().Text());
  }
  auto staged = MakeStagedDir(root, m->ID);
  if (!staged.ok()) return staged.err();

  int64_t total = 0;
  Err err = WalkTree(src, [&](const WalkEntry& e, bool* skip) -> Err {
    if (e.rel.empty()) return Err();
    std::string dst = JoinPath(*staged, e.rel);
    // Links are refused before the names to ignore are looked at, so a link called .DS_Store or
    // __pycache__ still fails the package.
    if (e.IsLink()) return Refuse("symlink_forbidden", "Gói plugin không được chứa symlink: " + e.rel);
    if (e.IsDir()) {
      if (e.name == "__pycache__") {
        *skip = true;
        return Err();
      }
      return MkdirAll(dst, 0755);
    }
    if (!e.IsRegular()) return Refuse("bad_file_type", "Loại tệp không hỗ trợ: " + e.rel);
    if (e.name == ".DS_Store") return Err();
    if (e.info.size > kMaxPackageFile) return Refuse("file_too_large", "Tệp quá lớn: " + e.rel);
    // The limit is tested before copying and total counts just the files that are copied, so
    // ignored files do not use up the allowance.
    if (total + e.info.size > kMaxPackageTotal) return Refuse("bundle_too_large", "Gói plugin quá lớn");
    total += e.info.size;
    // The mode is normalised: 0700 becomes 0755, while 0600 and 0664 become 0644.
    return platform::CopyFile(e.path, dst, PackageFileMode(e.info.mode));
  });
  if (err) {
    // One error stops the walk, and the half-filled folder goes with it. The cleanup's own error
    // is dropped so that the caller sees the first cause.
    RemoveAll(*staged).IgnoreError();
    return err;
  }
  return staged;
}

std::string ZipErrorText(zip_t* za) { return zip_strerror(za); }

// The archive is opened for reading, so it is discarded, which closes it without writing anything
// back.
struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Unix mode recorded for an entry, or 0 when the zip does not say.
uint32_t EntryMode(zip_t* za, zip_uint64_t i) {
  // The mode is trusted just for archives made on Unix; other systems use these attribute bits
  // differently. For 0 the caller falls back to the name and default permissions.
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0 || opsys != ZIP_OPSYS_UNIX) return 0;
  return attr >> 16;
}

// Extracts one entry into a new file, writing at most the allowance (+1
// byte to detect the overflow) whatever size the entry declares.
Result<int64_t> ExtractFile(zip_t* za, zip_uint64_t index, const std::string& name, const std::string& dest,
                            int64_t remaining, uint32_t mode) {
  // On an error the partly written file stays in the staging folder; the caller removes that
  // folder as a whole.
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, index, 0));
  if (!in) return Refuse("bad_zip: " + ZipErrorText(za), "Tệp zip hỏng: " + name);
  const platform::FileMode perm = PackageFileMode(mode == 0 ? 0644 : mode);
  auto out = platform::File::Open(dest, platform::OpenFor::kCreateNew, perm);
  if (!out.ok()) {
    // The file is created as new and never overwrites, so a second entry with the same path shows
    // up here. This also catches two spellings that lead to one file, such as "a/b" and "a\b".
    if (out.err().Is(ErrKind::kExist)) return Refuse("bad_zip_duplicate", "Tệp lặp trong zip: " + name);
    return out.err();
  }
  // The smaller of the file limit and what the package may still use. It can be 0, in which case
  // an empty file still passes.
  const int64_t allowance = std::min(remaining, kMaxPackageFile);
  int64_t written = 0;
  // Sets the mode again because the process umask can narrow the one given at creation.
  Err err = out->SetMode(perm);
  char buf[65536];
  while (!err && written <= allowance) {
    // Asks for one byte more than allowed at most. With an allowance of 10, an 11th byte makes
    // written 11, which ends the loop and is reported as an overflow, while a file of exactly 10
    // bytes passes.
    int64_t want = std::min<int64_t>(sizeof buf, allowance + 1 - written);
    zip_int64_t n = zip_fread(in.get(), buf, static_cast<zip_uint64_t>(want));
    if (n < 0) {
      err = Refuse("bad_zip: " + std::string(zip_file_strerror(in.get())), "Tệp zip hỏng: " + name);
      break;
    }
    if (n == 0) break;
    if (Err e = out->WriteAll(std::string_view(buf, static_cast<size_t>(n)))) {
      err = Refuse("bad_zip: " + e.Text(), "Tệp zip hỏng: " + name);
    }
    written += n;
  }
  if (err) return err;
  if (written > allowance) {
    // Tells which limit was hit: when at least kMaxPackageFile was left for the package, the file
    // itself is too large, otherwise the package total is.
    if (allowance == kMaxPackageFile) return Refuse("file_too_large", "Tệp quá lớn trong zip: " + name);
    return Refuse("bundle_too_large", "Gói plugin quá lớn");
  }
  // Closed explicitly because an error that appears on closing would be lost in the destructor.
  if (Err e = out->Close()) return e;
  return written;
}

// Lexically cleaned destination stays inside the staged folder.
bool InsideDir(const std::string& dir, const std::string& rel) {
  // Adding "/" before comparing keeps a sibling such as "<dir>2" from passing as a path inside the
  // folder. This works on the text of the path and does not follow links.
  auto dest = (std::filesystem::path(dir) / rel).lexically_normal().string();
  return HasPrefix(dest, dir + "/") || dest == dir;
}

// Extracts a zip into a new staging folder in three steps: read the names and find the package
// root, read and parse the manifest, then extract entry by entry. The first two steps write
// nothing, so an archive that is refused there needs no cleanup.
Result<std::string> StageZip(const std::string& path, const std::string& root) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string cause = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Refuse("bad_zip: " + cause, "Không mở được tệp zip: " + cause);
  }
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* n = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    // A name that cannot be read becomes "", so that positions in names stay equal to entry
    // indexes.
    names.push_back(n ? n : "");
  }
  auto rootInfo = FindZipRoot(names);
  if (!rootInfo.ok()) return rootInfo.err();
  const std::string& prefix = rootInfo->Prefix;

  // The manifest, read with its own bound before anything is extracted.
  zip_uint64_t mi = static_cast<zip_uint64_t>(rootInfo->ManifestIndex);
  zip_stat_t st;
  zip_stat_init(&st);
  // A declared size is optional and just a claim by the archive, so this is an early exit; the
  // read loop below keeps its own bound.
  if (zip_stat_index(za.get(), mi, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      st.size > static_cast<zip_uint64_t>(kMaxManifestBytes)) {
    return Refuse("manifest_too_large", "manifest.json quá lớn");
  }
  std::string manifestData;
  {
    // The inner block closes the manifest entry before the extraction starts.
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(za.get(), mi, 0));
    if (!f) return Refuse("bad_zip: " + ZipErrorText(za.get()), "Không đọc được manifest.json trong zip");
    char buf[65536];
    while (manifestData.size() <= static_cast<size_t>(kMaxManifestBytes)) {
      size_t want = std::min(sizeof buf, static_cast<size_t>(kMaxManifestBytes) + 1 - manifestData.size());
      zip_int64_t n = zip_fread(f.get(), buf, want);
      if (n < 0) {
        return Refuse("bad_zip: " + std::string(zip_file_strerror(f.get())),
                      "Không đọc được manifest.json trong zip");
      }
      if (n == 0) break;
      manifestData.append(buf, static_cast<size_t>(n));
    }
  }
  auto m = contract::ParseManifest(manifestData);
  if (!m.ok()) {
    return Refuse("manifest_invalid: " + m.err().Text(), "manifest.json không hợp lệ: " + m.err().Text());
  }

  auto staged = MakeStagedDir(root, m->ID);
  if (!staged.ok()) return staged.err();
  // Error exits after this point go through Fail, because the staging folder now exists and nobody
  // else knows its name.
  auto Fail = [&](Err e) -> Result<std::string> {
    RemoveAll(*staged).IgnoreError();
    return e;
  };

  int64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    std::string name = ReplaceAll(names[idx], "\\", "/");
    if (IgnoredZipEntry(name)) continue;
    // Once a root such as "demo/" is chosen, an entry beside it is an error and is not silently
    // left out.
    if (!HasPrefix(name, prefix)) return Fail(Refuse("bad_zip_layout", "Cấu trúc zip không hợp lệ: " + name));
    std::string rel = name.substr(prefix.size());
    // Skips the entry of the root folder itself: "demo/" minus the prefix "demo/" is empty.
    if (rel.empty()) continue;
    const uint32_t mode = EntryMode(za.get(), idx);
    const uint32_t type = mode & kTypeMask;
    if (type == kTypeLink) return Fail(Refuse("symlink_forbidden", "Gói plugin không được chứa symlink: " + name));
    // SafeZipPath looks at the segments of the name, InsideDir at the path they lead to. Both must
    // pass before anything is created at dest.
    if (!SafeZipPath(rel) || !InsideDir(*staged, rel)) {
      return Fail(Refuse("zip_slip", "Đường dẫn trong zip không an toàn: " + name));
    }
    std::string dest = JoinPath(*staged, rel);
    // Either sign is enough, as archives without Unix modes mark a folder just by the trailing
    // slash.
    if (HasSuffix(name, "/") || type == kTypeDir) {
      if (Err e = MkdirAll(dest, 0755)) return Fail(e);
      continue;
    }
    // Type 0 means the archive recorded no type, and the entry is treated as a regular file.
    if (type != 0 && type != kTypeRegular) {
      return Fail(Refuse("bad_file_type", "Loại tệp không hỗ trợ trong zip: " + name));
    }
    zip_stat_init(&st);
    // Saves extracting a file that declares itself too large; ExtractFile counts the real bytes.
    if (zip_stat_index(za.get(), idx, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
        st.size > static_cast<zip_uint64_t>(kMaxPackageFile)) {
      return Fail(Refuse("file_too_large", "Tệp quá lớn trong zip: " + name));
    }
    // A zip need not contain entries for its folders, or may list them after their files.
    if (Err e = MkdirAll(DirName(dest), 0755)) return Fail(e);
    auto n = ExtractFile(za.get(), idx, name, dest, kMaxPackageTotal - total, mode);
    if (!n.ok()) return Fail(n.err());
    // Adds the bytes really written, so a false declared size cannot stretch the package limit.
    total += *n;
  }
  return staged;
}

}  // namespace

// Expects "/" separators, so callers replace backslashes first. FindZipRoot and StageZip must both
// use it, otherwise an entry ignored in one could fail the layout check in the other.
bool IgnoredZipEntry(std::string_view name) {
  if (HasPrefix(name, "__MACOSX/")) return true;
  // A name ending in "/" is a folder: its last segment is a folder's name.
  const bool folder = !name.empty() && name.back() == '/';
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last == ".DS_Store") return true;
  // For the folder entry "lib/__pycache__/" the whole name is searched, for the file "lib/x.pyc"
  // just "lib". A plain file called __pycache__ is therefore kept, as it is in StageDir.
  std::string_view folders = folder ? name : name.substr(0, slash == std::string_view::npos ? 0 : slash);
  for (const std::string& seg : Split(folders, "/")) {
    if (seg == "__pycache__") return true;
  }
  return false;
}

// Refuses empty names, NUL bytes, absolute paths, drive letters such as "C:/x" and ".." as a whole
// segment; "a..b" is accepted. Backslashes must already be replaced, because the split knows just
// "/".
bool SafeZipPath(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos || rel[0] == '/') return false;
  if (rel.size() > 1 && rel[1] == ':') return false;
  for (const std::string& seg : Split(rel, "/")) {
    if (seg == "..") return false;
  }
  return true;
}

// Finds where the package starts: at the top, below "./", or in a single folder that wraps the
// rest. The index returned refers to names, and so to the zip entry.
Result<ZipRoot> FindZipRoot(const std::vector<std::string>& names) {
  std::map<std::string, int64_t> entries;
  std::set<std::string> tops;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string name = ReplaceAll(names[i], "\\", "/");
    if (IgnoredZipEntry(name)) continue;
    // emplace keeps the first index when a name occurs twice.
    entries.emplace(name, static_cast<int64_t>(i));
    std::string_view n = name;
    if (HasPrefix(n, "./")) n.remove_prefix(2);
    // Collects first segments: "demo/bin/x" gives "demo", and a file at the top gives its own
    // name. A readme beside the folder thus makes two tops and rules out the wrapped layout, while
    // ignored entries do not count.
    tops.insert(std::string(n.substr(0, n.find('/'))));
  }
  if (auto it = entries.find("manifest.json"); it != entries.end()) return ZipRoot{"", it->second};
  if (auto it = entries.find("./manifest.json"); it != entries.end()) return ZipRoot{"./", it->second};
  if (tops.size() == 1) {
    std::string top = *tops.begin();
    if (auto it = entries.find(top + "/manifest.json"); it != entries.end()) return ZipRoot{top + "/", it->second};
  }
  return Refuse("manifest_missing", "Tệp zip không chứa manifest.json ở gốc");
}

Result<Staged> Registry::Stage(const std::string& packagePath) const {
  auto source = platform::PathInfo(packagePath);
  if (!source.ok()) {
    return NewError(kCodeNotFound, "source_not_found", "Không tìm thấy gói plugin: " + packagePath);
  }
  std::string root = JoinPath(opts_.PluginsDir, kStagingDir);
  if (Err e = MkdirAll(root, 0755)) return e;
  auto dir = source->IsDir() ? StageDir(packagePath, root) : StageZip(packagePath, root);
  if (!dir.ok()) return dir.err();

  // Staged packages are always verified, in dev mode too.
  Plugin p = Load(*dir, "", true);
  if (!p.Installed()) {
    RemoveAll(*dir).IgnoreError();
    return NewError(kCodeInvalidRequest, "invalid_plugin: " + p.Reason, "Gói plugin không hợp lệ: " + p.Reason);
  }
  // Compared with the current snapshot, so the answer holds just for the moment of staging.
  if (std::string clash = ConflictWith(*p.Manifest); !clash.empty()) {
    RemoveAll(*dir).IgnoreError();
    return NewError(kCodeConflict, "capability_conflict: " + clash, "Trùng capability: " + clash);
  }
  Staged s;
  s.Dir = *dir;
  s.Manifest = p.Manifest;
  // The manifest is taken from p before p is moved away. From here on the caller has to commit,
  // swap or delete s.Dir.
  s.Plugin = std::move(p);
  return s;
}

std::string Registry::ConflictWith(const contract::Manifest& m) const {
  SnapshotRef snap = Cur();
  for (const contract::Capability& c : m.Capabilities) {
    const Cap* have = snap->FindCap(c.ID);
    // A capability owned by the same plugin ID is no clash; without this an update would conflict
    // with the version it replaces.
    if (have != nullptr && have->Plugin->ID != m.ID) {
      return Sprintf("%s (đã có trong %s)", c.ID.c_str(), have->Plugin->ID.c_str());
    }
  }
  return "";
}

// Goes through the ID check before building a path. Commit, Swap and RemovePlugin rely on it,
// since they rename or delete whatever it returns.
Result<std::string> Registry::PluginPath(const std::string& id) const {
  if (!contract::IsPluginID(id)) return Refuse("invalid_plugin_id", "ID plugin không hợp lệ: " + id);
  return JoinPath(opts_.PluginsDir, id);
}

// Installs a staged package under a new ID. On failure staged.Dir still names the staging folder,
// so the caller can delete it; after success it names the installed one.
Err Registry::Commit(Staged& staged) const {
  auto dest = PluginPath(staged.Manifest->ID);
  if (!dest.ok()) return dest.err();
  if (PathExists(*dest)) {
    return NewError(kCodeConflict, "plugin_exists",
                    "Plugin " + staged.Manifest->ID + " đã được cài (hãy dùng Cập nhật)");
  }
  if (Err e = platform::Rename(staged.Dir, *dest)) return Wrap(e, "install rename");
  staged.Dir = *dest;
  return Err();
}

// Replaces an installed plugin by two renames. Between them the plugin folder does not exist, and
// if the second one fails the old version is moved back.
Result<Swapped> Registry::Swap(Staged& staged) {
  const std::string& id = staged.Manifest->ID;
  auto dest = PluginPath(id);
  if (!dest.ok()) return dest.err();
  if (!PathExists(*dest)) return NewError(kCodeNotFound, "plugin_not_found", "Không tìm thấy plugin " + id);
  std::string oldVersion = "unknown";
  // A plugin that is broken or not in the snapshot has no known version; its rollback folder is
  // then "<id>@unknown".
  if (PluginRef old = Cur()->FindPlugin(id); old && old->Manifest) oldVersion = old->Manifest->Version;

  std::string rollbackRoot = JoinPath(opts_.PluginsDir, kRollbackDir);
  if (Err e = MkdirAll(rollbackRoot, 0755)) return e;
  std::string rollback = JoinPath(rollbackRoot, id + "@" + oldVersion);
  // A folder cannot be renamed onto one that has content, so an earlier rollback copy of the same
  // version has to go first.
  if (Err e = RemoveAll(rollback)) return e;
  if (Err e = platform::Rename(*dest, rollback)) return Wrap(e, "move old version");
  if (Err first = platform::Rename(staged.Dir, *dest)) {
    // If restoring fails too, the old version stays in the rollback folder and the error reports
    // both causes.
    if (Err e = platform::Rename(rollback, *dest)) {
      return Wrapf(e, "swap failed (%s) and restore failed", first.Text().c_str());
    }
    return Wrap(first, "swap");
  }
  staged.Dir = *dest;
  Swapped s;
  // Rollback uses this pointer, so the registry must outlive the Swapped value.
  s.Reg = this;
  s.ID = id;
  s.Dir = *dest;
  s.RollbackDir = rollback;
  s.OldVersion = oldVersion;
  return s;
}

// Undoes a swap. The new version is moved aside and deleted after the old one is back, so a
// failure halfway loses neither.
Err Swapped::Rollback() const {
  std::string staging = JoinPath(Reg->PluginsDir(), kStagingDir);
  std::string holding = JoinPath(staging, ID + "-failed");
  // Clears what an earlier failed rollback may have left, which would block the rename below.
  RemoveAll(holding).IgnoreError();
  if (Err e = MkdirAll(staging, 0755)) return e;
  if (Err e = platform::Rename(Dir, holding)) return Wrap(e, "rollback: move new version");
  if (Err e = platform::Rename(RollbackDir, Dir)) return Wrap(e, "rollback: restore old version");
  RemoveAll(holding).IgnoreError();
  return Err();
}

Err Registry::RemovePlugin(const std::string& id) {
  auto dir = PluginPath(id);
  if (!dir.ok()) return dir.err();
  // The folder goes first: if deleting it fails, the stored state of the plugin is kept.
  if (Err e = RemoveAll(*dir)) return e;
  return ForgetState(id);
}

Result<contract::Proposal> Registry::Proposal(const std::string& id) const {
  PluginRef p = Cur()->FindPlugin(id);
  if (!p) return NewError(kCodeNotFound, "plugin_not_found", "Không tìm thấy plugin " + id);
  // A plugin can be in the snapshot without a manifest when it is broken; there is nothing to
  // propose, so its reason is returned.
  if (!p->Manifest) return NewError(contract::kCodeUnavailable, "plugin_broken", "Plugin hỏng: " + p->Reason);
  return ProposalFor(*p);
}

// Also works on a plugin that is not in the snapshot, such as a staged one. Without a manifest
// just the ID is filled in.
contract::Proposal Registry::ProposalFor(const registry::Plugin& p) const {
  contract::Proposal out;
  out.Plugin = p.ID;
  if (!p.Manifest) return out;
  const contract::Manifest& m = *p.Manifest;
  out.Version = m.Version;
  for (const contract::Capability& c : m.Capabilities) {
    // The surfaces keep the order ui, mcp, cli; "mcp" is left out unless the capability is exposed
    // there.
    contract::ProposalCap pc{c.ID, c.Title, {"ui"}};
    if (c.MCPExposed()) pc.Surfaces.push_back("mcp");
    pc.Surfaces.push_back("cli");
    out.Capabilities.push_back(std::move(pc));
  }
  out.Prompts = p.Prompts;
  out.Skills = p.Skills;
  out.Dependencies = DepStatus(m);
  // A login is named as a need just when it is required and has a label to show.
  if (m.RequiresLogin && m.Login && !m.Login->Label.empty()) out.Needs.push_back(m.Login->Label);
  out.Permissions = m.Permissions;
  return out;
}

}  // namespace kavo::registry
