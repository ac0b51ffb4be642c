// `kavo-media plugins ...`: list, add, remove, enable, disable, restart,
// update and call of installed plugins.
#include <algorithm>
#include <filesystem>

#include "core/base/text.h"
#include "core/facade/cli/runner.h"
#include "core/platform/fs.h"

namespace kavo::cli {

namespace {

const char kPluginsUsage[] =
    "Cách dùng:\n"
    "  kavo-media plugins list [--json]\n"
    "  kavo-media plugins add <zip|thư mục>\n"
    "  kavo-media plugins remove <id> [--force]\n"
    "  kavo-media plugins enable <id>\n"
    "  kavo-media plugins disable <id>\n"
    "  kavo-media plugins restart <id>\n"
    "  kavo-media plugins update <id> <zip|thư mục>\n"
    "  kavo-media plugins call <id> <lệnh> ['{\"json\":\"params\"}']   (lệnh mở rộng của plugin, xem plugins list "
    "--json → methods)\n";

// The further words that do not begin with "-".
std::vector<std::string> Operands(const std::vector<std::string>& words) {
  // Lets options stand anywhere: {"--force", "x"} gives {"x"}, so the ID is still the first
  // operand. Callers look up the options in the original words.
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (!HasPrefix(w, "-")) out.push_back(w);
  }
  return out;
}


}  // namespace

// Returns the exit code for wrong arguments, so a command can end with `return MissingArgument()`.
int Runner::MissingArgument() {
  Message(std::string("Thiếu tham số. ") + kPluginsUsage);
  return 2;
}

// Picks the subcommand and its aliases; the handlers receive only the words after it. Requested
// usage goes to standard output with code 0, while usage shown for a mistake goes to standard
// error with code 2.
int Runner::CmdPlugins(const Words& words) {
  if (words.empty()) {
    Message(kPluginsUsage);
    return 2;
  }
  const std::string& sub = words[0];
  const Words rest(words.begin() + 1, words.end());
  if (sub == "--help" || sub == "-h" || sub == "help") {
    Out() << kPluginsUsage;
    return 0;
  }
  if (sub == "list" || sub == "ls") return PluginsList(rest);
  if (sub == "add" || sub == "install") return PluginsAdd(rest);
  if (sub == "update") return PluginsUpdate(rest);
  if (sub == "call") return PluginsCall(rest);
  // Each word listed here needs its own branch in PluginsWithId, because whatever that method does
  // not recognise is handled as a removal.
  if (sub == "remove" || sub == "rm" || sub == "uninstall" || sub == "enable" || sub == "disable" ||
      sub == "restart") {
    return PluginsWithId(sub, rest);
  }
  Message("Lệnh plugins không hợp lệ: " + sub + "\n" + kPluginsUsage);
  return 2;
}

int Runner::PluginsList(const Words& rest) {
  for (const auto& w : rest) {
    if (w != "--json") {
      Message("Tham số không hỗ trợ: " + w + "\n");
      return 2;
    }
  }
  auto svc = OpenService();
  if (!svc.ok()) return Fail(svc.err());
  std::vector<contract::PluginInfo> plugins = (*svc)->Plugins();
  // The loop above let only "--json" through, so any remaining word means JSON was asked for.
  if (!rest.empty()) {
    Json list = Json::array();
    for (const auto& p : plugins) list.push_back(p.ToJson());
    return WriteJSON(list);
  }
  if (plugins.empty()) {
    Out() << "Chưa cài plugin nào. Cài: kavo-media plugins add <zip|thư mục>\n";
    return 0;
  }
  std::vector<std::string> rows = {"ID\tVERSION\tSTATE\tENABLED\tCAPABILITIES\tNAME"};
  for (const auto& p : plugins) {
    // The reason is appended only when there is one: state "failed" with reason "no runtime" reads
    // "failed (no runtime)".
    std::string state = p.State + (p.Reason.empty() ? "" : " (" + p.Reason + ")");
    rows.push_back(p.ID + "\t" + p.Version + "\t" + state + "\t" + (p.Enabled ? "true" : "false") + "\t" +
                   Join(p.Capabilities, ",") + "\t" + p.Name);
  }
  Out() << FormatTable(rows);
  return 0;
}

int Runner::PluginsAdd(const Words& rest) {
  Words operands = Operands(rest);
  if (operands.empty()) return MissingArgument();
  const std::string& source = operands[0];
  // Must come before AbsolutePath, which would treat the URL as a file name. No service is opened
  // for it, and the exit code is 1 because the arguments are well formed.
  if (HasPrefix(source, "http://") || HasPrefix(source, "https://")) {
    Message("Cài từ URL chưa hỗ trợ ở v1. Hãy tải file zip về rồi chạy: kavo-media plugins add <file.zip>\n");
    return 1;
  }
  auto svc = OpenService();
  if (!svc.ok()) return Fail(svc.err());
  // Made absolute here because the service may be a core in another process with a different
  // working directory.
  auto proposal = (*svc)->Install(ctx_, AbsolutePath(source));
  if (!proposal.ok()) return Fail(proposal.err());
  PrintProposal(*proposal);
  return 0;
}

// Serves the subcommands that need just a plugin ID. Each prints its confirmation only after the
// service call has succeeded.
int Runner::PluginsWithId(const std::string& sub, const Words& rest) {
  Words operands = Operands(rest);
  if (operands.empty()) return MissingArgument();
  const std::string& id = operands[0];
  auto svc = OpenService();
  if (!svc.ok()) return Fail(svc.err());
  contract::Service& s = **svc;
  if (sub == "enable" || sub == "disable") {
    const bool enable = sub == "enable";
    if (Err e = s.SetEnabled(ctx_, id, enable)) return Fail(e);
    Out() << (enable ? "Đã bật plugin " : "Đã tắt plugin ") << id << "\n";
  } else if (sub == "restart") {
    if (Err e = s.RestartPlugin(ctx_, id)) return Fail(e);
    Out() << "Đã khởi động lại plugin " << id << "\n";
  } else {
    // Reached by remove, rm and uninstall. The option is searched in rest because Operands has
    // dropped it.
    const bool force = std::find(rest.begin(), rest.end(), "--force") != rest.end();
    if (Err e = s.Remove(ctx_, id, force)) return Fail(e);
    Out() << "Đã gỡ plugin " << id << "\n";
  }
  return 0;
}

int Runner::PluginsUpdate(const Words& rest) {
  Words operands = Operands(rest);
  // Exactly two operands, the ID and then the new package; a third is refused instead of ignored.
  if (operands.size() != 2) return MissingArgument();
  const std::string path = AbsolutePath(operands[1]);
  auto svc = OpenService();
  if (!svc.ok()) return Fail(svc.err());
  // Updating is an optional interface of the service, so its absence is an expected answer,
  // reported with code 1. The pointer is borrowed from svc and must not outlive it.
  auto* updater = dynamic_cast<contract::Updater*>(svc->get());
  if (!updater) {
    Message("Core không hỗ trợ cập nhật plugin\n");
    return 1;
  }
  if (Err e = updater->Update(ctx_, operands[0], path)) return Fail(e);
  Out() << "Đã cập nhật plugin " << operands[0] << "\n";
  return 0;
}

int Runner::PluginsCall(const Words& rest) {
  // Counts the raw words and not Operands, because valid JSON such as -1 begins with "-" and would
  // be dropped.
  if (rest.size() < 2 || rest.size() > 3) return MissingArgument();
  // Stays JSON null when no third word is given, and is passed on like that.
  Json params;
  if (rest.size() == 3) {
    // Parsed before the service is opened, so malformed JSON ends with code 2 without any
    // connection.
    auto parsed = ParseJson(rest[2]);
    if (!parsed.ok()) {
      Message("Tham số phải là JSON hợp lệ, ví dụ '{\"name\":\"Acc 2\"}'\n");
      return 2;
    }
    params = std::move(*parsed);
  }
  auto svc = OpenService();
  if (!svc.ok()) return Fail(svc.err());
  // Calling plugin methods is optional too, and found the same way as in PluginsUpdate.
  auto* caller = dynamic_cast<contract::PluginCaller*>(svc->get());
  if (!caller) {
    Message("Core không hỗ trợ lệnh plugin\n");
    return 1;
  }
  auto result = caller->CallPlugin(ctx_, rest[0], rest[1], params);
  if (!result.ok()) return Fail(result.err());
  // Invalid UTF-8 in a plugin's answer is replaced; the default handler would throw an exception
  // instead.
  Out() << result->dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  return 0;
}

// Builds the whole report first and writes it at once. Empty sections are left out, and a proposal
// that names no plugin gets just the short confirmation.
void Runner::PrintProposal(const contract::Proposal& p) {
  std::string text;
  if (p.Plugin.empty()) {
    Out() << "Đã cài plugin.\n";
    return;
  }
  text += "Đã cài plugin " + p.Plugin + " " + p.Version + "\n";
  if (!p.Capabilities.empty()) {
    text += "Capability:\n";
    for (const auto& c : p.Capabilities) text += "  - " + c.ID + "  " + c.Title + "  [" + Join(c.Surfaces, ",") + "]\n";
  }
  if (!p.Prompts.empty()) {
    text += "Prompt đi kèm:\n";
    for (const auto& pr : p.Prompts) text += "  - " + pr.Title + " (" + pr.File + ")\n";
  }
  if (!p.Skills.empty()) {
    text += "Skill đi kèm:\n";
    for (const auto& s : p.Skills) text += "  - " + s.Name + ": " + s.Description + "\n";
  }
  for (const auto& d : p.Dependencies) text += "Phụ thuộc " + d.ID + ": " + d.Action + "\n";
  bool login = false;
  for (const auto& n : p.Needs) {
    text += "Cần: " + n + "\n";
    // Only remembered here, so the login hint comes once, after the full list of needs.
    login = login || n == "login";
  }
  if (login) text += "Đăng nhập: kavo-media login " + p.Plugin + "\n";
  Out() << text;
}

}  // namespace kavo::cli
