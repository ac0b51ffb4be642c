/*
 * Times the same "health" request over two routes to one plugin program, so that the difference
 * between the medians is what the manager adds. One route goes through a Manager call, the other
 * writes a JSON line to the child's pipe and reads a line back. Each benchmark builds its fixture
 * on first use and keeps it in a global for later repetitions, so process start-up stays outside
 * the timed loops. Setup errors are stored as text and turn into skipped benchmarks. The closing
 * function tears both fixtures down once the runs are over.
 */
#include "bench/host_call.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/benchutil.h"
#include "core/contract/manifest.h"
#include "core/platform/fs.h"
#include "core/platform/process.h"
#include "core/pluginmgr/linereader.h"
#include "core/pluginmgr/pluginmgr.h"
#include "core/pluginmgr/rpc.h"
#include "testdata/plugins/test_plugins.h"

namespace kavo::bench {
namespace {

using std::chrono::seconds;

const char kPluginID[] = "bin-bench";
const char kBenchEnv[] = R"(ECHO_BEHAVE={"bench":true,"journal":false})";

// The plugin registered with a Manager, started by a first call.
struct HostFixture {
  std::unique_ptr<TempDir> tmp;
  // Declared after tmp, so it is destroyed first and the temporary folder outlives the manager
  // that was given paths inside it.
  std::unique_ptr<pluginmgr::Manager> mgr;
  // Empty means the fixture is usable. The constructor stops at the first failure and leaves its
  // text here.
  std::string err;

  HostFixture() {
    tmp = std::make_unique<TempDir>("kavo-bench-host");
    auto text = ReadFile(std::string(testplugins::kBinBenchDir) + "/manifest.json");
    if (!text.ok()) {
      err = text.err().Text();
      return;
    }
    auto m = contract::ParseManifest(text.value());
    if (!m.ok()) {
      err = m.err().Text();
      return;
    }
    pluginmgr::Options o;
    o.CoreVersion = "1.2.0";
    o.HealthInterval = seconds(3600);  // no background health calls in the way
    o.IdleTimeout = seconds(3600);
    mgr = std::make_unique<pluginmgr::Manager>(std::move(o));
    contract::PluginSpec spec;
    spec.Manifest = std::make_shared<contract::Manifest>(m.value());
    spec.Dir = testplugins::kBinBenchDir;
    spec.DataDir = tmp->Path() + "/data";
    spec.OutputRoot = tmp->Path() + "/out";
    spec.LogDir = tmp->Path() + "/logs";
    if (Err e = mgr->Register(spec)) {
      err = e.Text();
      return;
    }
    auto r = mgr->Call(Context::Background(), kPluginID, "health", Json::object());
    if (!r.ok()) err = r.err().Text();
  }
  ~HostFixture() {
    if (mgr) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(10));
      mgr->Close(ctx).IgnoreError();  // destructor: the figures are already taken
      cancel();
    }
  }
};

// The same executable in the same folder with the same variables, driven
// by hand: one request line out, one answer line in.
struct DirectFixture {
  std::unique_ptr<TempDir> tmp;
  std::unique_ptr<platform::Child> child;
  std::unique_ptr<pluginmgr::LineReader> reader;
  std::string err;
  uint64_t seq = 0;

  DirectFixture() {
    tmp = std::make_unique<TempDir>("kavo-bench-direct");
    if (Err e = MkdirAll(tmp->Path() + "/data", 0755)) {
      err = e.Text();
      return;
    }
    platform::SpawnOptions o;
    o.path = std::string(testplugins::kBinBenchDir) + "/kavo-test-plugin";
    o.dir = testplugins::kBinBenchDir;
    o.env = {"PATH=/usr/bin:/bin", kBenchEnv, std::string("KAVO_PLUGIN_ID=") + kPluginID,
             "KAVO_DATA_DIR=" + tmp->Path() + "/data", "KAVO_OUTPUT_ROOT=" + tmp->Path() + "/out"};
    auto c = platform::Spawn(o);
    if (!c.ok()) {
      err = c.err().Text();
      return;
    }
    child = std::move(c.value());
    child->stderr_r.Close();  // the bench plugin writes nothing there
    reader = std::make_unique<pluginmgr::LineReader>(child->stdout_r, pluginmgr::kReadBufferBytes);
    if (!Health()) err = "no answer to health";
  }

  // Works in lockstep: one request, then one line read as its answer. The id in the answer is not
  // compared, so calls must not overlap and the plugin must print nothing else on standard output.
  bool Health() {
    // The fixed text with its newline takes 56 bytes and a 64-bit id at most 20 digits, so 76
    // bytes plus the terminator fit.
    char line[96];
    int n = std::snprintf(line, sizeof line, "{\"jsonrpc\":\"2.0\",\"id\":\"%llu\",\"method\":\"health\",\"params\":{}}\n",
                          static_cast<unsigned long long>(++seq));
    if (child->stdin_w.WriteAll(line, static_cast<size_t>(n))) return false;
    auto ans = reader->ReadLine(pluginmgr::kMaxLineBytes);
    return !ans.err && ans.text.find("\"ok\"") != std::string::npos;
  }

  ~DirectFixture() {
    if (child) {
      child->stdin_w.Close();  // end of input: the plugin exits 0
      platform::ExitStatus st;
      auto deadline = Clock::now() + seconds(5);
      // Polls every 5 ms for at most 5 s. The group kill below follows either way, so a plugin
      // that ignores the end of input cannot hang the benchmark.
      while (!child->TryWaitExit(&st) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      child->KillGroup();
      // The reader was built on the child's stdout pipe, so it goes before the child is released.
      reader.reset();
      child->Release();
    }
  }
};

// Guards creating and resetting the two pointers, not their use inside the timed loops.
std::mutex gMu;
std::unique_ptr<HostFixture> gHost;
std::unique_ptr<DirectFixture> gDirect;

void BM_P2_HostHealth(benchmark::State& state) {
  {
    std::lock_guard<std::mutex> l(gMu);
    // A fixture that failed is kept too, so later repetitions skip with the same error instead of
    // trying again.
    if (!gHost) gHost = std::make_unique<HostFixture>();
  }
  if (!gHost->err.empty()) {
    state.SkipWithError(gHost->err.c_str());
    return;
  }
  // Built once outside the loop so that its construction is not timed.
  const Json params = Json::object();
  for (auto _ : state) {
    auto r = gHost->mgr->Call(Context::Background(), kPluginID, "health", params);
    if (!r.ok()) {
      state.SkipWithError(r.err().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_P2_DirectHealth(benchmark::State& state) {
  {
    std::lock_guard<std::mutex> l(gMu);
    if (!gDirect) gDirect = std::make_unique<DirectFixture>();
  }
  if (!gDirect->err.empty()) {
    state.SkipWithError(gDirect->err.c_str());
    return;
  }
  for (auto _ : state) {
    if (!gDirect->Health()) {
      state.SkipWithError("direct health failed");
      // SkipWithError does not leave a range-based loop by itself, hence the break.
      break;
    }
  }
}

// Several repetitions each, interleaved, so that both see the same noise;
// the table uses the medians of the repetitions.
BENCHMARK(BM_P2_HostHealth)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_P2_DirectHealth)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

// Call it only after the benchmarks have finished, since they use the fixtures without the lock.
// Resetting an empty pointer does nothing, which makes a second call harmless.
void CloseHostCallFixtures() {
  std::lock_guard<std::mutex> l(gMu);
  gHost.reset();
  gDirect.reset();
}

}  // namespace kavo::bench
