// Copies of the binary echo plugin, and the journals they write.
#include "core/base/text.h"
#include "core/platform/fs.h"
#include "testdata/plugins/test_plugins.h"
#include "tests/harness/harness.h"

namespace kavo::e2e {

// ---- plugins ------------------------------------------------------------------------

Err InstallEchoPlugin(const std::string& pluginsDir, const PluginSetup& s) {
  const std::string dir = JoinPath(pluginsDir, s.id);
  if (Err e = MkdirAll(dir, 0755)) return e;
  auto bin = ReadFile(JoinPath(testplugins::kBinEchoDir, testplugins::kBinName));
  if (!bin.ok()) return bin.err();
  const std::string exe = JoinPath(dir, testplugins::kBinName);
  // The mode has to be given here, since only the bytes were read from the original and the copy
  // must be executable.
  if (Err e = WriteFileAtomic(exe, *bin, 0755)) return e;
  auto text = ReadFile(JoinPath(testplugins::kBinEchoDir, "manifest.json"));
  if (!text.ok()) return text.err();
  auto parsed = ParseJson(*text);
  if (!parsed.ok()) return parsed.err();
  Json m = *parsed;
  m["id"] = s.id;
  m["name"] = "Echo " + s.id;
  m["limits"]["maxConcurrent"] = s.maxConcurrent;
  // Replaces the whole env object of the manifest. The switches are stored as JSON text inside a
  // string; when there are none, the original env stays.
  if (!s.startBehave.empty()) m["env"] = Json{{"ECHO_BEHAVE", Dump(s.startBehave)}};
  for (auto& cap : m["capabilities"]) {
    std::string kind = cap["type"].get<std::string>();  // "image" or "voice"
    // With prefix "a" and kind "image" the id is "a.image", the cli name "a-image" and the mcp
    // name "a_image", so copies with different prefixes don't clash.
    cap["id"] = s.prefix + "." + kind;
    cap["title"] = s.prefix + " " + kind;
    if (cap.contains("cli")) cap["cli"]["name"] = s.prefix + "-" + kind;
    if (cap.contains("mcp")) cap["mcp"]["name"] = s.prefix + "_" + kind;
    if (kind == "image") cap["timeoutSec"] = s.imageTimeoutSec;
  }
  // Written last, so a new folder has no manifest until its executable is in place.
  return WriteFileAtomic(JoinPath(dir, "manifest.json"), Dump(m), 0644);
}

std::vector<JournalEvent> ReadJournal(const std::string& home, const std::string& id) {
  std::vector<JournalEvent> out;
  auto text = ReadFile(JoinPath(home, "plugins-data/" + id + "/echo-journal.jsonl"));
  if (!text.ok()) return out;
  for (const auto& line : Split(*text, "\n")) {
    // A file that ends in a newline yields an empty last piece, which is no event.
    if (TrimSpace(line).empty()) continue;
    auto j = ParseJson(line);
    if (!j.ok() || !j->is_object()) continue;  // torn by a kill
    JournalEvent ev;
    (void)ReadString(*j, "event", &ev.event);
    // Read as 64-bit values and narrowed below; a missing field leaves 0, which Running reports as
    // not running.
    int64_t pid = 0, child = 0;
    (void)ReadInt(*j, "pid", &pid);
    (void)ReadInt(*j, "child", &child);
    ev.pid = static_cast<pid_t>(pid);
    ev.child = static_cast<pid_t>(child);
    (void)ReadBool(*j, "escape", &ev.escape);
    (void)ReadString(*j, "method", &ev.method);
    (void)ReadString(*j, "jobId", &ev.jobId);
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace kavo::e2e
