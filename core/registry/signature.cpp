/*
 * Decides whether a package folder carries a valid signature from one of the given keys.
 * VerifySignature reads the signature file, brings it to raw bytes, rebuilds the signed message
 * from the digests of the manifest and checksum files, and tries the keys in turn. A folder
 * without a signature file gives a result with Signed false, while a signature that cannot be read
 * or matched ends as "signature_invalid".
 */
#include "core/registry/signature.h"

#include <openssl/evp.h>

#include <memory>

#include "core/base/text.h"
#include "core/contract/manifest.h"
#include "core/platform/files.h"
#include "core/platform/fs.h"
#include "core/registry/checksum.h"

#ifndef KAVO_TRUSTED_KEYS
#define KAVO_TRUSTED_KEYS ""
#endif

namespace kavo::registry {

namespace {

constexpr size_t kSignatureSize = 64;
constexpr size_t kPublicKeySize = 32;
// 64 bytes, or their base64 form with white space around it.
constexpr int64_t kMaxSignatureFileBytes = 65536;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Result<std::string> Sha256Digest(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    return Err::New("sha256 failed");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Expects raw bytes, not base64. A key that OpenSSL refuses counts as no match, so the caller's
// loop goes on to the next one.
bool VerifyEd25519(const std::string& key, const std::string& msg, const std::string& sig) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 hashes the message itself and OpenSSL accepts no
  // separate digest for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

Err Invalid(std::string detail) { return NewReasonError("signature_invalid", std::move(detail)); }

}  // namespace

PublicKeys ParseTrustedKeys(std::string_view list) {
  PublicKeys keys;
  for (const std::string& part : Split(list, ",")) {
    auto raw = Base64Decode(TrimSpace(part));
    if (raw && raw->size() == kPublicKeySize) keys.push_back(*raw);
  }
  return keys;
}

const PublicKeys& TrustedKeys() {
  // Parsed on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const PublicKeys keys = ParseTrustedKeys(KAVO_TRUSTED_KEYS);
  return keys;
}

Result<std::string> SignedMessage(const std::string& dir) {
  std::string msg;
  // The order is part of the signed format: 32 digest bytes of the manifest, then 32 of the
  // checksum file. Swapping them would make existing signatures fail.
  for (const char* name : {kManifestFile, kChecksumFile}) {
    const int64_t limit = name == kManifestFile ? int64_t{contract::kMaxManifestBytes} : kMaxChecksumFileBytes;
    auto data = platform::ReadRegularFile(JoinPath(dir, name), limit);
    if (!data.ok()) return data.err();
    auto digest = Sha256Digest(*data);
    if (!digest.ok()) return digest.err();
    msg += *digest;
  }
  return msg;
}

Result<SignatureResult> VerifySignature(const std::string& dir, const PublicKeys& keys) {
  SignatureResult res;
  auto raw = platform::ReadRegularFile(JoinPath(dir, kSignatureFile), kMaxSignatureFileBytes);
  if (!raw.ok()) {
    // Only a missing file means unsigned; other read failures are errors, so an unreadable
    // signature does not pass as none.
    if (raw.err().Is(ErrKind::kNotExist)) return res;
    return Invalid(raw.err().Text());
  }
  if (keys.empty()) {
    res.Warning = "manifest.sig present but no trusted key configured; signature not verified";
    return res;
  }
  std::string sig = *raw;
  // Exactly 64 bytes are taken as raw. Base64 text of a signature cannot be mistaken for that,
  // since 64 bytes encode to 88 characters, or 86 without padding.
  if (sig.size() != kSignatureSize) {
    auto decoded = Base64Decode(TrimSpace(sig));
    if (!decoded) return Invalid("manifest.sig not base64");
    sig = std::move(*decoded);
  }
  if (sig.size() != kSignatureSize) return Invalid("manifest.sig wrong size");
  auto msg = SignedMessage(dir);
  if (!msg.ok()) return Invalid(msg.err().Text());
  for (const std::string& key : keys) {
    if (VerifyEd25519(key, *msg, sig)) {
      res.Signed = true;
      return res;
    }
  }
  return Invalid("no trusted key matches");
}

}  // namespace kavo::registry
