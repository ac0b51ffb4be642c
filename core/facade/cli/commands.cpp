// The dispatcher and the capability commands: caps, run, the plugin
// shortcut, login, version and help.
#include <iostream>
#include <sstream>

#include "core/base/text.h"
#include "core/contract/errors.h"
#include "core/facade/cli/cli.h"
#include "core/facade/cli/runargs.h"
#include "core/facade/cli/runner.h"

namespace kavo::cli {

namespace {

const char kHelp[] =
    "Kavo Media Studio — dòng lệnh\n"
    "\n"
    "Cách dùng:\n"
    "  kavo-media                                  chạy App (mặc định)\n"
    "  kavo-media caps [--json]                    liệt kê capability\n"
    "  kavo-media run <capId> [đối số] [--field giá-trị ...] [--json-input file.json] [--out thư-mục] [--quiet]\n"
    "  kavo-media <plugin> <lệnh> ...              lệnh rút gọn, vd: kavo-media echo ping hello\n"
    "  kavo-media plugins list|add|remove|enable|disable|restart|update\n"
    "  kavo-media login <pluginId>\n"
    "  kavo-media mcp                              MCP stdio server\n"
    "  kavo-media doctor                           kiểm tra môi trường\n"
    "  kavo-media version\n"
    "  kavo-media run <capId> --help               xem tham số của capability\n"
    "\n"
    "Mã thoát: 0 thành công · 1 lỗi chung · 2 tham số sai · 3 cần đăng nhập"
    " · 4 engine từ chối/quota · 5 plugin không sẵn sàng · 130 đã huỷ\n";

const char kRunUsage[] =
    "Cách dùng: kavo-media run <capId> [đối số] [--field giá-trị ...] [--json-input file.json] [--out thư-mục] "
    "[--quiet]\n";

bool IsHelpWord(const std::string& w) { return w == "-h" || w == "--help"; }

// Reads standard input up to the limit; more is an error.
Result<std::string> ReadStream(std::istream& in, int64_t limit) {
  // Reads in 64 KiB blocks, so 100000 bytes arrive as 65536 and then 34464. An empty stream gives
  // an empty string, which is not an error.
  std::string data;
  char buf[64 * 1024];
  // A short last block makes read() report failure although bytes arrived, so gcount() is tested
  // too; without it the tail of the input would be lost. The pass after that reads nothing and
  // ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    // Checked after every block, so at most one block beyond the limit is held in memory. Input of
    // exactly the limit is accepted.
    if (static_cast<int64_t>(data.size()) > limit) return Errorf("input larger than %lld bytes", static_cast<long long>(limit));
  }
  // End of input also stops the loop; only badbit marks a real read failure.
  if (in.bad()) return Err::New("read standard input failed");
  return data;
}

}  // namespace

// The null streams are filled in before the Runner is built, because the commands write through
// them without checking. Env is taken by value, so the caller's copy keeps its nulls.
int Run(const Context& ctx, const std::vector<std::string>& args, Env env) {
  if (!env.Stdin) env.Stdin = &std::cin;
  if (!env.Stdout) env.Stdout = &std::cout;
  if (!env.Stderr) env.Stderr = &std::cerr;
  // The caller's context is the one that interrupt and termination end
  // (the process entry binds them); the command's own child of it lets the
  // command end on its own too.
  auto [command_ctx, cancel] = WithCancel(ctx);
  int code;
  {
    // The inner block fixes the order: the Runner's destructor runs the connection's cleanup while
    // the command's context is still live, and only then is that context cancelled and the output
    // flushed.
    Runner runner(env, command_ctx);
    code = runner.Dispatch(args);
  }  // the service is released here
  cancel();
  env.Stdout->flush();
  env.Stderr->flush();
  return code;
}

// Built-in words are compared first, so a plugin whose name equals one of them, such as "caps", is
// not reachable by the shortcut, only through `run <capId>`. Words that match nothing here go
// whole to PluginShortcut.
int Runner::Dispatch(const Words& args) {
  if (args.empty()) {
    PrintHelp(Out());
    return 0;
  }
  const std::string& first = args[0];
  const Words rest(args.begin() + 1, args.end());
  if (first == "-h" || first == "--help" || first == "help") {
    if (rest.empty()) {
      PrintHelp(Out());
      return 0;
    }
    Words again = rest;
    again.push_back("--help");
    return Dispatch(again);
  }
  if (first == "-v" || first == "--version" || first == "version") {
    Out() << "kavo-media " << (env_.Version.empty() ? "dev" : env_.Version) << "\n";
    return 0;
  }
  if (first == "run") return CmdRun(rest);
  if (first == "caps") return CmdCaps(rest);
  if (first == "login") return CmdLogin(rest);
  if (first == "doctor") return CmdDoctor(rest);
  if (first == "plugins" || first == "plugin") return CmdPlugins(rest);
  return PluginShortcut(args);
}

// Resolves `<plugin> <command>` against the live capability list; the first match in list order
// wins. When the service cannot be opened, its error is dropped and the words are reported as an
// invalid command with exit code 2.
int Runner::PluginShortcut(const Words& args) {
  if (args.size() >= 2 && !HasPrefix(args[0], "-")) {
    if (auto svc = OpenService(); svc.ok()) {
      contract::CapabilityList caps = (*svc)->Capabilities();
      for (const auto& cap : *caps) {
        // A capability without a CLI name has no shortcut. The emptiness test also keeps an empty
        // second word from matching it.
        if (cap.CLI.Name.empty() || cap.CLI.Name != args[1]) continue;
        // Both the full plugin ID and its short form are accepted.
        if (cap.Plugin == args[0] || ShortPluginName(cap.Plugin) == args[0]) {
          // The two matched words are cut off: `echo ping hello` passes only "hello" on as
          // arguments.
          return RunCap(**svc, Words(args.begin() + 2, args.end()), cap);
        }
      }
    }
  }
  // Collected first so that the error and the help text reach standard error as one message.
  std::ostringstream text;
  text << "Lệnh không hợp lệ: " << args[0] << "\n\n";
  PrintHelp(text);
  Message(text.str());
  return 2;
}

int Runner::CmdCaps(const Words& words) {
  bool json = false;
  // All words are checked before the service is opened, so a mistyped option costs no connection.
  for (const auto& w : words) {
    if (w == "--json") {
      json = true;
    } else if (IsHelpWord(w)) {
      Out() << "Cách dùng: kavo-media caps [--json]\n";
      return 0;
    } else {
      Message("Tham số không hỗ trợ: " + w + "\n");
      return 2;
    }
  }
  auto svc = OpenService();
  if (!svc.ok()) return Fail(svc.err());
  contract::CapabilityList caps = (*svc)->Capabilities();
  // Tested before the empty case, so a script asking for JSON gets an empty array and not the
  // install hint.
  if (json) {
    Json list = Json::array();
    for (const auto& c : *caps) list.push_back(c.ToJson());
    return WriteJSON(list);
  }
  if (caps->empty()) {
    Out() << "Chưa có capability nào. Cài plugin: kavo-media plugins add <zip|thư mục>\n";
    return 0;
  }
  std::vector<std::string> rows = {"ID\tPLUGIN\tTYPE\tSTATE\tCLI\tTITLE"};
  for (const auto& c : *caps) {
    // The short plugin name and command are what the user types after `kavo-media`.
    std::string cli = c.CLI.Name.empty() ? "-" : ShortPluginName(c.Plugin) + " " + c.CLI.Name;
    rows.push_back(c.ID + "\t" + c.Plugin + "\t" + c.Type + "\t" + c.State + "\t" + cli + "\t" + c.Title);
  }
  Out() << FormatTable(rows);
  return 0;
}

int Runner::CmdRun(const Words& words) {
  // The capability ID must come first. An option in its place counts as a missing ID, except a
  // help word, which prints the usage and succeeds.
  if (words.empty() || HasPrefix(words[0], "-")) {
    if (!words.empty() && IsHelpWord(words[0])) {
      Out() << kRunUsage;
      return 0;
    }
    Message("Thiếu <capId>. Cách dùng: kavo-media run <capId> [...]  (xem: kavo-media caps)\n");
    return 2;
  }
  auto svc = OpenService();
  if (!svc.ok()) return Fail(svc.err());
  contract::CapabilityList caps = (*svc)->Capabilities();
  for (const auto& cap : *caps) {
    if (cap.ID == words[0]) return RunCap(**svc, Words(words.begin() + 1, words.end()), cap);
  }
  Message("Không tìm thấy capability " + Quote(words[0]) + ". Xem danh sách: kavo-media caps\n");
  return 2;
}

// Both `run` and the plugin shortcut end here. Standard output gets only the result JSON or the
// requested help; progress and errors go through Message to standard error, so the output can be
// piped.
int Runner::RunCap(contract::Service& svc, const Words& words, const contract::CapabilityInfo& cap) {
  // The name "-" stands for standard input. Both sources share the same size limit.
  InputReader read = [this](const std::string& name) -> Result<std::string> {
    if (name == "-") return ReadStream(*env_.Stdin, kJSONInputLimit);
    return ReadFileLimit(name, kJSONInputLimit);
  };
  auto args = ParseRunArgs(words, read, cap);
  if (!args.ok()) {
    Message("Lỗi: " + args.err().Text() + "\n");
    return 2;
  }
  if (args->help) {
    PrintCapHelp(Out(), cap);
    return 0;
  }
  contract::ProgressSink printer;
  // With --quiet the sink stays empty and is handed to Invoke that way.
  if (!args->quiet) {
    printer = [this](const contract::ProgressParams& p) {
      std::string label = p.Stage.empty() ? "progress" : p.Stage;
      // A negative percentage is left out of the label. An empty stage with 40 gives "[progress
      // 40%]", with -1 just "[progress]".
      if (p.Pct < 0) {
        Message("[" + label + "] " + p.Message + "\n");
      } else {
        Message("[" + label + " " + std::to_string(p.Pct) + "%] " + p.Message + "\n");
      }
    };
  }
  contract::JobOutcome outcome = svc.Invoke(ctx_, cap.ID, args->input, printer);
  if (!outcome.ok()) {
    // Cancellation is tested before the error itself, so an interrupted job exits with 130
    // whatever error it came back with.
    if (ctx_.IsDone()) {
      Message("Đã huỷ.\n");
      return 130;
    }
    PrintError(outcome.err(), &cap);
    return contract::ExitCode(outcome.err());
  }
  // A job that finished although the context has ended still counts as cancelled: nothing is
  // copied or printed.
  if (ctx_.IsDone()) return 130;
  Json result = ResultJSON(*outcome);
  if (!args->out.empty()) {
    // Copying comes before any output, so a failed copy leaves standard output empty.
    auto copied = CopyFiles(*outcome, args->out);
    if (!copied.ok()) {
      Message("Lỗi: không sao chép được file sang " + args->out + ": " + copied.err().Text() + "\n");
      return 1;
    }
    Json files = Json::array();
    for (const auto& f : *copied) files.push_back(f.ToJson());
    // The listed paths now point at the copies in the --out folder, not at the files the job
    // produced.
    result["files"] = std::move(files);
  }
  return WriteJSON(result);
}

int Runner::CmdLogin(const Words& words) {
  if (words.empty() || HasPrefix(words[0], "-")) {
    if (!words.empty() && IsHelpWord(words[0])) {
      Out() << "Cách dùng: kavo-media login <pluginId>\n";
      return 0;
    }
    Message("Thiếu <pluginId>. Cách dùng: kavo-media login <pluginId>\n");
    return 2;
  }
  const std::string& id = words[0];
  auto svc = OpenService();
  if (!svc.ok()) return Fail(svc.err());
  // Shown before the call, since Login may not return until the user has finished in the browser.
  Message("Đang mở cửa sổ đăng nhập cho " + id + "... (hoàn tất đăng nhập trong cửa sổ trình duyệt)\n");
  if (Err e = (*svc)->Login(ctx_, id)) return Fail(e);
  Out() << "Đăng nhập " << id << " thành công.\n";
  return 0;
}

// The fixed text always comes out; the capability list is an extra that is silently left out when
// no service opens. The stream is a parameter because PluginShortcut collects the help in a
// buffer.
void Runner::PrintHelp(std::ostream& w) {
  w << kHelp;
  auto svc = OpenService();
  if (!svc.ok()) return;
  contract::CapabilityList caps = (*svc)->Capabilities();
  if (caps->empty()) return;
  std::vector<std::string> rows;
  for (const auto& c : *caps) {
    std::string title = c.Description.empty() ? c.Title : c.Title + " — " + c.Description;
    std::string cli = c.CLI.Name.empty() ? "" : "(kavo-media " + ShortPluginName(c.Plugin) + " " + c.CLI.Name + ")";
    rows.push_back("  " + c.ID + "\t" + title + "\t" + cli);
  }
  w << "\nCapability:\n" << FormatTable(rows);
}

}  // namespace kavo::cli
