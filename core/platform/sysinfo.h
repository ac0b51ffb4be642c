// Names of the platform the program was built for, in the Go style that
// plugin manifests key their builds by.
#pragma once

#include <string>

namespace kavo::platform {

// "linux", "windows", "darwin", "freebsd"; "unknown" elsewhere.
std::string OSName();
// "amd64", "arm64", "386", "arm"; "unknown" elsewhere.
std::string ArchName();

}  // namespace kavo::platform
