// Paths that come from outside: GET /api/files (a path anywhere on disk that
// must resolve strictly inside the outputs root), GET /api/bundle (a path
// inside a plugin folder) and upload file names. The first input byte picks
// the check, the rest is the text. The fixture has links that point inside
// and outside, and a secret file next to both roots.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/text.h"
#include "core/facade/httpapi/internal.h"
#include "core/platform/fs.h"
#include "core/registry/registry.h"
#include "fuzz/fuzz_util.h"

namespace {

constexpr char kSecret[] = "TOP-SECRET";

std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

struct Fixture {
  std::string root, outputs, plugin;
  std::shared_ptr<kavo::registry::Registry> reg;
};

const Fixture& Fix() {
  static const Fixture f = [] {
    using kavo::fuzz::PutFile;
    Fixture x;
    x.root = Real(kavo::fuzz::ScratchDir("paths"));
    x.outputs = x.root + "/outputs";
    x.plugin = x.root + "/plugins/demo";
    (void)kavo::MkdirAll(x.outputs + "/job_1", 0755);
    (void)kavo::MkdirAll(x.plugin + "/prompts", 0755);
    PutFile(x.root + "/secret.txt", kSecret);
    PutFile(x.outputs + "/job_1/a.png", "png");
    PutFile(x.outputs + "/top.txt", "top");
    PutFile(x.plugin + "/manifest.json",
            R"({"schema":"kavo-plugin/1","id":"demo","name":"Demo","version":"1.0.0","types":["image"],)"
            R"("entry":{"runtime":"node","command":"main.js"},)"
            R"("capabilities":[{"id":"demo.run","type":"image","title":"Run","params":{"type":"object"}}]})");
    PutFile(x.plugin + "/main.js", "run()\n");
    PutFile(x.plugin + "/prompts/a.md", "# A\n");
    // Links: inside to inside, inside to outside (file and folder).
    for (const std::string& dir : {x.outputs, x.plugin}) {
      (void)::symlink((x.root + "/secret.txt").c_str(), (dir + "/leak").c_str());
      (void)::symlink("..", (dir + "/up").c_str());
      (void)::symlink("../../secret.txt", (dir + "/rel-leak").c_str());
    }
    (void)::symlink("job_1/a.png", (x.outputs + "/alias.png").c_str());
    (void)::symlink("prompts/a.md", (x.plugin + "/alias.md").c_str());
    kavo::registry::Options o;
    o.PluginsDir = x.root + "/plugins";
    o.Dev = true;
    o.TrustedKeys = kavo::registry::PublicKeys{};
    x.reg = kavo::registry::Registry::New(o);
    if (x.reg->Scan() || !x.reg->Cur()->FindPlugin("demo")) std::abort();
    return x;
  }();
  return f;
}

void CheckOutputFile(const Fixture& f, const std::string& path) {
  std::string got = kavo::httpapi::internal::LocateOutputFile(f.outputs, path);
  if (got.empty()) return;
  // A real path (no link left in it), strictly below the real root.
  if (Real(got) != got || !kavo::HasPrefix(got, f.outputs + "/")) __builtin_trap();
}

void CheckBundleFile(const Fixture& f, const std::string& path) {
  auto got = f.reg->ReadBundleFile("demo", path);
  if (!got.ok()) {
    auto e = kavo::contract::AsError(got.err());
    if (e == nullptr || e->Message != "file_not_found") __builtin_trap();
    return;
  }
  if (got->find(kSecret) != std::string::npos) __builtin_trap();
}

bool IsStemByte(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '_' || c == '-';
}

void CheckStem(const std::string& stem) {
  std::string s = kavo::httpapi::internal::SanitizeStem(stem);
  if (s.empty() || !kavo::ValidUtf8(s) || kavo::Utf8Count(s) > 60) __builtin_trap();
  // Never "." or "..": the ends are trimmed before the cut to 60 characters,
  // so only a cut stem may end in "." or "_".
  if (s.front() == '_' || s.front() == '.') __builtin_trap();
  bool cut_end = s.back() == '_' || s.back() == '.';
  if (cut_end && kavo::Utf8Count(s) != 60) __builtin_trap();
  for (unsigned char c : s) {
    if (!IsStemByte(c)) __builtin_trap();  // never a separator, NUL or control byte
  }
  // A clean stem stays as it is.
  if (!cut_end && kavo::httpapi::internal::SanitizeStem(s) != s) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Fixture& f = Fix();
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      CheckOutputFile(f, text);
      break;
    case 1:
      CheckOutputFile(f, f.outputs + "/" + text);
      break;
    case 2:
      CheckBundleFile(f, text);
      break;
    default:
      CheckStem(text);
      break;
  }
  return 0;
}
