// `kavo-media doctor`: script runtimes, data folders and a running core.
#include "core/base/text.h"
#include "core/facade/cli/remote.h"
#include "core/facade/cli/runner.h"
#include "core/platform/fs.h"
#include "core/platform/process.h"
#include "core/platform/sysinfo.h"
#include "core/platform/tempdir.h"

namespace kavo::cli {

namespace {

using namespace std::chrono_literals;

// Applies to each program separately. When none of them answers, node and the three Python names
// can together take about four times this.
constexpr Duration kRuntimeVersionLimit = 5s;

struct CheckRow {
  std::string name;
  std::string status;
  std::string detail;
};

struct Runtime {
  std::string path;
  std::string version;
};

// The program on PATH and the first line of its "--version" answer.
Result<Runtime> FindRuntime(const std::string& program) {
  auto path = platform::LookPath(program);
  if (!path.ok()) return path.err();
  platform::SpawnOptions opts;
  opts.path = *path;
  opts.args = {"--version"};
  opts.env = platform::Environ();
  // Some programs, older Python releases among them, print their version to standard error.
  opts.merge_stderr = true;
  platform::RunResult run;
  if (Err e = platform::RunCaptured(opts, kRuntimeVersionLimit, &run)) return e;
  // Trimmed before the cut, so a leading blank line cannot become the version.
  std::string version = TrimSpace(run.output);
  if (auto lf = version.find('\n'); lf != std::string::npos) version.resize(lf);
  return Runtime{*path, version};
}

// Tests a folder by using it: creates it if needed, then creates and removes a temporary file.
// Running doctor can therefore leave new, empty Home and Outputs folders behind.
CheckRow DirRow(const std::string& label, const std::string& dir) {
  if (dir.empty()) return {label, "LỖI", "chưa cấu hình"};
  if (Err e = MkdirAll(dir, 0755)) return {label, "LỖI", dir + ": " + e.Text()};
  auto probe = platform::CreateTempFile(dir, ".doctor-");
  if (!probe.ok()) return {label, "LỖI", dir + " không ghi được: " + probe.err().Text()};
  // Closed before removal because Windows normally refuses to delete an open file. Failures are
  // ignored: creating the file has already answered the question.
  probe->Close().IgnoreError();
  platform::RemoveFile(probe->Path()).IgnoreError();
  return {label, "OK", dir};
}

std::string RuntimeDetail(const Runtime& r) { return r.version + " (" + r.path + ")"; }

}  // namespace

// Gathers every row before printing, so one failed check does not hide the others. Only node
// decides the exit code; the remaining rows merely inform.
int Runner::CmdDoctor(const Words& words) {
  for (const auto& w : words) {
    if (w == "--help" || w == "-h") {
      Out() << "Cách dùng: kavo-media doctor\n";
      return 0;
    }
  }
  std::vector<CheckRow> rows;
  auto node = FindRuntime("node");
  if (node.ok()) {
    rows.push_back({"node", "OK", RuntimeDetail(*node)});
  } else {
    rows.push_back({"node", "THIẾU", "không tìm thấy node trong PATH (cần Node.js ≥ 20)"});
  }
  // Starts as the warning and is replaced by the first name that answers, so later names are not
  // tried.
  CheckRow python{"python", "CẢNH BÁO", "không tìm thấy python trong PATH (chỉ cần cho plugin python)"};
  for (const char* program : {"python", "py", "python3"}) {
    if (auto found = FindRuntime(program); found.ok()) {
      python = {"python", "OK", RuntimeDetail(*found)};
      break;
    }
  }
  rows.push_back(python);
  rows.push_back(DirRow("thư mục Home", env_.Paths.Home));
  rows.push_back(DirRow("thư mục Outputs", env_.Paths.OutputsRoot));
  const std::string base = BaseURL(env_.Addr);
  if (auto health = CoreHealthy(ctx_, base)) {
    rows.push_back({"Kavo Media Core", "ĐANG CHẠY",
                    Sprintf("%s (phiên bản %s, pid %d)", base.c_str(), health->Version.c_str(), health->PID)});
    // The token row appears only when a core answers and no token can be read; a readable token
    // adds no row.
    if (ReadToken(env_.Paths).empty()) {
      rows.push_back({"token cục bộ", "CẢNH BÁO", "không đọc được " + env_.Paths.TokenFile});
    }
  } else {
    // Not counted as a failure, since commands can build the service in this process instead.
    rows.push_back({"Kavo Media Core", "KHÔNG CHẠY", base + " — CLI sẽ chạy ở chế độ cục bộ"});
  }
  rows.push_back({"kavo-media", "OK",
                  (env_.Version.empty() ? "dev" : env_.Version) + " " + platform::OSName() + "/" +
                      platform::ArchName()});
  std::vector<std::string> lines = {"KIỂM TRA\tTRẠNG THÁI\tCHI TIẾT"};
  for (const auto& r : rows) lines.push_back(r.name + "\t" + r.status + "\t" + r.detail);
  Out() << FormatTable(lines);
  return node.ok() ? 0 : 1;
}

}  // namespace kavo::cli
