// Package staging from arbitrary zip bytes. Every input ends in one of two
// ways: a refusal with nothing left in the staging area, or a staged folder
// inside the staging area whose every entry is a plain folder or regular
// file lying inside it. Nothing is ever written next to the plugins folder.
// Seeds come from tests/security/packages.py (kinds good, wrapped, slip,
// symlink, duplicate, lying).
#include <limits.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/text.h"
#include "core/contract/errors.h"
#include "core/platform/fs.h"
#include "core/registry/install.h"
#include "core/registry/registry.h"
#include "core/registry/walk.h"
#include "fuzz/fuzz_util.h"

namespace {

std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

struct Fixture {
  std::string root, zip, plugins, staging;
  std::shared_ptr<kavo::registry::Registry> reg;
};

Fixture& Fix() {
  static Fixture f = [] {
    Fixture x;
    x.root = Real(kavo::fuzz::ScratchDir("zipstage"));
    x.zip = x.root + "/in.zip";
    x.plugins = x.root + "/plugins";
    x.staging = x.plugins + "/" + kavo::registry::kStagingDir;
    (void)kavo::MkdirAll(x.plugins, 0755);
    kavo::registry::Options o;
    o.PluginsDir = x.plugins;
    o.TrustedKeys = kavo::registry::PublicKeys{};
    x.reg = kavo::registry::Registry::New(o);
    return x;
  }();
  return f;
}

// The scratch folder holds the input and the plugins folder, which holds at
// most the (empty) staging folder.
void CheckNothingElse(const Fixture& f) {
  auto top = kavo::ReadDirNames(f.root);
  if (!top.ok() || *top != std::vector<std::string>{"in.zip", "plugins"}) __builtin_trap();
  auto in_plugins = kavo::ReadDirNames(f.plugins);
  if (!in_plugins.ok()) __builtin_trap();
  for (const auto& n : *in_plugins) {
    if (n != kavo::registry::kStagingDir) __builtin_trap();
  }
  auto staged = kavo::ReadDirNames(f.staging);
  if (staged.ok() && !staged->empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = Fix();
  kavo::fuzz::PutFile(f.zip, std::string_view(reinterpret_cast<const char*>(data), size));

  auto staged = f.reg->Stage(f.zip);
  if (!staged.ok()) {
    // A refusal always carries a code for the caller, and leaves nothing.
    auto e = kavo::contract::AsError(staged.err());
    if (e == nullptr || e->Code == 0 || e->Message.empty()) __builtin_trap();
    CheckNothingElse(f);
    return 0;
  }

  const std::string dir = Real(staged->Dir);
  if (dir.empty() || !kavo::HasPrefix(dir, f.staging + "/") ||
      dir.find('/', f.staging.size() + 1) != std::string::npos) {
    __builtin_trap();
  }
  kavo::Err walk = kavo::registry::WalkTree(dir, [&](const kavo::registry::WalkEntry& e, bool*) -> kavo::Err {
    if (!e.IsDir() && !e.IsRegular()) __builtin_trap();  // no links, no special files
    std::string real = Real(e.path);
    if (real != dir && !kavo::HasPrefix(real, dir + "/")) __builtin_trap();
    return kavo::Err();
  });
  if (walk) __builtin_trap();
  if (kavo::Err e = kavo::RemoveAll(dir)) __builtin_trap();
  CheckNothingElse(f);
  return 0;
}
