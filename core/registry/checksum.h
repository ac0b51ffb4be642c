// Package integrity, part one: "CHECKSUMS.sha256" must list every file of a
// package with its SHA-256 digest, no more and no less.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/err.h"

namespace kavo::registry {

inline constexpr const char kChecksumFile[] = "CHECKSUMS.sha256";
inline constexpr const char kSignatureFile[] = "manifest.sig";
inline constexpr const char kManifestFile[] = "manifest.json";
// Largest checksum file read (some hundred thousand entries).
inline constexpr int64_t kMaxChecksumFileBytes = 16 << 20;

// Failure of an integrity check: a machine reason ("checksum_missing",
// "checksum_mismatch", "signature_invalid") and a detail. Its text is
// "reason: detail", or the reason alone when there is no detail.
struct ReasonError : ErrPayload {
  std::string Reason;
  std::string Detail;

  ReasonError(std::string reason, std::string detail) : Reason(std::move(reason)), Detail(std::move(detail)) {}
  std::string Text() const override { return Detail.empty() ? Reason : Reason + ": " + Detail; }
};

// An Err carrying a ReasonError.
Err NewReasonError(std::string reason, std::string detail);

// Checks the folder's files against its checksum file; the first problem
// found is returned as a ReasonError.
Err VerifyChecksums(const std::string& dir);

// The files the checksum file must cover, relative with "/" separators, in
// ascending byte order. Links and special files are errors.
Result<std::vector<std::string>> ListFiles(const std::string& dir);

// SHA-256 of a file as 64 lower-case hex digits, read in chunks.
Result<std::string> HashFile(const std::string& path);

}  // namespace kavo::registry
