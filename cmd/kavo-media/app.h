// The process entry's modes and the assembly of the service.
#pragma once

#include <string>
#include <vector>

#include "core/base/context.h"

namespace kavo::cmd {

inline constexpr const char* kVersion = "1.2.0";
inline constexpr const char* kUpdatedAt = "09/11/2026";

// Mode selection: server mode for no arguments or a leading flag, the MCP
// server for "mcp", the command line otherwise. Returns the exit code.
int Run(const Context& ctx, const std::vector<std::string>& args);

// Server mode: the long-lived core. Returns the exit code.
int RunApp(const Context& ctx, const std::vector<std::string>& args);

// "0.0.0.0:8600" -> "127.0.0.1:8600"; "[::1]:80" stays bracketed.
std::string DisplayAddr(const std::string& addr);

// Ends the process with `code` once standard output and error are flushed.
// Nothing else runs: no destructors of static objects, and no wait for other
// threads (plugin reapers, HTTP requests abandoned at shutdown), which may
// still be using those objects.
[[noreturn]] void ExitProcess(int code);

}  // namespace kavo::cmd
