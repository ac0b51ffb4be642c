// Package integrity, part two: an optional detached Ed25519 signature
// ("manifest.sig") over SHA-256(manifest.json) || SHA-256(CHECKSUMS.sha256),
// checked against the public keys trusted at build time.
#pragma once

#include <string>
#include <vector>

#include "core/base/err.h"

namespace kavo::registry {

// Raw 32-byte Ed25519 public keys.
using PublicKeys = std::vector<std::string>;

// Parses a comma-separated list of base64 public keys; blanks and entries
// that do not decode to exactly 32 bytes are skipped.
PublicKeys ParseTrustedKeys(std::string_view list);

// The keys configured at build time (KAVO_TRUSTED_KEYS); often none.
const PublicKeys& TrustedKeys();

struct SignatureResult {
  bool Signed = false;   // a trusted key verified the signature
  std::string Warning;   // set when a signature could not be checked
};

// The 64-byte message a package signature covers.
Result<std::string> SignedMessage(const std::string& dir);

// Checks "manifest.sig" in the folder. An unsigned package is not an error;
// a signature without trusted keys is only a warning; a wrong signature is a
// ReasonError "signature_invalid".
Result<SignatureResult> VerifySignature(const std::string& dir, const PublicKeys& keys = TrustedKeys());

}  // namespace kavo::registry
