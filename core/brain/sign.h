// Request signing for the brain service: SHA-256 and HMAC-SHA256 helpers, the
// canonical text that a signature covers, and request nonces.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/err.h"
#include "core/base/sha256.h"

namespace kavo::brain {

// Hex digest of zero bytes: what a request without a body signs.
inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Lowercase hex HMAC-SHA256 of `data` keyed with the bytes of `key`.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// The text a request signature covers: upper-case method, path, timestamp,
// nonce and body digest, one line feed between them and none at the end.
// `path` is the operation's path (it starts with "/v1/"); the base URL's own
// path is not part of it.
std::string CanonicalText(std::string_view method, std::string_view path, int64_t timestamp_ms,
                          std::string_view nonce, std::string_view body);

std::string ComputeSignature(std::string_view secret, std::string_view method, std::string_view path,
                             int64_t timestamp_ms, std::string_view nonce, std::string_view body);

// 12 random bytes from the system's secure source as 24 lowercase hex digits.
Result<std::string> NewNonce();

}  // namespace kavo::brain
