// Shared pieces of the benchmark programs: temporary folders, timing and
// medians, child commands with a time limit, resident memory and CPU time
// of a process,
// bulk test data, and the figures table that `make bench` prints.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/err.h"
#include "core/platform/tempdir.h"

namespace kavo::bench {

using platform::TempDir;

// Median of the values (0 when empty); the mean of the two middle ones for
// an even count.
double Median(std::vector<double> v);

// Wall-clock seconds that fn takes.
double TimeSeconds(const std::function<void()>& fn);

// Runs argv[0] (looked up on PATH) with the arguments, in `dir` when not
// empty, killing it after `limit`. Output (stdout and stderr) goes to *out.
Err RunCommand(const std::vector<std::string>& argv, const std::string& dir, Duration limit,
               std::string* out = nullptr);
// The same through "/bin/sh -c".
Err RunShell(const std::string& script, Duration limit, std::string* out = nullptr);

// VmRSS of a live process in KiB (0 when unknown).
int64_t RssKiB(pid_t pid);
// Anonymous part of VmRSS, and the proportional set size (shared library
// pages divided among their users), in KiB.
int64_t AnonRssKiB(pid_t pid);
int64_t PssKiB(pid_t pid);

// CPU seconds (user + system) of a live process and of the children it has
// reaped (from /proc: they count once waited for), and of the children this
// process has reaped.
double CpuSecondsWithChildren(pid_t pid);
double ReapedChildrenCpuSeconds();

// Writes `bytes` bytes of incompressible pseudo-random data (seeded) to path.
Err WriteRandomFile(const std::string& path, int64_t bytes, uint64_t seed);

// A free TCP port on 127.0.0.1 (bound, read and released).
Result<int> FreePort();

// Raises the soft limit of open files to the hard limit (inherited by
// children started afterwards).
void RaiseFileLimit();

// One line of the figures table.
struct Row {
  std::string id;        // "P4"
  std::string what;      // what was measured
  std::string figure;    // our figure, with unit
  std::string baseline;  // the reference figure, or "-"
  std::string result;    // ratio or value compared with the target
  std::string target;    // "≤ 0.6×"
  bool pass = false;
  std::string command;   // the command that reproduces the figure
};

// Prints the row to stdout and appends it (Markdown) to `tablePath` when
// that is not empty.
void EmitRow(const Row& r, const std::string& tablePath);

// Small command-line reader: "--name value" or "--name=value".
class Args {
 public:
  Args(int argc, char** argv);
  std::string Str(const std::string& name, const std::string& def) const;
  double Num(const std::string& name, double def) const;
  bool Has(const std::string& name) const;

 private:
  std::vector<std::string> a_;
};

// Text helpers for figures.
std::string Fixed(double v, int decimals);
std::string HumanBytes(double bytes);  // "1.00 GiB", "12.3 MiB"

}  // namespace kavo::bench
