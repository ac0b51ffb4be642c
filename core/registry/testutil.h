// Helpers for the registry tests: temporary folders, plugin folders written
// file by file, checksum files made by the real sha256sum tool, and Ed25519
// keys generated at test time.
#pragma once

#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/platform/fs.h"

namespace kavo::registry::testing {

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavo-registry-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& rel) const { return JoinPath(path_, rel); }

 private:
  std::string path_;
};

inline void WriteTestFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  ASSERT_TRUE(f.good()) << path;
}

inline std::string ReadTestFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs a shell command and returns its standard output.
inline std::string RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

inline std::string ShellQuote(const std::string& s) { return "'" + ReplaceAll(s, "'", "'\\''") + "'"; }

enum class SumLayout { kText, kBinary };  // "digest  path" / "digest *path"

// Writes CHECKSUMS.sha256 for every regular file of the folder (except the
// checksum file and a root manifest.sig) with sha256sum.
inline void WriteChecksums(const std::string& dir, SumLayout layout = SumLayout::kText) {
  std::string flag = layout == SumLayout::kBinary ? " -b" : "";
  std::string sums = RunShell("cd " + ShellQuote(dir) +
                              " && find . -type f ! -path ./CHECKSUMS.sha256 ! -path ./manifest.sig"
                              " ! -name .DS_Store ! -path '*/__pycache__/*' -printf '%P\\0' | sort -z"
                              " | xargs -0 -r sha256sum" + flag);
  WriteTestFile(JoinPath(dir, "CHECKSUMS.sha256"), sums);
}

// An Ed25519 key pair made for one test.
class TestKey {
 public:
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  std::string PublicRaw() const {
    unsigned char pub[32];
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key_, pub, &len);
    return std::string(reinterpret_cast<char*>(pub), len);
  }
  std::string Sign(const std::string& msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// SHA-256(manifest.json) || SHA-256(CHECKSUMS.sha256), computed independently
// of the code under test with the openssl tool.
inline std::string SignedMessageOf(const std::string& dir) {
  std::string msg;
  for (const char* name : {"manifest.json", "CHECKSUMS.sha256"}) {
    std::string hex = RunShell("openssl dgst -sha256 -r " + ShellQuote(JoinPath(dir, name)) + " | cut -c1-64");
    msg += *HexDecode(TrimSpace(hex));
  }
  return msg;
}

}  // namespace kavo::registry::testing

namespace kavo::registry::testing {

// A valid manifest with the given capabilities (JSON list text) and extra
// top-level members merged in.
inline std::string ManifestText(const std::string& id, const std::string& caps = "",
                                const std::string& extra = "{}") {
  nlohmann::ordered_json m = {
      {"schema", "kavo-plugin/1"}, {"id", id},       {"name", "Plugin " + id},
      {"version", "1.0.0"},        {"types", {"image"}},
      {"entry", {{"runtime", "node"}, {"command", "main.js"}}},
  };
  m["capabilities"] = caps.empty()
                          ? nlohmann::ordered_json::parse(R"([{"id":")" + ReplaceAll(id, "-", "") +
                                                          R"(.run","type":"image","title":"Run","params":{"type":"object"}}])")
                          : nlohmann::ordered_json::parse(caps);
  auto more = nlohmann::ordered_json::parse(extra);
  for (auto it = more.begin(); it != more.end(); ++it) m[it.key()] = it.value();
  return m.dump(2);
}

// A capability entry for ManifestText.
inline std::string CapText(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","type":"image","title":"T )" + id + R"(","params":{"type":"object"})" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// Writes a plugin folder with a manifest, a program file and a checksum file.
inline std::string WritePlugin(const std::string& pluginsDir, const std::string& folder, const std::string& manifest,
                               bool withSums = true) {
  std::string dir = JoinPath(pluginsDir, folder);
  WriteTestFile(JoinPath(dir, "manifest.json"), manifest);
  WriteTestFile(JoinPath(dir, "main.js"), "console.log('hi')\n");
  if (withSums) WriteChecksums(dir);
  return dir;
}

}  // namespace kavo::registry::testing
