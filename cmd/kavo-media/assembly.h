// Assembly of the service shared by server mode and the in-process
// connector of the command and MCP modes.
#pragma once

#include <memory>

#include "core/base/context.h"
#include "core/base/log.h"
#include "core/config/config.h"
#include "core/contract/interfaces.h"

namespace kavo::cmd {

// Builds the cloud client, the plugin host and the job service (which scans
// the plugins and registers the usable ones). On failure the plugin host is
// closed again.
Result<std::shared_ptr<contract::Service>> BuildService(const Context& ctx, const config::Config& cfg,
                                                        const Logger& logger);

// A connector that builds a complete, independent service in this process
// at each call; its cleanup closes that service within 15 s.
contract::Connector LocalConnector(const config::Config& cfg, const Logger& logger);

}  // namespace kavo::cmd
