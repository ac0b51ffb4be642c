// SHA-256, whole or incremental (for hashing files and downloads in chunks).
#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace kavo {

class Sha256 {
 public:
  Sha256();  // throws std::bad_alloc when the digest context cannot be made
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The 32 digest bytes; the hasher must not be updated afterwards.
  std::string Finish();
  // Lower-case hex of the digest (64 characters).
  std::string FinishHex();

 private:
  evp_md_ctx_st* ctx_;
};

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace kavo
