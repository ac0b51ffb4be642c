#include "core/registry/install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "core/base/fs.h"
#include "core/base/text.h"
#include "core/contract/errors.h"
#include "core/registry/registry.h"
#include "core/registry/walk.h"

namespace kavo::registry {

namespace {

using contract::kCodeConflict;
using contract::kCodeInvalidRequest;
using contract::kCodeNotFound;
using contract::NewError;

Err refuse(std::string message, std::string user) {
  return NewError(kCodeInvalidRequest, std::move(message), std::move(user));
}

Err RenameErr(const std::string& from, const std::string& to) {
  return Err::FromErrno("rename " + from + " " + to, errno);
}

// A fresh, uniquely named folder "<root>/<id>-XXXXXX" (0755).
Result<std::string> MakeStagedDir(const std::string& root, const std::string& id) {
  std::string tmpl = JoinPath(root, id + "-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return Err::FromErrno("create staging folder", errno);
  if (::chmod(tmpl.c_str(), 0755) != 0) {
    Err e = Err::FromErrno("chmod " + tmpl, errno);
    RemoveAll(tmpl).IgnoreError();
    return e;
  }
  return tmpl;
}

// Permission bits of a package file: 0755 for programs, else the source's
// bits within 0755 plus 0644.
mode_t PackageFileMode(mode_t src) { return (src & S_IXUSR) ? 0755 : ((src & 0755) | 0644); }

Err CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Err::FromErrno("open " + src, errno);
  mode_t perm = PackageFileMode(mode);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (out < 0) {
    Err e = Err::FromErrno("create " + dst, errno);
    ::close(in);
    return e;
  }
  Err err;
  if (::fchmod(out, perm) != 0) err = Err::FromErrno("chmod " + dst, errno);
  char buf[65536];
  while (!err) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Err::FromErrno("read " + src, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n && !err;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = Err::FromErrno("write " + dst, errno);
      else off += w;
    }
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = Err::FromErrno("close " + dst, errno);
  return err;
}

Result<std::string> StageDir(const std::string& src, const std::string& root) {
  auto data = ReadLimited(JoinPath(src, "manifest.json"), kMaxManifestBytes);
  if (!data.ok()) return refuse("manifest_missing", "Thư mục không chứa manifest.json");
  auto m = contract::ParseManifest(*data);
  if (!m.ok()) {
    return refuse("manifest_invalid: " + m.err().Text(), "manifest.json không hợp lệ: " + m.err().Text());
  }
  auto staged = MakeStagedDir(root, m->ID);
  if (!staged.ok()) return staged.err();

  int64_t total = 0;
  Err err = WalkTree(src, [&](const WalkEntry& e, bool* skip) -> Err {
    if (e.rel.empty()) return Err();
    std::string dst = JoinPath(*staged, e.rel);
    if (e.IsLink()) return refuse("symlink_forbidden", "Gói plugin không được chứa symlink: " + e.rel);
    if (e.IsDir()) {
      if (e.name == "__pycache__") {
        *skip = true;
        return Err();
      }
      return MkdirAll(dst, 0755);
    }
    if (!e.IsRegular()) return refuse("bad_file_type", "Loại tệp không hỗ trợ: " + e.rel);
    if (e.name == ".DS_Store") return Err();
    if (e.st.st_size > kMaxPackageFile) return refuse("file_too_large", "Tệp quá lớn: " + e.rel);
    if (total + e.st.st_size > kMaxPackageTotal) return refuse("bundle_too_large", "Gói plugin quá lớn");
    total += e.st.st_size;
    return CopyFile(e.path, dst, e.st.st_mode);
  });
  if (err) {
    RemoveAll(*staged).IgnoreError();
    return err;
  }
  return staged;
}

std::string ZipErrorText(zip_t* za) { return zip_strerror(za); }

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Unix mode recorded for an entry, or 0 when the zip does not say.
mode_t EntryMode(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0 || opsys != ZIP_OPSYS_UNIX) return 0;
  return static_cast<mode_t>(attr >> 16);
}

// Extracts one entry into a new file, writing at most the allowance (+1
// byte to detect the overflow) whatever size the entry declares.
Result<int64_t> ExtractFile(zip_t* za, zip_uint64_t index, const std::string& name, const std::string& dest,
                            int64_t remaining, mode_t mode) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, index, 0));
  if (!in) return refuse("bad_zip: " + ZipErrorText(za), "Tệp zip hỏng: " + name);
  mode_t perm = PackageFileMode(mode == 0 ? 0644 : mode);
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
  if (fd < 0) {
    if (errno == EEXIST) return refuse("bad_zip_duplicate", "Tệp lặp trong zip: " + name);
    return Err::FromErrno("create " + dest, errno);
  }
  const int64_t allowance = std::min(remaining, kMaxPackageFile);
  int64_t written = 0;
  Err err;
  if (::fchmod(fd, perm) != 0) err = Err::FromErrno("chmod " + dest, errno);
  char buf[65536];
  while (!err && written <= allowance) {
    int64_t want = std::min<int64_t>(sizeof buf, allowance + 1 - written);
    zip_int64_t n = zip_fread(in.get(), buf, static_cast<zip_uint64_t>(want));
    if (n < 0) {
      err = refuse("bad_zip: " + std::string(zip_file_strerror(in.get())), "Tệp zip hỏng: " + name);
      break;
    }
    if (n == 0) break;
    for (zip_int64_t off = 0; off < n && !err;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = refuse("bad_zip: " + Err::FromErrno("write " + dest, errno).Text(), "Tệp zip hỏng: " + name);
      else off += w;
    }
    written += n;
  }
  if (err) {
    ::close(fd);
    return err;
  }
  if (written > allowance) {
    ::close(fd);
    if (allowance == kMaxPackageFile) return refuse("file_too_large", "Tệp quá lớn trong zip: " + name);
    return refuse("bundle_too_large", "Gói plugin quá lớn");
  }
  if (::close(fd) != 0) return Err::FromErrno("close " + dest, errno);
  return written;
}

// Lexically cleaned destination stays inside the staged folder.
bool InsideDir(const std::string& dir, const std::string& rel) {
  auto dest = (std::filesystem::path(dir) / rel).lexically_normal().string();
  return HasPrefix(dest, dir + "/") || dest == dir;
}

Result<std::string> StageZip(const std::string& path, const std::string& root) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string cause = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return refuse("bad_zip: " + cause, "Không mở được tệp zip: " + cause);
  }
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* n = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    names.push_back(n ? n : "");
  }
  auto rootInfo = FindZipRoot(names);
  if (!rootInfo.ok()) return rootInfo.err();
  const std::string& prefix = rootInfo->Prefix;

  // The manifest, read with its own bound before anything is extracted.
  zip_uint64_t mi = static_cast<zip_uint64_t>(rootInfo->ManifestIndex);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za.get(), mi, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      st.size > static_cast<zip_uint64_t>(kMaxManifestBytes)) {
    return refuse("manifest_too_large", "manifest.json quá lớn");
  }
  std::string manifestData;
  {
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(za.get(), mi, 0));
    if (!f) return refuse("bad_zip: " + ZipErrorText(za.get()), "Không đọc được manifest.json trong zip");
    char buf[65536];
    while (manifestData.size() <= static_cast<size_t>(kMaxManifestBytes)) {
      size_t want = std::min(sizeof buf, static_cast<size_t>(kMaxManifestBytes) + 1 - manifestData.size());
      zip_int64_t n = zip_fread(f.get(), buf, want);
      if (n < 0) {
        return refuse("bad_zip: " + std::string(zip_file_strerror(f.get())),
                      "Không đọc được manifest.json trong zip");
      }
      if (n == 0) break;
      manifestData.append(buf, static_cast<size_t>(n));
    }
  }
  auto m = contract::ParseManifest(manifestData);
  if (!m.ok()) {
    return refuse("manifest_invalid: " + m.err().Text(), "manifest.json không hợp lệ: " + m.err().Text());
  }

  auto staged = MakeStagedDir(root, m->ID);
  if (!staged.ok()) return staged.err();
  auto fail = [&](Err e) -> Result<std::string> {
    RemoveAll(*staged).IgnoreError();
    return e;
  };

  int64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    std::string name = ReplaceAll(names[idx], "\\", "/");
    if (IgnoredZipEntry(name)) continue;
    if (!HasPrefix(name, prefix)) return fail(refuse("bad_zip_layout", "Cấu trúc zip không hợp lệ: " + name));
    std::string rel = name.substr(prefix.size());
    if (rel.empty()) continue;
    mode_t mode = EntryMode(za.get(), idx);
    if (S_ISLNK(mode)) return fail(refuse("symlink_forbidden", "Gói plugin không được chứa symlink: " + name));
    if (!SafeZipPath(rel) || !InsideDir(*staged, rel)) {
      return fail(refuse("zip_slip", "Đường dẫn trong zip không an toàn: " + name));
    }
    std::string dest = JoinPath(*staged, rel);
    if (HasSuffix(name, "/") || S_ISDIR(mode)) {
      if (Err e = MkdirAll(dest, 0755)) return fail(e);
      continue;
    }
    if ((mode & S_IFMT) != 0 && !S_ISREG(mode)) {
      return fail(refuse("bad_file_type", "Loại tệp không hỗ trợ trong zip: " + name));
    }
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), idx, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
        st.size > static_cast<zip_uint64_t>(kMaxPackageFile)) {
      return fail(refuse("file_too_large", "Tệp quá lớn trong zip: " + name));
    }
    if (Err e = MkdirAll(DirName(dest), 0755)) return fail(e);
    auto n = ExtractFile(za.get(), idx, name, dest, kMaxPackageTotal - total, mode);
    if (!n.ok()) return fail(n.err());
    total += *n;
  }
  return staged;
}

}  // namespace

bool IgnoredZipEntry(std::string_view name) {
  if (HasPrefix(name, "__MACOSX/")) return true;
  // A name ending in "/" is a folder: its last segment is a folder's name.
  const bool folder = !name.empty() && name.back() == '/';
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last == ".DS_Store") return true;
  std::string_view folders = folder ? name : name.substr(0, slash == std::string_view::npos ? 0 : slash);
  for (const std::string& seg : Split(folders, "/")) {
    if (seg == "__pycache__") return true;
  }
  return false;
}

bool SafeZipPath(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos || rel[0] == '/') return false;
  if (rel.size() > 1 && rel[1] == ':') return false;
  for (const std::string& seg : Split(rel, "/")) {
    if (seg == "..") return false;
  }
  return true;
}

Result<ZipRoot> FindZipRoot(const std::vector<std::string>& names) {
  std::map<std::string, int64_t> entries;
  std::set<std::string> tops;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string name = ReplaceAll(names[i], "\\", "/");
    if (IgnoredZipEntry(name)) continue;
    entries.emplace(name, static_cast<int64_t>(i));
    std::string_view n = name;
    if (HasPrefix(n, "./")) n.remove_prefix(2);
    tops.insert(std::string(n.substr(0, n.find('/'))));
  }
  if (auto it = entries.find("manifest.json"); it != entries.end()) return ZipRoot{"", it->second};
  if (auto it = entries.find("./manifest.json"); it != entries.end()) return ZipRoot{"./", it->second};
  if (tops.size() == 1) {
    std::string top = *tops.begin();
    if (auto it = entries.find(top + "/manifest.json"); it != entries.end()) return ZipRoot{top + "/", it->second};
  }
  return refuse("manifest_missing", "Tệp zip không chứa manifest.json ở gốc");
}

Result<Staged> Registry::Stage(const std::string& packagePath) const {
  struct stat st;
  if (::stat(packagePath.c_str(), &st) != 0) {
    return NewError(kCodeNotFound, "source_not_found", "Không tìm thấy gói plugin: " + packagePath);
  }
  std::string root = JoinPath(opts_.PluginsDir, kStagingDir);
  if (Err e = MkdirAll(root, 0755)) return e;
  auto dir = S_ISDIR(st.st_mode) ? StageDir(packagePath, root) : StageZip(packagePath, root);
  if (!dir.ok()) return dir.err();

  // Staged packages are always verified, in dev mode too.
  Plugin p = load(*dir, "", true);
  if (!p.Installed()) {
    RemoveAll(*dir).IgnoreError();
    return NewError(kCodeInvalidRequest, "invalid_plugin: " + p.Reason, "Gói plugin không hợp lệ: " + p.Reason);
  }
  if (std::string clash = ConflictWith(*p.Manifest); !clash.empty()) {
    RemoveAll(*dir).IgnoreError();
    return NewError(kCodeConflict, "capability_conflict: " + clash, "Trùng capability: " + clash);
  }
  Staged s;
  s.Dir = *dir;
  s.Manifest = p.Manifest;
  s.Plugin = std::move(p);
  return s;
}

std::string Registry::ConflictWith(const contract::Manifest& m) const {
  SnapshotRef snap = Cur();
  for (const contract::Capability& c : m.Capabilities) {
    const Cap* have = snap->FindCap(c.ID);
    if (have != nullptr && have->Plugin->ID != m.ID) {
      return Sprintf("%s (đã có trong %s)", c.ID.c_str(), have->Plugin->ID.c_str());
    }
  }
  return "";
}

Result<std::string> Registry::PluginPath(const std::string& id) const {
  if (!contract::IsPluginID(id)) return refuse("invalid_plugin_id", "ID plugin không hợp lệ: " + id);
  return JoinPath(opts_.PluginsDir, id);
}

Err Registry::Commit(Staged& staged) const {
  auto dest = PluginPath(staged.Manifest->ID);
  if (!dest.ok()) return dest.err();
  if (PathExists(*dest)) {
    return NewError(kCodeConflict, "plugin_exists",
                    "Plugin " + staged.Manifest->ID + " đã được cài (hãy dùng Cập nhật)");
  }
  if (::rename(staged.Dir.c_str(), dest->c_str()) != 0) return Wrap(RenameErr(staged.Dir, *dest), "install rename");
  staged.Dir = *dest;
  return Err();
}

Result<Swapped> Registry::Swap(Staged& staged) {
  const std::string& id = staged.Manifest->ID;
  auto dest = PluginPath(id);
  if (!dest.ok()) return dest.err();
  if (!PathExists(*dest)) return NewError(kCodeNotFound, "plugin_not_found", "Không tìm thấy plugin " + id);
  std::string oldVersion = "unknown";
  if (PluginRef old = Cur()->FindPlugin(id); old && old->Manifest) oldVersion = old->Manifest->Version;

  std::string rollbackRoot = JoinPath(opts_.PluginsDir, kRollbackDir);
  if (Err e = MkdirAll(rollbackRoot, 0755)) return e;
  std::string rollback = JoinPath(rollbackRoot, id + "@" + oldVersion);
  if (Err e = RemoveAll(rollback)) return e;
  if (::rename(dest->c_str(), rollback.c_str()) != 0) return Wrap(RenameErr(*dest, rollback), "move old version");
  if (::rename(staged.Dir.c_str(), dest->c_str()) != 0) {
    Err first = RenameErr(staged.Dir, *dest);
    if (::rename(rollback.c_str(), dest->c_str()) != 0) {
      return Wrapf(RenameErr(rollback, *dest), "swap failed (%s) and restore failed", first.Text().c_str());
    }
    return Wrap(first, "swap");
  }
  staged.Dir = *dest;
  Swapped s;
  s.Reg = this;
  s.ID = id;
  s.Dir = *dest;
  s.RollbackDir = rollback;
  s.OldVersion = oldVersion;
  return s;
}

Err Swapped::Rollback() const {
  std::string staging = JoinPath(Reg->PluginsDir(), kStagingDir);
  std::string holding = JoinPath(staging, ID + "-failed");
  RemoveAll(holding).IgnoreError();
  if (Err e = MkdirAll(staging, 0755)) return e;
  if (::rename(Dir.c_str(), holding.c_str()) != 0) return Wrap(RenameErr(Dir, holding), "rollback: move new version");
  if (::rename(RollbackDir.c_str(), Dir.c_str()) != 0) {
    return Wrap(RenameErr(RollbackDir, Dir), "rollback: restore old version");
  }
  RemoveAll(holding).IgnoreError();
  return Err();
}

Err Registry::RemovePlugin(const std::string& id) {
  auto dir = PluginPath(id);
  if (!dir.ok()) return dir.err();
  if (Err e = RemoveAll(*dir)) return e;
  return ForgetState(id);
}

Result<contract::Proposal> Registry::Proposal(const std::string& id) const {
  PluginRef p = Cur()->FindPlugin(id);
  if (!p) return NewError(kCodeNotFound, "plugin_not_found", "Không tìm thấy plugin " + id);
  if (!p->Manifest) return NewError(contract::kCodeUnavailable, "plugin_broken", "Plugin hỏng: " + p->Reason);
  return ProposalFor(*p);
}

contract::Proposal Registry::ProposalFor(const registry::Plugin& p) const {
  contract::Proposal out;
  out.Plugin = p.ID;
  if (!p.Manifest) return out;
  const contract::Manifest& m = *p.Manifest;
  out.Version = m.Version;
  for (const contract::Capability& c : m.Capabilities) {
    contract::ProposalCap pc{c.ID, c.Title, {"ui"}};
    if (c.MCPExposed()) pc.Surfaces.push_back("mcp");
    pc.Surfaces.push_back("cli");
    out.Capabilities.push_back(std::move(pc));
  }
  out.Prompts = p.Prompts;
  out.Skills = p.Skills;
  out.Dependencies = DepStatus(m);
  if (m.RequiresLogin && m.Login && !m.Login->Label.empty()) out.Needs.push_back(m.Login->Label);
  out.Permissions = m.Permissions;
  return out;
}

}  // namespace kavo::registry
