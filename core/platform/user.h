// The user's home folder and the process environment.
//
// Windows counterpart: SHGetKnownFolderPath(FOLDERID_Profile) /
// GetEnvironmentVariableW; here $HOME, then the password database.
#pragma once

#include <optional>
#include <string>

#include "core/base/err.h"

namespace kavo::platform {

Result<std::string> UserHomeDir();
// The variable's value, or nullopt when it is not set.
std::optional<std::string> Getenv(const char* name);

}  // namespace kavo::platform
