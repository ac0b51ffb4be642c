// The checksum file of a package: any text as CHECKSUMS.sha256 beside a
// fixed set of files. The check either passes or fails with a
// "checksum_mismatch" whose detail names a line that exists or a real path;
// it passes only when every file's digest is listed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/fs.h"
#include "core/registry/checksum.h"
#include "fuzz/fuzz_util.h"

namespace {

struct Fixture {
  std::string dir;
  // Covered files and their digests.
  std::vector<std::pair<std::string, std::string>> files;
};

const Fixture& Fix() {
  static const Fixture f = [] {
    Fixture x;
    x.dir = kavo::fuzz::ScratchDir("checksum");
    const std::pair<const char*, const char*> content[] = {
        {"manifest.json", "{\"id\":\"demo\"}\n"},
        {"main.js", "run()\n"},
        {"docs/read me.md", "# Tài liệu\n"},
    };
    for (const auto& [rel, data] : content) {
      std::string path = kavo::JoinPath(x.dir, rel);
      (void)kavo::MkdirAll(kavo::DirName(path), 0755);
      kavo::fuzz::PutFile(path, data);
      x.files.emplace_back(rel, kavo::Sha256Hex(data));
    }
    // Never covered: the signature at the root and anything in __pycache__.
    kavo::fuzz::PutFile(kavo::JoinPath(x.dir, "manifest.sig"), "sig");
    (void)kavo::MkdirAll(kavo::JoinPath(x.dir, "__pycache__"), 0755);
    kavo::fuzz::PutFile(kavo::JoinPath(x.dir, "__pycache__/m.pyc"), "pyc");
    return x;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = Fix();
  std::string text(reinterpret_cast<const char*>(data), size);
  kavo::fuzz::PutFile(kavo::JoinPath(f.dir, kavo::registry::kChecksumFile), text);

  kavo::Err err = kavo::registry::VerifyChecksums(f.dir);
  if (!err) {
    // Passing needs every covered file's digest somewhere in the text.
    std::string lower = kavo::ToLowerAscii(text);
    for (const auto& [rel, digest] : f.files) {
      if (lower.find(digest) == std::string::npos) __builtin_trap();
    }
    return 0;
  }
  auto re = err.As<kavo::registry::ReasonError>();
  if (re == nullptr || re->Reason != "checksum_mismatch") __builtin_trap();
  const std::string& d = re->Detail;
  if (kavo::HasPrefix(d, "bad line ")) {
    // The line number counts from 1 and names a line of the text.
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    char* end = nullptr;
    unsigned long n = std::strtoul(d.c_str() + 9, &end, 10);
    if (*end != '\0' || n < 1 || n > lines) __builtin_trap();
  } else if (kavo::HasPrefix(d, "hash differs: ")) {
    std::string rel = d.substr(14);
    bool known = false;
    for (const auto& file : f.files) known = known || file.first == rel;
    if (!known) __builtin_trap();
  } else if (kavo::HasPrefix(d, "file missing: ")) {
    std::string rel = d.substr(14);
    for (const auto& file : f.files) {
      if (file.first == rel) __builtin_trap();  // present files are never "missing"
    }
  } else if (!kavo::HasPrefix(d, "file not listed: ")) {
    __builtin_trap();  // no other failure is possible over this fixed folder
  }
  return 0;
}
