/*
 * Looks up environment variables, and finds the home folder from HOME first and the password
 * database second.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/platform/user.h"

namespace kavo::platform {

Result<std::string> UserHomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  // A user without an entry gives return value 0 and a null result, so both are checked. The
  // strings point into buf, hence the copy below.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::string(result->pw_dir);
  }
  return Err::New("$HOME is not defined");
}

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace kavo::platform
