#include <iostream>

#include "cmd/kavo-media/app.h"
#include "core/base/log.h"
#include "core/config/config.h"

namespace kavo::cmd {

int run(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty() || (!args[0].empty() && args[0][0] == '-')) return runApp(ctx, args);

  // The command and MCP modes log warnings and errors only.
  Logger logger = Logger::Stderr(LogLevel::kWarn);
  auto cfg = config::Load("");
  if (!cfg.ok()) {
    std::cerr << "Lỗi cấu hình: " << cfg.err().Text() << "\n";
    return 1;
  }
  if (args[0] == "mcp") {
    std::cerr << "kavo-media: the MCP server mode is not built yet\n";
    return 2;
  }
  std::cerr << "kavo-media: the command line mode is not built yet\n";
  return 2;
}

}  // namespace kavo::cmd
