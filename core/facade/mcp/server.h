// The MCP server: an AI assistant starts the program with "mcp" and speaks
// JSON-RPC 2.0 over its standard input and output, one message per line.
// Every capability of an installed plugin becomes a tool; prompts and skill
// documents of the plugins become prompts and resources. The server owns
// nothing but its streams: everything goes through the Service that the
// connector yields on first need.
#pragma once

#include <chrono>
#include <string>

#include "core/base/context.h"
#include "core/base/err.h"
#include "core/base/io.h"
#include "core/base/log.h"
#include "core/contract/interfaces.h"

namespace kavo::mcp {

// Serves one session until `in` ends (every running request is still
// answered) or `ctx` ends (running requests are cancelled and given a grace
// of 5 s). Protocol lines go to `out` and nothing else does; the log goes to
// `log`. `connect` may be empty (every tool then reports that the core
// cannot be reached); an empty `version` is reported as "dev". Returns the
// read error of `in`, if any, other than its end. On the way out the
// connector's cleanup runs (an in-process service is shut down).
Err Serve(const Context& ctx, Reader& in, Writer& out, const Logger& log,
          const contract::Connector& connect, const std::string& version);

// The logger of the MCP mode: standard error, prefix "kavo-mcp ", records
// at `min` and above.
Logger StderrLogger(LogLevel min = LogLevel::kWarn);

}  // namespace kavo::mcp
