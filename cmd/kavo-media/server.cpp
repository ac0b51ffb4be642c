// Server mode: flags, configuration, data folders and token, then serving
// until interrupted.
#include <iostream>

#include "cmd/kavo-media/app.h"
#include "cmd/kavo-media/flagset.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/config/config.h"

namespace kavo::cmd {

namespace {

struct ServerFlags {
  std::string addr;
  std::string plugins_dir;
  bool no_browser = false;
  std::string allowed_hosts;
};

}  // namespace

std::string displayAddr(const std::string& addr) {
  // Split host and port; an address that does not split is shown as is.
  std::string host, port;
  if (HasPrefix(addr, "[")) {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return addr;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return addr;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string::npos) return addr;  // bare IPv6 needs brackets
  }
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

int runApp(const Context& ctx, const std::vector<std::string>& args) {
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
  if (Err e = config::EnsureDirs(cfg->paths)) {
    std::cerr << "Không tạo được thư mục dữ liệu: " << e.Text() << "\n";
    return 1;
  }
  auto token = config::LoadOrCreateToken(cfg->paths);
  if (!token.ok()) {
    std::cerr << "Không tạo được token cục bộ: " << token.err().Text() << "\n";
    return 1;
  }

  ctx.Done().Wait();
  std::cerr << "Đang tắt Kavo Media Core…\n";
  return 0;
}

}  // namespace kavo::cmd
