// Micro-benchmarks of the hot paths between a plugin and a browser:
// manifest parsing, input validation, reading and decoding plugin lines,
// and the JSON form of jobs and job events. The host-call overhead
// (host vs a direct pipe to the same plugin) lives in host_call.cpp; this
// file's main prints its table row from the medians.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/benchutil.h"
#include "bench/host_call.h"
#include "core/base/json.h"
#include "core/base/time.h"
#include "core/contract/manifest.h"
#include "core/contract/records.h"
#include "core/platform/fs.h"
#include "core/platform/process.h"
#include "core/pluginmgr/linereader.h"
#include "core/pluginmgr/rpc.h"
#include "core/registry/schema.h"
#include "testdata/plugins/test_plugins.h"

namespace kavo::bench {
namespace {

// ---- manifest ----------------------------------------------------------------------

// The test plugins' "bin-echo" manifest (two capabilities, methods, panel,
// permissions) grown to six capabilities by copying its image capability.
std::string RealisticManifest() {
  // The manifest comes from the plugin source tree named by kSourceDir, so that tree must still be
  // in place at run time. A read failure aborts the whole program, as there is no benchmark state
  // here to carry the error.
  auto text = ReadFile(std::string(testplugins::kSourceDir) + "/bin/manifests/bin-echo.json");
  if (!text.ok()) {
    std::cerr << "read manifest: " << text.err().Text() << "\n";
    std::abort();
  }
  Json m = ParseJson(text.value()).value();
  // This is a copy, not a reference, because the push_back calls below can move the array's
  // elements.
  Json base = m["capabilities"][0];
  // Four copies join the two capabilities already there, which gives the six that BM_ParseManifest
  // reports as "caps". For i = 2 the id is binecho.image2 and the order 30; for i = 5 the order is
  // 60.
  for (int i = 2; i <= 5; i++) {
    Json c = base;
    std::string n = std::to_string(i);
    c["id"] = "binecho.image" + n;
    c["title"] = "Ảnh thử nghiệm " + n;
    c["cli"]["name"] = "binecho-image" + n;
    c["mcp"]["name"] = "binecho_image" + n;
    c["ui"]["order"] = 10 * i + 10;
    m["capabilities"].push_back(c);
  }
  return Dump(m);
}

void BM_ParseManifest(benchmark::State& state) {
  std::string text = RealisticManifest();
  for (auto _ : state) {
    auto m = contract::ParseManifest(text);
    if (!m.ok()) state.SkipWithError(m.err().Text().c_str());
    // DoNotOptimize makes the result count as used, so the compiler cannot drop the parse being
    // timed.
    benchmark::DoNotOptimize(m);
  }
  // Throughput counts the whole manifest text once per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["caps"] = 6;
}
BENCHMARK(BM_ParseManifest);

// ---- schema validation -------------------------------------------------------------

const char kSchema[] = R"({"type":"object","required":["prompt","style"],"properties":{
 "prompt":{"type":"string","minLength":1,"maxLength":2000},
 "count":{"type":"integer","minimum":1,"maximum":4,"default":1},
 "size":{"type":"string","enum":["small","medium","large"],"default":"small"},
 "hd":{"type":"boolean","default":false},
 "seed":{"type":"integer","minimum":0},
 "style":{"type":"object","required":["name"],"properties":{
   "name":{"type":"string","enum":["photo","anime","sketch","oil","pixel"]},
   "strength":{"type":"number","minimum":0,"maximum":1,"default":0.5},
   "tags":{"type":"array","maxItems":16,"items":{"type":"string","maxLength":32},"default":[]}}},
 "refs":{"type":"array","maxItems":8,"items":{"type":"object","required":["path"],"properties":{
   "path":{"type":"string","minLength":1},
   "weight":{"type":"number","minimum":0,"maximum":2,"default":1},
   "role":{"type":"string","enum":["subject","style","pose"],"default":"subject"}}}}}})";

// Both required properties are present, and the limited values stay in range: count 2 within 1 to
// 4, weights 1.5 and 0.2 within 0 to 2. Properties such as size, hd and strength are left out,
// which the schema allows.
const char kValidInput[] = R"({"prompt":"Một con mèo đang ngủ trên bậu cửa sổ, nắng chiều, phong cách ảnh chụp",
 "count":2,"style":{"name":"photo","tags":["warm","soft","bokeh","35mm","golden-hour"]},
 "refs":[{"path":"/home/u/a.png"},{"path":"/home/u/b.png","weight":1.5},
         {"path":"/home/u/c.png","role":"style"},{"path":"/home/u/d.png","role":"pose","weight":0.2}]})";

// Ten rules of kSchema are broken: empty prompt, count above 4, unknown size, unknown style name,
// strength above 1, a number among the tags, a ref without path, weight above 2, unknown role and
// negative seed. A change to the schema can change the "errors" counter.
const char kInvalidInput[] = R"({"prompt":"","count":9,"size":"huge","style":{"name":"watercolor",
 "strength":3,"tags":["ok",7]},"refs":[{"weight":5},{"path":"/x.png","role":"other"}],"seed":-1})";

void BM_Validate(benchmark::State& state) {
  // Schema and input are parsed before the loop, so the timing covers Validate alone.
  Json schema = ParseJson(kSchema).value();
  Json input = ParseJson(state.range(0) ? kValidInput : kInvalidInput).value();
  size_t errors = 0;
  for (auto _ : state) {
    auto v = registry::Validate(schema, input);
    // The count from the last iteration is the one reported; each iteration gets the same schema
    // and input.
    errors = v.Errors.size();
    benchmark::DoNotOptimize(v);
  }
  state.counters["errors"] = static_cast<double>(errors);
  state.SetLabel(state.range(0) ? "valid input" : "invalid input");
}
// Argument 1 picks the valid input, 0 the invalid one.
BENCHMARK(BM_Validate)->Arg(1)->Arg(0);

// ---- plugin line reader ------------------------------------------------------------

// Lines of state.range(0) bytes (line feed included) written by another
// thread into a pipe and read back with the host's LineReader.
void BM_LineReaderPipe(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe2");
    return;
  }
  ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  platform::Fd r(p[0]);
  int w = p[1];
  // The writer sends one line per planned iteration, so a full run of the loop reads exactly what
  // was written.
  int64_t lines = static_cast<int64_t>(state.max_iterations);
  std::thread writer([w, size, lines] {
    // The line feed takes one of the size bytes: for 100, 99 letters and the feed. Size must be at
    // least 1, or size - 1 wraps around.
    std::string line(size - 1, 'x');
    line += '\n';
    for (int64_t i = 0; i < lines; i++) {
      size_t done = 0;
      // One write may take only part of a line, so done marks where the next one resumes.
      while (done < line.size()) {
        ssize_t n = ::write(w, line.data() + done, line.size() - done);
        if (n < 0) {
          // A signal that interrupts the write before any byte is taken is no failure, so the same
          // piece is tried again.
          if (errno == EINTR) continue;
          return;
        }
        done += static_cast<size_t>(n);
      }
    }
  });
  pluginmgr::LineReader reader(r, pluginmgr::kReadBufferBytes);
  for (auto _ : state) {
    auto line = reader.ReadLine(pluginmgr::kMaxLineBytes);
    // The comparison includes the line feed, so the reader has to leave it in text: a 100-byte
    // line must come back as 100 bytes, not 99.
    if (line.text.size() != size) {
      state.SkipWithError("short line");
      // SkipWithError does not leave a range-based loop by itself, so the break is needed to stop
      // reading.
      break;
    }
    benchmark::DoNotOptimize(line);
  }
  ::close(w);  // unblocks the writer if the loop stopped early
  writer.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
// The sizes are 100 bytes, 10 KiB and 1 MiB; the last equals the pipe capacity asked for above.
BENCHMARK(BM_LineReaderPipe)->Arg(100)->Arg(10 << 10)->Arg(1 << 20);

// ---- per-line decoding -------------------------------------------------------------

std::string ProgressLine() {
  // The message has no id, which in JSON-RPC makes it a notification. Its text is not plain ASCII,
  // so decoding meets multi-byte characters too.
  Json params = {{"jobId", "01JF3Z8Q2W4E6R8T0Y2U4I6O8P"}, {"stage", "render"}, {"pct", 50},
                 {"message", "Đang dựng hình…"}, {"etaSec", 12}};
  return Dump(Json{{"jsonrpc", "2.0"}, {"method", "progress"}, {"params", params}});
}

// DoneJob also parses this line and feeds its "result" member to GenerateResult::FromJson, so the
// shape must suit that as well as DecodeMessage.
std::string ResultLine() {
  Json files = Json::array();
  for (int i = 1; i <= 4; i++) {
    files.push_back({{"path", "/home/u/KavoMedia/outputs/01JF3Z8Q2W4E6R8T0Y2U4I6O8P/image-" +
                                  std::to_string(i) + ".png"},
                     {"mime", "image/png"}, {"bytes", 183422 + i}, {"width", 1024}, {"height", 1024}});
  }
  Json meta = {{"jobId", "01JF3Z8Q2W4E6R8T0Y2U4I6O8P"}, {"capability", "binecho.image"},
               {"prompt", "Một con mèo đang ngủ"}, {"attempt", 1}, {"pid", 4242}};
  return Dump(Json{{"jsonrpc", "2.0"}, {"id", "17"}, {"result", {{"files", files}, {"meta", meta}}}});
}

std::string LogLine(size_t bytes) {
  Json j = {{"jsonrpc", "2.0"}, {"method", "log"}, {"params", {{"level", "info"}, {"message", ""}}}};
  // The message is measured empty first, then padded with letters that need no JSON escape, so
  // each adds one byte. If the empty form takes 71 bytes, a request for 10240 adds 10169 letters.
  // A request below the empty size adds none, and the line is then longer than asked.
  size_t base = Dump(j).size();
  j["params"]["message"] = std::string(bytes > base ? bytes - base : 0, 'a');
  return Dump(j);
}

void BM_DecodeMessage(benchmark::State& state) {
  std::string line;
  switch (state.range(0)) {
    case 0: line = ProgressLine(); state.SetLabel("progress notification"); break;
    case 1: line = ResultLine(); state.SetLabel("generate result, 4 files"); break;
    default: line = LogLine(10 << 10); state.SetLabel("10 KiB log notification"); break;
  }
  for (auto _ : state) {
    auto m = pluginmgr::DecodeMessage(line);
    if (!m.ok()) state.SkipWithError(m.err().Text().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DecodeMessage)->Arg(0)->Arg(1)->Arg(2);

void BM_EncodeRequest(benchmark::State& state) {
  Json params = {{"jobId", "01JF3Z8Q2W4E6R8T0Y2U4I6O8P"}, {"capability", "binecho.image"},
                 {"input", ParseJson(kValidInput).value()}, {"outputDir", "/home/u/KavoMedia/outputs/x"},
                 {"deadlineMs", 150000}};
  for (auto _ : state) {
    auto line = pluginmgr::EncodeRequest("42", "generate", params);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_EncodeRequest);

// ---- jobs and events as JSON -------------------------------------------------------

contract::Job DoneJob() {
  contract::Job j;
  j.ID = "01JF3Z8Q2W4E6R8T0Y2U4I6O8P";
  j.Capability = "binecho.image";
  j.Plugin = "bin-echo";
  j.Input = ParseJson(kValidInput).value();
  j.Status = contract::kJobDone;
  j.Stage = "done";
  j.Pct = 100;
  j.Message = "Hoàn tất";
  j.OutputDir = "/home/u/KavoMedia/outputs/01JF3Z8Q2W4E6R8T0Y2U4I6O8P";
  // The result takes the same route as text from a plugin, parsed and then converted, so the job
  // holds the four files of ResultLine.
  j.Result = contract::GenerateResult::FromJson(ParseJson(ResultLine()).value()["result"]).value();
  j.CreatedAt = Now();
  j.UpdatedAt = Now();
  return j;
}

void BM_JobToJson(benchmark::State& state) {
  contract::Job job = DoneJob();
  size_t bytes = 0;
  for (auto _ : state) {
    // Both steps are timed, building the JSON tree and writing it out as text.
    std::string s = Dump(job.ToJson());
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JobToJson);

void BM_JobEventToJson(benchmark::State& state) {
  contract::JobEvent ev;
  ev.Type = "progress";
  ev.Job = DoneJob();
  ev.Job.Status = contract::kJobRunning;
  // A finished job is turned into a running one, so its result is cleared and the four files do
  // not swell the event.
  ev.Job.Result.reset();
  ev.Job.Pct = 50;
  contract::ProgressParams p;
  p.JobID = ev.Job.ID;
  p.Stage = "render";
  p.Pct = 50;
  p.Message = "Đang dựng hình…";
  ev.Progress = p;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = Dump(ev.ToJson());
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JobEventToJson);

// The jobs file as the store rewrites it: an array of 200 finished jobs.
void BM_JobsFile200(benchmark::State& state) {
  // All 200 entries are copies of one job, id included.
  std::vector<contract::Job> jobs(200, DoneJob());
  size_t bytes = 0;
  for (auto _ : state) {
    // The array is rebuilt on each iteration, so the figure covers converting every job, growing
    // the array and dumping it.
    Json arr = Json::array();
    for (const auto& j : jobs) arr.push_back(j.ToJson());
    std::string s = Dump(arr);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JobsFile200)->Unit(benchmark::kMicrosecond);

// Keeps the console output and remembers the medians of the host-call pair.
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medianUs;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Google Benchmark makes a median only when a benchmark is repeated, so without repetitions
      // the map stays empty and main prints no row.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred) {
        // The time is in the run's own unit; dividing by the units per second gives seconds, then
        // 1e6 gives microseconds. For example, 25000 ns / 1e9 * 1e6 = 25.
        double us = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e6;
        // The key is the function name without arguments, so variants of one benchmark would
        // overwrite each other.
        medianUs[r.run_name.function_name] = us;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace kavo::bench

int main(int argc, char** argv) {
  using namespace kavo::bench;
  // Our own flag: --table FILE (the rest goes to Google Benchmark).
  std::string table;
  std::vector<char*> rest;
  // Starting at 0 keeps the program name first in rest, where Initialize expects it.
  for (int i = 0; i < argc; i++) {
    // A final --table with no value after it falls through to rest, is reported as unrecognized
    // and ends the program with 1.
    if (std::strcmp(argv[i], "--table") == 0 && i + 1 < argc) {
      table = argv[++i];
    } else if (std::strncmp(argv[i], "--table=", 8) == 0) {
      table = argv[i] + 8;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  // Initialize takes out the flags it knows and lowers n, so what remains for the next check is
  // unknown.
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  CloseHostCallFixtures();
  benchmark::Shutdown();

  auto host = rep.medianUs.find("BM_P2_HostHealth");
  auto direct = rep.medianUs.find("BM_P2_DirectHealth");
  // A filter that leaves out either benchmark means no row, and the exit code is still 0.
  if (host != rep.medianUs.end() && direct != rep.medianUs.end()) {
    double diff = host->second - direct->second;
    Row r;
    r.id = "P2";
    r.what = "one health call through the host vs direct pipe (median)";
    r.figure = Fixed(host->second, 1) + " µs";
    r.baseline = Fixed(direct->second, 1) + " µs";
    // Only the plus sign is added by hand, as a negative number brings its own. With 35.2 through
    // the host and 20.1 direct, the result reads +15.1 µs and passes.
    r.result = (diff >= 0 ? "+" : "") + Fixed(diff, 1) + " µs";
    r.target = "≤ +20 µs";
    // Exactly 20 still passes. The verdict goes only into the row and does not change the exit
    // code.
    r.pass = diff <= 20.0;
    r.command = "build/release/bench/kavo_bench_micro --benchmark_filter=P2";
    std::cout << "\n";
    EmitRow(r, table);
  }
  return 0;
}
