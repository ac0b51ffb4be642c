/*
 * Compares a package folder with its checksum file in both directions: a file without an entry
 * fails, and so does an entry without a file. The checksum text is parsed into a map and the
 * folder is walked into a sorted list. Each file's digest is compared with its entry, which is
 * then erased, so what remains in the map has no file. Errors from reading, walking or hashing are
 * turned into a ReasonError on the way out.
 */
#include "core/registry/checksum.h"

#include <algorithm>
#include <map>
#include <memory>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/files.h"
#include "core/platform/fs.h"
#include "core/registry/walk.h"

namespace kavo::registry {

namespace {

// Longest line accepted in a checksum file.
constexpr size_t kMaxLine = 1048576;

Err Mismatch(std::string detail) { return NewReasonError("checksum_mismatch", std::move(detail)); }

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// Parses the checksum file into path → lower-case digest.
Err ParseChecksums(std::string_view text, std::map<std::string, std::string>* out) {
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Counted before blank lines are skipped, so messages give the line number an editor shows.
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return Mismatch(Sprintf("bad line %zu", lineNo));
    if (Blank(line)) continue;
    // Splitting at the first space leaves later spaces in the path alone. Dropping one more space
    // or a "*" then covers both sha256sum layouts: "<digest>  a b.md" and "<digest> *a b.md" give
    // "a b.md".
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return Mismatch(Sprintf("bad line %zu", lineNo));
    std::string_view digest = line.substr(0, sp);
    std::string_view rest = line.substr(sp + 1);
    if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    if (!rest.empty() && rest[0] == '*') rest.remove_prefix(1);
    std::string path = ReplaceAll(rest, "\\", "/");
    if (HasPrefix(path, "./")) path.erase(0, 2);
    // Also catches a line that starts with a space, because its digest is empty. Just the length
    // is tested here; a digest with non-hex characters can only fail later, in the comparison.
    if (digest.size() != 64 || path.empty()) return Mismatch(Sprintf("bad line %zu", lineNo));
    (*out)[path] = ToLowerAscii(digest);
  }
  return Err();
}

}  // namespace

Err NewReasonError(std::string reason, std::string detail) {
  return Err::FromPayload(std::make_shared<ReasonError>(std::move(reason), std::move(detail)));
}

Result<std::string> HashFile(const std::string& path) {
  auto file = platform::File::Open(path, platform::OpenFor::kRead);
  if (!file.ok()) return file.err();
  Sha256 hasher;
  char buf[65536];
  for (;;) {
    auto n = file->Read(buf, sizeof buf);
    if (!n.ok()) return n.err();
    if (*n == 0) break;
    hasher.Update(std::string_view(buf, *n));
  }
  return hasher.FinishHex();
}

Result<std::vector<std::string>> ListFiles(const std::string& dir) {
  std::vector<std::string> files;
  Err err = WalkTree(dir, [&](const WalkEntry& e, bool* skip) -> Err {
    if (e.rel.empty()) return Err();
    if (e.IsDir()) {
      if (e.name == "__pycache__") *skip = true;
      return Err();
    }
    // Links and special files are tested before the ignored names, so a link called .DS_Store is
    // still an error.
    if (e.IsLink()) return Mismatch("symlink not allowed: " + e.rel);
    if (!e.IsRegular()) return Mismatch("unsupported file type: " + e.rel);
    if (e.name == ".DS_Store") return Err();
    // Compares the relative path, not the name: a manifest.sig in a subfolder must be listed.
    if (e.rel == kChecksumFile || e.rel == kSignatureFile) return Err();
    files.push_back(e.rel);
    return Err();
  });
  if (err) {
    // Refusals made in the callback pass unchanged; other walk errors become a mismatch.
    if (err.As<ReasonError>()) return err;
    return Mismatch(err.Text());
  }
  std::sort(files.begin(), files.end());
  return files;
}

Err VerifyChecksums(const std::string& dir) {
  std::string sumPath = JoinPath(dir, kChecksumFile);
  auto text = platform::ReadRegularFile(sumPath, kMaxChecksumFileBytes);
  if (!text.ok()) {
    if (text.err().Is(ErrKind::kNotExist)) {
      return NewReasonError("checksum_missing", Sprintf("%s not found", kChecksumFile));
    }
    return NewReasonError("checksum_missing", text.err().Text());
  }
  std::map<std::string, std::string> listed;
  if (Err e = ParseChecksums(*text, &listed)) return e;

  auto files = ListFiles(dir);
  if (!files.ok()) return files.err();
  for (const std::string& rel : *files) {
    auto it = listed.find(rel);
    if (it == listed.end()) return Mismatch("file not listed: " + rel);
    auto digest = HashFile(JoinPath(dir, rel));
    if (!digest.ok()) return Mismatch(rel + ": " + digest.err().Text());
    if (*digest != it->second) return Mismatch("hash differs: " + rel);
    listed.erase(it);
  }
  // Entries for paths that ListFiles leaves out, such as manifest.sig, end up here too, so a
  // checksum file must not list them.
  if (!listed.empty()) return Mismatch("file missing: " + listed.begin()->first);
  return Err();
}

}  // namespace kavo::registry
