/*
 * Builds the signature of a request: CanonicalText joins the signed parts, hashing the body on the
 * way, and ComputeSignature runs the result through HmacSha256Hex. The caller passes in the
 * timestamp and nonce and must send the same values, or the receiver will compute a different
 * signature.
 */
#include "core/brain/sign.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <new>

#include "core/base/rand.h"
#include "core/base/text.h"

namespace kavo::brain {

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  // A writable array because the parameter constructor takes a non-const pointer; the length 0
  // passed with it makes OpenSSL measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const unsigned char* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, k, key.size(), params) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
            EVP_MAC_final(ctx, out, &n, sizeof(out)) == 1;
  // Both free functions accept null, so this also cleans up after a failed fetch or allocation.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) throw std::bad_alloc();  // only on allocation failure inside OpenSSL
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

std::string CanonicalText(std::string_view method, std::string_view path, int64_t timestamp_ms,
                          std::string_view nonce, std::string_view body) {
  std::string text;
  // The 96 covers four line feeds, 64 digest digits and up to 20 characters of timestamp, 88 in
  // all.
  text.reserve(method.size() + path.size() + nonce.size() + 96);
  // Changes ASCII letters only, independent of the locale, so "post" and "POST" sign alike.
  for (char c : method) text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  text += '\n';
  text += path;
  text += '\n';
  text += std::to_string(timestamp_ms);
  text += '\n';
  text += nonce;
  text += '\n';
  text += body.empty() ? std::string(kEmptySha256) : Sha256Hex(body);
  return text;
}

std::string ComputeSignature(std::string_view secret, std::string_view method, std::string_view path,
                             int64_t timestamp_ms, std::string_view nonce, std::string_view body) {
  return HmacSha256Hex(secret, CanonicalText(method, path, timestamp_ms, nonce, body));
}

Result<std::string> NewNonce() {
  auto bytes = RandomBytes(12);
  if (!bytes.ok()) return Wrap(bytes.err(), "brain: nonce");
  return HexEncode(*bytes);
}

}  // namespace kavo::brain
