// Disk-bound figures, each against the standard tool doing the same work:
//   P4  start-up scan + verification of 100 plugins holding 1 GiB
//       (registry::Registry::Scan, outside dev mode) vs `sha256sum` over
//       the same files; target ≤ 0.6×.
//   P5  staging a 200 MiB zip (Registry::Stage) vs `unzip -q`; target ≤ 1.2×.
// Data is generated in a temporary folder; --scale shrinks it for smoke runs.
//
//   kavo_bench_files [--scale 1] [--runs 5] [--only P4|P5] [--table FILE]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "bench/benchutil.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/platform/fs.h"
#include "core/registry/registry.h"
#include "testdata/plugins/test_plugins.h"

namespace kavo::bench {
namespace {

using std::chrono::seconds;

constexpr int64_t kGiB = 1024ll * 1024 * 1024;
constexpr int64_t kMiB = 1024ll * 1024;
// Applies to each shell script or tool command separately, not to the whole benchmark run.
const Duration kToolLimit = seconds(600);

// Ends the process with status 1 when a step fails, which differs from the 2 that main returns for
// bad arguments.
[[noreturn]] void Die(const std::string& what, const Err& e) {
  std::cerr << "kavo_bench_files: " << what << ": " << e.Text() << "\n";
  std::exit(1);
}

// The bench plugin's manifest under another id with one capability.
std::string ManifestFor(const std::string& id, const std::string& cap) {
  auto text = ReadFile(std::string(testplugins::kBinBenchDir) + "/manifest.json");
  if (!text.ok()) Die("read bench manifest", text.err());
  Json m = ParseJson(text.value()).value();
  m["id"] = id;
  // Only the first capability is renamed. The rest of the manifest is identical in each generated
  // plugin.
  m["capabilities"][0]["id"] = cap;
  return Dump(m);
}

// Writes CHECKSUMS.sha256 in each folder with sha256sum itself.
void WriteChecksums(const std::vector<std::string>& dirs) {
  std::string script = "set -e\n";
  for (const auto& d : dirs) {
    // The shell carries on from the folder it last entered, so the paths have to be absolute, and
    // the single quotes mean they must not contain a quote themselves. The output file is excluded
    // because the redirection may create it before find lists the folder. Sorting keeps the order
    // of entries stable.
    script += "cd '" + d + "' && find . -type f ! -name CHECKSUMS.sha256 | sort | xargs sha256sum > CHECKSUMS.sha256\n";
  }
  if (Err e = RunShell(script, kToolLimit)) Die("sha256sum checksums", e);
}

// A plugin folder of `bytes` bytes: manifest, one large weights file and
// nine small assets.
void MakePlugin(const std::string& dir, const std::string& id, const std::string& cap, int64_t bytes,
                uint64_t seed) {
  if (Err e = MkdirAll(dir + "/assets", 0755)) Die("mkdir", e);
  if (Err e = WriteFileAtomic(dir + "/manifest.json", ManifestFor(id, cap), 0644)) Die("manifest", e);
  // A tenth of the bytes is split over nine assets and weights.bin takes the remainder, so integer
  // division loses nothing. For 10737418 bytes each asset gets 119304 and the weights file
  // 9663682. The manifest and checksum file come on top of that.
  int64_t small = bytes / 10 / 9;
  for (int i = 0; i < 9; i++) {
    // Each plugin owns a block of 16 seeds: the assets use offsets 0 to 8 and the weights file 15.
    // Seed 1 gives 16 to 24 and 31, and seed 2 starts at 32, so no two files in the set share a
    // seed.
    if (Err e = WriteRandomFile(dir + "/assets/a-" + std::to_string(i) + ".dat", small, seed * 16 + i))
      Die("asset", e);
  }
  if (Err e = WriteRandomFile(dir + "/weights.bin", bytes - 9 * small, seed * 16 + 15)) Die("weights", e);
}

// Seconds per run; equal indexes come from the same round.
struct Timing {
  std::vector<double> ours, theirs;
};

void Report(const std::string& table, Row r, const Timing& t, double target) {
  double ours = Median(t.ours), theirs = Median(t.theirs);
  // A baseline of zero yields ratio 0, which the pass test below rejects instead of counting as
  // infinitely fast.
  double ratio = theirs > 0 ? ours / theirs : 0;
  r.figure = Fixed(ours, 3) + " s";
  r.baseline = Fixed(theirs, 3) + " s";
  r.result = Fixed(ratio, 2) + "×";
  // Compares the unrounded ratio, so 0.604 prints as 0.60× yet misses a target of 0.6.
  r.pass = ratio > 0 && ratio <= target;
  EmitRow(r, table);
}

void BenchScan(const std::string& root, double scale, int runs, const std::string& table) {
  std::string plugins = root + "/scan-plugins";
  int64_t total = static_cast<int64_t>(kGiB * scale);
  std::vector<std::string> dirs;
  std::cerr << "P4: writing 100 plugin folders, " << HumanBytes(static_cast<double>(total)) << "\n";
  for (int i = 0; i < 100; i++) {
    char id[32], cap[32];
    // Ids run from bench-p000 to bench-p099, and each also names its plugin's folder.
    std::snprintf(id, sizeof id, "bench-p%03d", i);
    std::snprintf(cap, sizeof cap, "bench.p%03d", i);
    dirs.push_back(plugins + "/" + id);
    MakePlugin(dirs.back(), id, cap, total / 100, static_cast<uint64_t>(i) + 1);
  }
  // Has to follow the loop, since the checksums cover the finished manifests, assets and weights.
  WriteChecksums(dirs);

  std::string baseline = "cd '" + plugins +
                         "' && find . -type f ! -name CHECKSUMS.sha256 -print0 | xargs -0 sha256sum > /dev/null";
  // Builds a new registry on each call, so no run can reuse what an earlier registry object holds.
  auto Scan = [&] {
    registry::Options o;
    o.PluginsDir = plugins;
    o.Dev = false;
    auto reg = registry::Registry::New(o);
    if (Err e = reg->Scan()) Die("scan", e);
    auto snap = reg->Cur();
    int installed = 0;
    std::string firstBad;
    for (const auto& p : snap->plugins) {
      if (p->Installed()) {
        installed++;
      } else if (firstBad.empty()) {
        firstBad = p->ID + ": " + p->Reason;
      }
    }
    // A rejected plugin would make the timing meaningless, so anything short of 100 installed ends
    // the benchmark and reports the first reason found.
    if (installed != 100) Die("scan", Errorf("%d of 100 plugins installed (%s)", installed, firstBad.c_str()));
  };
  auto ShellChecksums = [&] {
    if (Err e = RunShell(baseline, kToolLimit)) Die("sha256sum", e);
  };
  Scan();  // warm the page cache for both
  ShellChecksums();
  Timing t;
  // Alternating the two sides spreads any drift in machine load over both.
  for (int r = 0; r < runs; r++) {
    t.ours.push_back(TimeSeconds(Scan));
    t.theirs.push_back(TimeSeconds(ShellChecksums));
  }
  Row row;
  row.id = "P4";
  row.what = "start-up scan + verification, 100 plugins, " + HumanBytes(static_cast<double>(total)) +
             " vs sha256sum";
  row.target = "≤ 0.6×";
  row.command = "build/release/bench/kavo_bench_files --only P4 --scale " + Fixed(scale, 2);
  Report(table, row, t, 0.6);
}

void BenchStage(const std::string& root, double scale, int runs, const std::string& table) {
  std::string pkg = root + "/pkg/bench-pkg";
  std::string zip = root + "/bench-pkg.zip";
  int64_t total = static_cast<int64_t>(200 * kMiB * scale);
  std::cerr << "P5: writing a " << HumanBytes(static_cast<double>(total)) << " package and zipping it\n";
  if (Err e = MkdirAll(pkg + "/data", 0755)) Die("mkdir", e);
  if (Err e = WriteFileAtomic(pkg + "/manifest.json", ManifestFor("bench-pkg", "benchpkg.noop"), 0644))
    Die("manifest", e);
  for (int i = 0; i < 20; i++) {
    if (Err e = WriteRandomFile(pkg + "/data/blob-" + std::to_string(i) + ".bin", total / 20,
                                1000 + static_cast<uint64_t>(i)))
      Die("blob", e);
  }
  WriteChecksums({pkg});
  // Zipping from inside the package puts manifest.json at the root of the archive. The zip itself
  // lies outside that folder, so it cannot include itself.
  if (Err e = RunCommand({"zip", "-q", "-r", zip, "."}, pkg, kToolLimit)) Die("zip", e);
  struct stat st;
  ::stat(zip.c_str(), &st);

  std::string plugins = root + "/stage-plugins";
  if (Err e = MkdirAll(plugins, 0755)) Die("mkdir", e);
  registry::Options o;
  o.PluginsDir = plugins;
  // One registry serves all the runs and is built before any timing starts, unlike in the scan
  // benchmark.
  auto reg = registry::Registry::New(o);
  std::string unzipDir = root + "/unzipped";

  // Each run starts with no dirty pages left by the previous one.
  int seq = 0;
  // Returns the seconds spent in reg->Stage alone; the sync before it and the removal after it are
  // not timed.
  auto Stage = [&]() -> double {
    ::sync();
    std::string dir;
    double s = TimeSeconds([&] {
      auto staged = reg->Stage(zip);
      if (!staged.ok()) Die("stage", staged.err());
      dir = staged->Dir;
    });
    RemoveAll(dir).IgnoreError();  // clean-up between timed runs
    return s;
  };
  auto Unzip = [&]() -> double {
    // A fresh target each time, unzipped-0 for the warm-up and then unzipped-1 onwards, so unzip
    // never meets existing files.
    std::string out = unzipDir + "-" + std::to_string(seq++);
    ::sync();
    double s = TimeSeconds([&] {
      if (Err e = RunCommand({"unzip", "-q", zip, "-d", out}, "", kToolLimit)) Die("unzip", e);
    });
    RemoveAll(out).IgnoreError();  // clean-up between timed runs
    return s;
  };
  Stage();  // warm the page cache (the zip itself) for both
  Unzip();
  Timing t;
  for (int r = 0; r < runs; r++) {
    t.ours.push_back(Stage());
    t.theirs.push_back(Unzip());
  }
  Row row;
  row.id = "P5";
  // Shows the measured size of the archive, not the size of the data that went into it.
  row.what = "staging a " + HumanBytes(static_cast<double>(st.st_size)) + " zip vs unzip -q";
  row.target = "≤ 1.2×";
  row.command = "build/release/bench/kavo_bench_files --only P5 --scale " + Fixed(scale, 2);
  Report(table, row, t, 1.2);
}

}  // namespace
}  // namespace kavo::bench

int main(int argc, char** argv) {
  using namespace kavo::bench;
  Args args(argc, argv);
  double scale = args.Num("scale", 1.0);
  int runs = static_cast<int>(args.Num("runs", 5));
  // At least one run is required so that the medians have a sample.
  if (scale <= 0 || scale > 4 || runs < 1 || runs > 50) {
    std::cerr << "usage: kavo_bench_files [--scale 0<s<=4] [--runs 1..50] [--only P4|P5] [--table FILE]\n";
    return 2;
  }
  std::string only = args.Str("only", "");
  std::string table = args.Str("table", "");
  // Created only after the arguments are accepted, and shared by both benchmarks, which use
  // different subfolders.
  TempDir tmp("kavo-bench-files");
  if (only.empty() || only == "P4") BenchScan(tmp.Path(), scale, runs, table);
  if (only.empty() || only == "P5") BenchStage(tmp.Path(), scale, runs, table);
  // A missed target does not change the exit status; it is recorded only in the row's pass field.
  return 0;
}
