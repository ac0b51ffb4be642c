// The command line's wall time, process start to exit, measured over many
// runs of the real program:
//   C1  `kavo-media caps` against a running core          (target ≤ 20 ms median)
//   C2  `kavo-media run bench.noop` against a running core (target ≤ 30 ms median)
//   C3  `kavo-media caps` with no core (in-process service over the test plugins)
// Usage: kavo_bench_cli [--runs N] [--table FILE]
#include <iostream>

#include "bench/benchutil.h"
#include "core/base/text.h"
#include "core/platform/fs.h"
#include "core/platform/process.h"
#include "testdata/plugins/test_plugins.h"
#include "tests/harness/harness.h"

namespace kavo::bench {
namespace {

using namespace std::chrono_literals;

// Median wall time in ms of `runs` runs of the program; an error when a
// run fails.
Result<double> MedianMs(const std::vector<std::string>& args, const std::vector<std::string>& env, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    platform::SpawnOptions so;
    so.path = e2e::CoreBinary();
    so.args = args;
    for (const auto& e : platform::Environ()) {
      if (!HasPrefix(e, "KAVO_")) so.env.push_back(e);
    }
    so.env.insert(so.env.end(), env.begin(), env.end());
    so.merge_stderr = true;
    platform::RunResult r;
    Err e;
    double secs = TimeSeconds([&] { e = platform::RunCaptured(so, 60s, &r); });
    if (e) return Wrapf(e, "%s (output: %s)", Join(args, " ").c_str(), r.output.c_str());
    ms.push_back(secs * 1000);
  }
  return Median(ms);
}

Row MakeRow(const std::string& id, const std::string& what, const Result<double>& ms, double target,
            const std::string& args) {
  Row r;
  r.id = id;
  r.what = what;
  r.baseline = "-";
  r.command = "build/release/bench/kavo_bench_cli";
  if (!ms.ok()) {
    r.figure = "not run";
    r.result = ms.err().Text();
    r.target = target > 0 ? "≤ " + Fixed(target, 0) + " ms" : "-";
    return r;
  }
  r.figure = Fixed(*ms, 1) + " ms median";
  r.result = args;
  r.target = target > 0 ? "≤ " + Fixed(target, 0) + " ms" : "(reported)";
  r.pass = target <= 0 || *ms <= target;
  return r;
}

int Main(int argc, char** argv) {
  Args args(argc, argv);
  const int runs = static_cast<int>(args.Num("runs", 50));
  const std::string table = args.Str("table", "");
  TempDir tmp("kavo-bench-cli");
  const std::string plugins = JoinPath(tmp.Path(), "plugins");
  Err e = e2e::InstallEchoPlugin(plugins, {"kavo-echo", "echo"});
  if (!e) e = e2e::CopyTree(testplugins::kBinBenchDir, JoinPath(plugins, "bin-bench"));
  if (e) {
    std::cerr << "kavo_bench_cli: " << e.Text() << "\n";
    return 1;
  }
  e2e::CoreOptions o;
  o.bin = e2e::CoreBinary();
  o.home = JoinPath(tmp.Path(), "home");
  o.outputs = JoinPath(tmp.Path(), "outputs");
  o.plugins = plugins;
  auto core = e2e::CoreProcess::Start(o);
  if (!core.ok()) {
    std::cerr << "kavo_bench_cli: start core: " << core.err().Text() << "\n";
    return 1;
  }
  const std::vector<std::string> remote = {"KAVO_MEDIA_HOME=" + o.home, "KAVO_MEDIA_OUTPUTS=" + o.outputs,
                                           "KAVO_MEDIA_ADDR=" + (*core)->HostPort()};
  // Warm-up: the plugin started, the page cache filled.
  (void)MedianMs({"run", "bench.noop", "--quiet"}, remote, 3);
  EmitRow(MakeRow("C1", "`kavo-media caps`, running core", MedianMs({"caps"}, remote, runs), 20,
                  std::to_string(runs) + " runs"),
          table);
  EmitRow(MakeRow("C2", "`kavo-media run bench.noop`, running core",
                  MedianMs({"run", "bench.noop", "--quiet"}, remote, runs), 30, std::to_string(runs) + " runs"),
          table);
  const std::vector<std::string> local = {"KAVO_MEDIA_HOME=" + JoinPath(tmp.Path(), "local-home"),
                                          "KAVO_MEDIA_OUTPUTS=" + o.outputs, "KAVO_MEDIA_PLUGINS_DIR=" + plugins,
                                          "KAVO_MEDIA_ADDR=127.0.0.1:1"};
  EmitRow(MakeRow("C3", "`kavo-media caps`, no core (in-process, 2 test plugins)",
                  MedianMs({"caps"}, local, std::max(3, runs / 5)), 0, std::to_string(std::max(3, runs / 5)) + " runs"),
          table);
  (*core)->Stop(10s);
  return 0;
}

}  // namespace
}  // namespace kavo::bench

int main(int argc, char** argv) { return kavo::bench::Main(argc, argv); }
