/*
 * Turns raw readings into table rows for the benchmark programs: a caller times a function or runs
 * a child command, reads memory and CPU time from /proc, takes the median over its runs and hands
 * a filled Row to EmitRow. The functions keep no state between calls, so they need no set-up
 * order. The /proc readers answer 0 when a process or field cannot be read, while running a
 * command, writing a file or finding a port reports an Err. Args keeps the raw words and scans
 * them again on each query.
 */
#include "bench/benchutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/base/text.h"
#include "core/platform/fs.h"
#include "core/platform/process.h"

namespace kavo::bench {

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  // After sorting, {4, 1, 3, 2} has n = 4 and gives (v[1] + v[2]) / 2 = 2.5, while three values
  // give v[1].
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double TimeSeconds(const std::function<void()>& fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

Err RunCommand(const std::vector<std::string>& argv, const std::string& dir, Duration limit,
               std::string* out) {
  if (argv.empty()) return Err::New("empty command");
  auto path = platform::LookPath(argv[0]);
  if (!path.ok()) return Wrap(path.err(), argv[0]);
  platform::SpawnOptions o;
  o.path = path.value();
  o.args.assign(argv.begin() + 1, argv.end());
  o.env = platform::Environ();
  o.dir = dir;
  o.merge_stderr = true;
  platform::RunResult rr;
  Err e = platform::RunCaptured(o, limit, &rr, 8 << 20);
  // The output is handed over before the error check, so a caller can still read what a failed
  // command printed.
  if (out) *out = rr.output;
  if (e) return Wrapf(e, "%s: %s", argv[0].c_str(), TrimSpace(rr.output).substr(0, 400).c_str());
  return Err();
}

Err RunShell(const std::string& script, Duration limit, std::string* out) {
  return RunCommand({"/bin/sh", "-c", script}, "", limit, out);
}

namespace {
int64_t StatusField(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t klen = std::strlen(key);
  while (std::getline(f, line)) {
    // The key includes its colon, so only that exact field matches. atoll skips the blanks and
    // stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.compare(0, klen, key) == 0) return std::atoll(line.c_str() + klen);
  }
  return 0;
}
}  // namespace

int64_t RssKiB(pid_t pid) { return StatusField(pid, "VmRSS:"); }
int64_t AnonRssKiB(pid_t pid) { return StatusField(pid, "RssAnon:"); }

double CpuSecondsWithChildren(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t name_end = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (name_end == std::string::npos) return 0;
  // Skipping the parenthesis and the space after it puts the stream at field 3, whatever the
  // command name holds.
  std::istringstream fields(stat.substr(name_end + 2));
  // From field 3 (state) on: utime, stime, cutime and cstime are fields 14-17.
  std::string skip;
  for (int i = 3; i < 14; i++) fields >> skip;
  long long ticks[4] = {0, 0, 0, 0};
  for (long long& t : ticks) fields >> t;
  // The kernel counts in clock ticks; at 100 ticks per second a sum of 250 is 2.5 s.
  return static_cast<double>(ticks[0] + ticks[1] + ticks[2] + ticks[3]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ReapedChildrenCpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto Seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

int64_t PssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line)) {
    // The colon keeps longer names such as "Pss_Anon:" from matching.
    if (line.compare(0, 4, "Pss:") == 0) return std::atoll(line.c_str() + 4);
  }
  return 0;
}

Err WriteRandomFile(const std::string& path, int64_t bytes, uint64_t seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err::FromErrno("open " + path, errno);
  std::vector<uint64_t> buf(1 << 16);  // 512 KiB
  // An all-zero state would make xorshift yield zeros forever; the + 1 gives seed 0 the state 1.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  int64_t left = bytes;
  while (left > 0) {
    for (auto& w : buf) {  // xorshift64*
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      w = x * 0x2545F4914F6CDD1Dull;
    }
    // The last block is cut to what is left: 600000 bytes are written as 524288 and then 75712.
    size_t n = static_cast<size_t>(std::min<int64_t>(left, buf.size() * 8));
    const char* p = reinterpret_cast<const char*>(buf.data());
    size_t done = 0;
    // write may take fewer bytes than asked, so the rest of the block is offered again from p +
    // done.
    while (done < n) {
      ssize_t w = ::write(fd, p + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        int en = errno;
        ::close(fd);
        return Err::FromErrno("write " + path, en);
      }
      done += static_cast<size_t>(w);
    }
    left -= static_cast<int64_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Err::FromErrno("close " + path, errno);
  return Err();
}

Result<int> FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Err::FromErrno("socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back into the same struct.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // errno is saved first because close may overwrite it.
    int en = errno;
    ::close(s);
    return Err::FromErrno("bind", en);
  }
  ::close(s);
  return static_cast<int>(ntohs(a.sin_port));
}

void RaiseFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    // A process may raise its soft limit up to the hard one without privileges.
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

void EmitRow(const Row& r, const std::string& tablePath) {
  std::string line = "| " + r.id + " | " + r.what + " | " + r.figure + " | " + r.baseline + " | " +
                     r.result + " | " + r.target + " | " + (r.pass ? "PASS" : "FAIL") + " | `" +
                     r.command + "` |\n";
  std::cout << line << std::flush;
  if (!tablePath.empty()) {
    std::ofstream f(tablePath, std::ios::app);
    f << line;
  }
}

Args::Args(int argc, char** argv) {
  for (int i = 1; i < argc; i++) a_.emplace_back(argv[i]);
}

std::string Args::Str(const std::string& name, const std::string& def) const {
  std::string flag = "--" + name;
  for (size_t i = 0; i < a_.size(); i++) {
    // The first match wins. A flag that is the last word has no value and falls through to the
    // default.
    if (a_[i] == flag && i + 1 < a_.size()) return a_[i + 1];
    if (HasPrefix(a_[i], flag + "=")) return a_[i].substr(flag.size() + 1);
  }
  return def;
}

double Args::Num(const std::string& name, double def) const {
  std::string s = Str(name, "");
  if (s.empty()) return def;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The whole text must be a number: "5" gives 5, "5x" gives the default.
  return (end && *end == '\0') ? v : def;
}

bool Args::Has(const std::string& name) const {
  std::string flag = "--" + name;
  for (const auto& s : a_) {
    if (s == flag || HasPrefix(s, flag + "=")) return true;
  }
  return false;
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string HumanBytes(double b) {
  const char* units[] = {"B", "KiB", "MiB", "GiB"};
  int u = 0;
  // 1536 becomes "1.50 KiB". GiB is the last unit, so larger values just grow in number.
  while (b >= 1024 && u < 3) {
    b /= 1024;
    u++;
  }
  return Fixed(b, u == 0 ? 0 : 2) + " " + units[u];
}

}  // namespace kavo::bench
