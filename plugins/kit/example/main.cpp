// kit-example: the smallest useful plugin on the kit (shown in README.md and
// driven by kit_test). Capability "kitdemo.note" writes a note file after an
// optional pause and can echo lines through an external program.
#include <string>

#include "plugins/kit/kit.h"

using kavo::kit::Failure;
using kavo::kit::Job;
using kavo::kit::Json;
using kavo::kit::Outcome;

namespace {

Outcome Note(Job& job) {
  const Json& in = job.Input();
  job.Progress("render", 10, "Đang chuẩn bị");

  // An external program with an argument vector: every word is data.
  if (in.contains("lines") && in["lines"].is_array()) {
    std::vector<std::string> argv = {"printf", "%s\\n"};
    for (const Json& line : in["lines"]) argv.push_back(line.is_string() ? line.get<std::string>() : line.dump());
    auto run = kavo::kit::RunProgram(argv, job.Cancel(), [&](const std::string& out) { job.Progress("render", 30, out); });
    if (!run.ok()) return run.failure();
  }
  if (in.value("sleepSec", 0) > 0) {
    // Stands for a long encode: cancel kills it (and its process group).
    auto run = kavo::kit::RunProgram({"sleep", std::to_string(in.value("sleepSec", 0))}, job.Cancel());
    if (!run.ok()) return run.failure();
  }

  auto file = kavo::kit::OutputFile::Create(job.OutputDir(), "note", ".txt");
  if (!file.ok()) return file.failure();
  if (auto w = file.value().Write(in.value("text", "")); !w.ok()) return w.failure();
  if (job.Cancelled()) return Failure::Cancelled();  // the ".part" file goes with `file`
  if (auto c = file.value().Commit(); !c.ok()) return c.failure();
  job.Progress("done", 100);
  return Json{{"files", {{{"path", file->FinalPath()}, {"mime", "text/plain"}}}}};
}

}  // namespace

int main() {
  kavo::kit::Plugin plugin;
  plugin.OnCapability("kitdemo.note", Note);
  plugin.OnMethod("kitdemo.echo", [](const Json& params) -> Outcome { return params; });
  return plugin.Run();
}
