// The connector of the command line and the MCP server: a running core's
// HTTP API when one answers with the local token, the in-process service
// otherwise; and `Remote`, the Service that speaks that HTTP API.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/base/context.h"
#include "core/contract/interfaces.h"
#include "core/contract/records.h"
#include "core/facade/cli/env.h"

namespace kavo::cli {

// "" -> "http://127.0.0.1:8600"; "http(s)://h:p/" keeps its scheme and
// loses trailing slashes; ":9000" -> "http://127.0.0.1:9000"; "h:p" ->
// "http://h:p".
std::string BaseURL(const std::string& addr);

// The local token (white space trimmed), or "" when the token file is
// unset, unreadable or empty. At most 4096 bytes are read.
std::string ReadToken(const config::Paths& paths);

// The core's health answer when it is healthy: status 200 and "ok" true
// within 0.5 s. No token is sent.
std::optional<contract::HealthResponse> CoreHealthy(const Context& ctx, const std::string& base);

struct CoreAddress {
  std::string base;
  std::string token;
};

// A running core that is healthy and accepts the local token; nullopt
// without a token (no request is made then) or without a healthy core; the
// core's error (-32027 "unauthorized" for a refused token) when a healthy
// core refuses the token or fails the authenticated check.
Result<std::optional<CoreAddress>> ProbeCore(const Context& ctx, const Env& env);

// The Service of a running core at `base` (trailing slashes removed). It
// also offers the optional PluginCaller and Updater. Safe for concurrent
// use; destroying it ends the event streams of open subscriptions.
std::shared_ptr<contract::Service> NewRemote(std::string base, std::string token);

// A Remote when a core answers and accepts the token, the probe's error
// when it refuses the token, else whatever env.Local yields, else the
// -32021 "no local service" error.
contract::Connector Connector(const Env& env);

}  // namespace kavo::cli
