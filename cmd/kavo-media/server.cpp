// Server mode: flags, configuration, data folders and token, the listening
// port, the service, then serving until interrupted, and the ordered
// shutdown.
#include <iostream>

#include "cmd/kavo-media/app.h"
#include "cmd/kavo-media/assembly.h"
#include "cmd/kavo-media/flagset.h"
#include "cmd/kavo-media/serving.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/sync.h"
#include "core/config/config.h"
#include "core/facade/httpapi/server.h"
#include "core/platform/platform.h"
#include "core/platform/socket.h"

namespace kavo::cmd {

namespace {

// Targets of the flag parser, which stores the defaults when the flags are registered in RunApp.
struct ServerFlags {
  std::string addr;
  std::string plugins_dir;
  bool no_browser = false;
  std::string allowed_hosts;
};

std::string JoinHostPort(const std::string& host, int port) {
  // A colon in the host means IPv6, which needs brackets to keep the port apart: "::1" and 80 give
  // "[::1]:80".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

std::string DisplayAddr(const std::string& addr) {
  // Split host and port; an address that does not split is shown as is.
  std::string host, port;
  if (HasPrefix(addr, "[")) {
    size_t close = addr.find(']');
    // The closing bracket must be followed directly by a colon; "[::1]" and "[::1]80" are returned
    // unchanged.
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return addr;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    // Splitting at the last colon leaves any earlier one in the host, where the check below finds
    // it: "::1:80" would give the host "::1" and is returned as is.
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return addr;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string::npos) return addr;  // bare IPv6 needs brackets
  }
  // A wildcard address says where to listen and is no address to open in a browser, so the
  // loopback address is shown in its place.
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// The steps run from cheap to costly, and each failure undoes what was acquired before it. Bad
// flags end with 2, a failed startup step with 1, and help or an ordinary stop with 0.
int RunApp(const Context& ctx, const std::vector<std::string>& args) {
  ServerFlags flags;
  FlagSet fs("kavo-media");
  fs.String("addr", &flags.addr, "127.0.0.1:8600", "địa chỉ lắng nghe (chỉ nên là 127.0.0.1)");
  fs.String("plugins-dir", &flags.plugins_dir, "", "thư mục plugin (chế độ Dev)");
  fs.Bool("no-browser", &flags.no_browser, false, "không tự mở trình duyệt");
  fs.String("allowed-hosts", &flags.allowed_hosts, "",
            "danh sách host/domain được phép truy cập (phân cách bằng dấu phẩy)");
  switch (fs.Parse(args, std::cerr)) {
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
    case FlagSet::Outcome::kOk: break;
  }

  Logger logger = Logger::Stderr(LogLevel::kInfo);
  auto cfg = config::Load(flags.plugins_dir);
  if (!cfg.ok()) {
    std::cerr << "Lỗi cấu hình: " << cfg.err().Text() << "\n";
    return 1;
  }
  // The folders must exist before the token, which is stored in the data home.
  if (Err e = config::EnsureDirs(cfg->paths)) {
    std::cerr << "Không tạo được thư mục dữ liệu: " << e.Text() << "\n";
    return 1;
  }
  auto token = config::LoadOrCreateToken(cfg->paths);
  if (!token.ok()) {
    std::cerr << "Không tạo được token cục bộ: " << token.err().Text() << "\n";
    return 1;
  }


  // The port is reserved before any plugin or job is touched, so a second
  // core on the same address stops here.
  auto listener = platform::Listen(flags.addr);
  if (!listener.ok()) {
    std::cerr << "Không mở được cổng " << flags.addr
              << " — có thể Kavo Media Core đang chạy hoặc cổng bị chương trình khác chiếm ("
              << listener.err().Text() << ").\nDùng --addr 127.0.0.1:<cổng khác> để chạy ở cổng khác.\n";
    return 1;
  }

  auto service = BuildService(ctx, *cfg, logger);
  if (!service.ok()) {
    // Until Serving takes the socket over, this function owns it and must close it on each early
    // return.
    platform::CloseSocket(listener->fd);
    std::cerr << "Không khởi động được Core: " << service.err().Text() << "\n";
    return 1;
  }

  std::vector<std::string> allowed;
  // Blanks and empty parts are dropped: "a.test, ,b.test" gives two hosts, and an unset flag gives
  // none.
  for (const std::string& part : Split(flags.allowed_hosts, ",")) {
    std::string h = TrimSpace(part);
    if (!h.empty()) allowed.push_back(std::move(h));
  }

  httpapi::Options opts;
  // A plain pointer without ownership: `service` has to stay alive for as long as the server may
  // use it.
  opts.Service = service->get();
  opts.OutputsRoot = cfg->paths.OutputsRoot;
  opts.Token = *token;
  opts.Version = kVersion;
  opts.UpdatedAt = kUpdatedAt;
  opts.AllowedHosts = allowed;
  opts.Log = logger;
  opts.ReadHeaderTimeout = std::chrono::seconds(10);
  opts.IdleTimeout = std::chrono::seconds(120);
  auto server = httpapi::Server::New(std::move(opts));
  if (!server.ok()) {
    platform::CloseSocket(listener->fd);
    // The service is already running at this point, so it is closed as well as the socket.
    CloseService(**service, logger);
    std::cerr << "Không khởi động được Core: " << server.err().Text() << "\n";
    return 1;
  }
  // Takes over the server and the socket and shares the service; from here stopping goes through
  // ShutDown.
  auto serving = std::make_unique<Serving>(std::move(server).value(), *service, listener->fd, logger);

  // Built from the address the listener really got, not from the flag, so port 0 shows the port
  // the system chose.
  const std::string url = "http://" + DisplayAddr(JoinHostPort(listener->host, listener->port));
  std::cerr << "Kavo Media Core đang chạy: " << url << "\n";
  if (cfg->paths.DevPlugins) std::cerr << "Chế độ Dev: thư mục plugin " << cfg->paths.PluginsDir << "\n";
  if (!flags.no_browser) {
    // Not fatal: the core keeps serving, and the address has already been printed.
    if (Err e = platform::OpenBrowser(url)) logger.Warn("open browser failed", {{"err", e}});
  }

  int code = 0;
  // WaitAny gives the position of the signal that ended the wait: 1 is the interrupt, 0 means the
  // server stopped by itself. In the second case an error from Result makes the exit code 1.
  if (WaitAny({serving->Ended(), ctx.Done()}) == 1) {
    std::cerr << "Đang tắt Kavo Media Core…\n";
  } else if (Err e = serving->Result()) {
    std::cerr << "Máy chủ HTTP dừng bất thường: " << e.Text() << "\n";
    code = 1;
  }
  // Runs for both endings, since the service needs closing even when the server has already
  // stopped. The exit code was settled above and does not depend on how the shutdown went.
  ShutDown(std::move(serving), **service, logger, StopTimes{});
  return code;
}

}  // namespace kavo::cmd
