// Cold start to the first answer: the real program in server mode, on a data
// home with many plugins installed, timed from its exec to the first answer
// to GET /api/health on a new connection:
//   S1  exec → first /api/health answer, 100 plugins   ≤ 100 ms median
// A connection is tried every 0.5 ms until the port accepts; a connection
// made once the socket listens waits in its backlog until the server
// accepts, so the figure is the program's own start-up, not the polling.
// Each run starts the program again on the same data home (a start that
// finds its folders, token and jobs file, as the studio and the command line
// do every day); one unmeasured run first creates them.
// Usage: kavo_bench_start [--runs N] [--plugins N] [--table FILE]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <thread>

#include "bench/benchutil.h"
#include "core/base/text.h"
#include "core/platform/fs.h"
#include "core/platform/process.h"
#include "tests/harness/harness.h"

namespace kavo::bench {
namespace {

using namespace std::chrono_literals;

// One GET /api/health on a new connection; the status code, 0 while the
// port refuses connections, an error on anything else.
Result<int> HealthOnce(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Err::FromErrno("socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int en = errno;
    ::close(s);
    if (en == ECONNREFUSED) return 0;
    return Err::FromErrno("connect", en);
  }
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  std::string got;
  if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[512];
    while (got.find("\r\n") == std::string::npos) {
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(s);
  // "HTTP/1.1 200 OK"
  if (got.size() < 12 || !HasPrefix(got, "HTTP/1.")) return Errorf("no answer (%zu bytes)", got.size());
  return std::atoi(got.c_str() + 9);
}

// Starts the program, waits for its first health answer and stops it;
// milliseconds from before the spawn to the answer.
Result<double> StartOnce(const std::string& bin, const std::string& home, const std::string& plugins,
                         const std::string& outputs) {
  auto port = FreePort();
  if (!port.ok()) return port.err();
  platform::SpawnOptions o;
  o.path = bin;
  o.args = {"--no-browser", "--addr", "127.0.0.1:" + std::to_string(*port), "--plugins-dir", plugins};
  for (const auto& e : platform::Environ()) {
    if (!HasPrefix(e, "KAVO_")) o.env.push_back(e);
  }
  o.env.push_back("KAVO_MEDIA_HOME=" + home);
  o.env.push_back("KAVO_MEDIA_OUTPUTS=" + outputs);
  o.merge_stderr = true;
  const TimePoint t0 = Clock::now();
  auto child = platform::Spawn(o);
  if (!child.ok()) return child.err();
  platform::Child& c = **child;
  // Drained so that a talkative start never blocks on a full pipe.
  std::string output;
  std::thread drain([&] {
    char buf[4096];
    for (;;) {
      auto n = c.stdout_r.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      if (output.size() < 65536) output.append(buf, *n);
    }
  });
  Result<double> ms = Errorf("no answer within 30 s");
  const TimePoint deadline = t0 + 30s;
  platform::ExitStatus st;
  while (Clock::now() < deadline) {
    auto status = HealthOnce(*port);
    if (!status.ok()) {
      ms = status.err();
      break;
    }
    if (*status == 200) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    if (*status != 0) {
      ms = Errorf("GET /api/health: status %d", *status);
      break;
    }
    if (c.TryWaitExit(&st)) {
      ms = Errorf("the program ended: %s", st.Text().c_str());
      break;
    }
    std::this_thread::sleep_for(500us);
  }
  c.TermGroup();
  const TimePoint stop_deadline = Clock::now() + 20s;
  while (!c.TryWaitExit(&st) && Clock::now() < stop_deadline) std::this_thread::sleep_for(10ms);
  c.KillGroup();
  c.WaitExit();
  c.stdout_r.Interrupt();
  drain.join();
  c.Release();
  if (!ms.ok()) return Wrapf(ms.err(), "output: %s", output.substr(0, 2000).c_str());
  return ms;
}

int Main(int argc, char** argv) {
  Args args(argc, argv);
  const int runs = static_cast<int>(args.Num("runs", 20));
  const int count = static_cast<int>(args.Num("plugins", 100));
  const std::string table = args.Str("table", "");
  const std::string bin = e2e::CoreBinary();
  if (runs < 1 || runs > 1000 || count < 0 || count > 1000) {
    std::cerr << "kavo_bench_start: --runs 1..1000, --plugins 0..1000\n";
    return 2;
  }
  TempDir tmp("kavo-bench-start");
  const std::string plugins = JoinPath(tmp.Path(), "plugins");
  for (int i = 0; i < count; ++i) {
    char id[32], prefix[32];
    std::snprintf(id, sizeof id, "start-%03d", i);
    std::snprintf(prefix, sizeof prefix, "start%03d", i);
    if (Err e = e2e::InstallEchoPlugin(plugins, {id, prefix})) {
      std::cerr << "kavo_bench_start: install plugins: " << e.Text() << "\n";
      return 1;
    }
  }
  const std::string home = JoinPath(tmp.Path(), "home");
  const std::string outputs = JoinPath(tmp.Path(), "outputs");
  Row r;
  r.id = "S1";
  r.what = "cold start: exec → first GET /api/health answer, " + std::to_string(count) + " plugins installed";
  r.baseline = "-";
  r.target = "≤ 100 ms";
  r.command = "build/release/bench/kavo_bench_start";
  std::vector<double> ms;
  Err failed;
  for (int i = 0; i <= runs && !failed; ++i) {
    auto one = StartOnce(bin, home, plugins, outputs);
    if (!one.ok()) {
      failed = one.err();
    } else if (i > 0) {  // the first run creates the data home
      ms.push_back(*one);
    }
  }
  if (failed) {
    r.figure = "not run";
    r.result = failed.Text();
  } else {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    r.figure = Fixed(Median(ms), 1) + " ms median";
    r.result = std::to_string(runs) + " runs, " + Fixed(sorted.front(), 1) + "–" + Fixed(sorted.back(), 1) + " ms";
    r.pass = Median(ms) <= 100;
  }
  EmitRow(r, table);
  return 0;
}

}  // namespace
}  // namespace kavo::bench

int main(int argc, char** argv) { return kavo::bench::Main(argc, argv); }
