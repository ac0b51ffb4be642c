#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cmd/kavo-media/app.h"
#include "cmd/kavo-media/assembly.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/config/config.h"
#include "core/facade/cli/cli.h"
#include "core/facade/cli/remote.h"
#include "core/facade/mcp/server.h"
#include "core/platform/stream.h"
#include "core/platform/user.h"

namespace kavo::cmd {

namespace {

// The MCP server on the process's standard streams. Standard output carries
// protocol lines only; the in-process service and the plugins log to
// standard error. End of input and an interrupt are ordinary ends.
int RunMCP(const Context& ctx, const contract::Connector& connector) {
  platform::FdReader in{platform::Fd(0)};
  platform::FdWriter out{platform::Fd(1)};
  Err e = mcp::Serve(ctx, in, out, mcp::StderrLogger(), connector, kVersion);
  if (!e || e.Is(ErrKind::kCanceled) || e.Is(ErrKind::kEOF)) return 0;
  std::cerr << "mcp: " << e.Text() << "\n";
  return 1;
}

}  // namespace

int Run(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty() || (!args[0].empty() && args[0][0] == '-')) return RunApp(ctx, args);

  // The command and MCP modes log warnings and errors only.
  Logger logger = Logger::Stderr(LogLevel::kWarn);
  auto cfg = config::Load("");
  if (!cfg.ok()) {
    std::cerr << "Lỗi cấu hình: " << cfg.err().Text() << "\n";
    return 1;
  }
  cli::Env env;
  env.Stdin = &std::cin;
  env.Stdout = &std::cout;
  env.Stderr = &std::cerr;
  env.Paths = cfg->paths;
  // Where a running core listens, when not on the default address.
  env.Addr = TrimSpace(platform::Getenv("KAVO_MEDIA_ADDR").value_or(""));
  env.Version = kVersion;
  env.Local = LocalConnector(*cfg, logger);

  // The MCP server uses a running core when one answers, else the
  // in-process service.
  if (args[0] == "mcp") return RunMCP(ctx, cli::Connector(env));
  return cli::Run(ctx, args, env);
}

void ExitProcess(int code) {
  // The C++ streams first (they may buffer on their own), then every C
  // stream: results printed on a pipe or a file are fully buffered there.
  std::cout.flush();
  std::clog.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace kavo::cmd
