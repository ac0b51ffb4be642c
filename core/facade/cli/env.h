// What the process entry hands the command line (and, through the
// connector, the MCP server): streams, data paths, the address of a running
// core, the program version and the in-process connector.
#pragma once

#include <iosfwd>
#include <string>

#include "core/config/config.h"
#include "core/contract/interfaces.h"

namespace kavo::cli {

// The address a core listens on unless told otherwise.
inline constexpr char kDefaultAddr[] = "127.0.0.1:8600";

struct Env {
  std::istream* Stdin = nullptr;   // the process's standard input when null
  std::ostream* Stdout = nullptr;  // the process's standard output when null
  std::ostream* Stderr = nullptr;  // the process's standard error when null
  config::Paths Paths;             // Home, OutputsRoot and TokenFile are used
  std::string Addr;                // empty: kDefaultAddr
  std::string Version;             // "dev" is shown when empty
  contract::Connector Local;       // builds the service in-process; may be empty
};

}  // namespace kavo::cli
