/*
 * Runs real shell children through Spawn and RunCaptured and checks what comes back over their
 * pipes, in exit statuses and in error texts; the later tests cover executable lookup, MIME types
 * and the browser opener. A child's pipes are used while it lives, and Release comes last because
 * it ends the use of its process group. Where a test needs the child to have reached some point,
 * it reads a line the script prints instead of guessing a delay.
 */
#include "core/platform/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/platform/platform.h"

namespace kavo::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

SpawnOptions Sh(const std::string& script) {
  SpawnOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", script};
  o.env = {"PATH=/usr/bin:/bin"};
  return o;
}

// End of file and a read error both end the loop and return what was gathered. A pipe reports its
// end only once every process holding the write side has closed it, so a lingering grandchild
// would keep this blocked.
std::string ReadAll(const Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = fd.Read(buf, sizeof buf);
    if (!n.ok() || n.value() == 0) return out;
    out.append(buf, n.value());
  }
}

// Signal 0 checks for existence without delivering anything. A process that has ended but is not
// yet reaped still counts as alive.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Polls because the pid is a grandchild, which this process cannot wait for. The check after the
// loop catches an exit during the last sleep.
bool WaitGone(pid_t pid, Duration limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return !Alive(pid);
}

TEST(SpawnTest, PipesEnvDirAndExitCode) {
  SpawnOptions o = Sh("read line; echo \"got $line $FOO $PWD\"; echo err >&2; exit 7");
  o.env = {"PATH=/usr/bin:/bin", "foo=lower", "FOO=first", "FOO=second"};
  o.dir = "/tmp";
  auto c = Spawn(o);
  ASSERT_TRUE(c.ok()) << c.err().Text();
  auto& child = *c.value();
  // The child still waits in its read for input, so its pid and group are sure to exist here.
  EXPECT_EQ(getpgid(child.Pid()), child.Pid()) << "child leads its own group";
  // A false result means success. The sixth byte is the newline that lets the script's read
  // finish.
  ASSERT_FALSE(child.stdin_w.WriteAll("hello\n", 6));
  child.stdin_w.Close();
  // Names compare without regard to case; the last one wins.
  EXPECT_EQ(ReadAll(child.stdout_r), "got hello second /tmp\n");
  // Draining standard output first works because the one line on standard error fits in its pipe
  // and cannot block the child.
  EXPECT_EQ(ReadAll(child.stderr_r), "err\n");
  ExitStatus st = child.WaitExit();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 7);
  EXPECT_EQ(st.Text(), "exit status 7");
  child.Release();
}

TEST(SpawnTest, StartFailuresAreErrors) {
  SpawnOptions o;
  o.path = "/nonexistent/prog";
  auto c = Spawn(o);
  ASSERT_FALSE(c.ok());
  // Only the prefix is compared; the system's own reason follows it.
  EXPECT_TRUE(HasPrefix(c.err().Text(), "fork/exec /nonexistent/prog: ")) << c.err().Text();

  SpawnOptions d = Sh("true");
  d.dir = "/nonexistent-dir";
  auto c2 = Spawn(d);
  ASSERT_FALSE(c2.ok());
  EXPECT_TRUE(HasPrefix(c2.err().Text(), "chdir /nonexistent-dir: ")) << c2.err().Text();
}

TEST(SpawnTest, GroupSignalsReachGrandchildren) {
  // The shell starts a grandchild in the same group and reports its pid.
  auto c = Spawn(Sh("sleep 60 & echo $!; wait"));
  ASSERT_TRUE(c.ok());
  auto& child = *c.value();
  char buf[64];
  // Blocks until the script prints the pid, so the grandchild has been started by then. atoi stops
  // at the newline.
  auto n = child.stdout_r.Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  pid_t grandchild = static_cast<pid_t>(std::atoi(std::string(buf, n.value()).c_str()));
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(Alive(grandchild));
  child.KillGroup();
  ExitStatus st = child.WaitExit();
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_EQ(st.Text(), "signal: killed");
  child.Release();
  EXPECT_TRUE(WaitGone(grandchild, seconds(5)));
  // After Release the group is never signalled again.
  child.KillGroup();
  child.TermGroup();
}

TEST(SpawnTest, TermGroupIsPolite) {
  // Waiting for "ready" guarantees that the trap is set before the signal arrives; without it the
  // default action could end the shell. The shell runs a trap only between commands, hence the
  // short sleeps.
  auto c = Spawn(Sh("trap 'echo bye; exit 0' TERM; echo ready; while :; do sleep 0.05; done"));
  ASSERT_TRUE(c.ok());
  auto& child = *c.value();
  char buf[64];
  ASSERT_TRUE(child.stdout_r.Read(buf, sizeof buf).ok());
  child.TermGroup();
  ExitStatus st = child.WaitExit();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  child.Release();
}

TEST(FdTest, InterruptWakesBlockedReadAndWrite) {
  auto c = Spawn(Sh("sleep 30"));
  ASSERT_TRUE(c.ok());
  auto& child = *c.value();
  Signal readDone, writeDone;
  std::thread r([&] {
    char buf[16];
    auto n = child.stdout_r.Read(buf, sizeof buf);
    EXPECT_FALSE(n.ok());
    readDone.Fire();
  });
  std::thread w([&] {
    // Nobody reads the child's standard input: the pipe fills and blocks.
    std::string big(1 << 20, 'x');
    // True means an error: the interrupted write must not pass for a complete one.
    EXPECT_TRUE(child.stdin_w.WriteAll(big.data(), big.size()));
    writeDone.Fire();
  });
  EXPECT_FALSE(readDone.WaitFor(milliseconds(100)));
  // Interrupts come before KillGroup, since a dying child would close its pipe ends and wake both
  // threads by itself.
  child.stdout_r.Interrupt();
  child.stdin_w.Interrupt();
  EXPECT_TRUE(readDone.WaitFor(seconds(5)));
  EXPECT_TRUE(writeDone.WaitFor(seconds(5)));
  r.join();
  w.join();
  child.KillGroup();
  child.Release();
}

TEST(RunCapturedTest, OutputExitAndTimeLimit) {
  RunResult res;
  EXPECT_FALSE(RunCaptured(Sh("echo out; echo err >&2"), seconds(5), &res));
  EXPECT_EQ(res.output, "out\nerr\n");

  // A non-zero exit is an error, yet the output is still delivered, and it replaces what the
  // previous run left in res.
  Err e = RunCaptured(Sh("echo partial; exit 3"), seconds(5), &res);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "exit status 3");
  EXPECT_EQ(res.output, "partial\n");

  // A program that never ends (and keeps its output open in a grandchild)
  // is killed at the limit.
  e = RunCaptured(Sh("sleep 30 & echo started; sleep 30"), milliseconds(200), &res);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(ErrKind::kDeadline)) << e.Text();
  EXPECT_EQ(res.output, "started\n");
}

TEST(LookPathTest, FindsExecutablesOnGivenPath) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/lookpathXXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string exe = dir + "/tool";
  std::string plain = dir + "/plain";
  std::ofstream(exe) << "#!/bin/sh\n";
  std::ofstream(plain) << "x";
  chmod(exe.c_str(), 0755);
  // The missing first directory makes the lookup carry on to the next entry.
  std::string path = "/nonexistent:" + dir;
  auto r = LookPath("tool", &path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), exe);
  EXPECT_FALSE(LookPath("plain", &path).ok()) << "not executable";
  EXPECT_FALSE(LookPath("missing", &path).ok());
  EXPECT_TRUE(LookPath(exe).ok()) << "a path with a slash is checked as it is";
  unlink(exe.c_str());
  unlink(plain.c_str());
  rmdir(dir.c_str());
}

TEST(DesktopTest, MimeTable) {
  struct {
    const char* ext;
    const char* mime;
  } cases[] = {
      {"png", "image/png"},   {".PNG", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"}, {"webp", "image/webp"},      {"gif", "image/gif"},
      {"mp4", "video/mp4"},   {"webm", "video/webm"},      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},        {"ogg", "audio/ogg"},
      {"m4a", "audio/mp4"},   {"flac", "audio/flac"},      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"}, {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
      {"svg", "image/svg+xml"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
      {"exe", ""},            {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeTypeByExtension(c.ext), c.mime) << c.ext;
}

TEST(DesktopTest, MissingBrowserOpenerIsAnOrdinaryError) {
  // With an opener installed, the call below would really launch a browser.
  if (LookPath("xdg-open").ok()) GTEST_SKIP() << "xdg-open installed";
  Err e = OpenBrowser("http://127.0.0.1:8600/");
  ASSERT_TRUE(e);
  EXPECT_TRUE(HasPrefix(e.Text(), "open browser: ")) << e.Text();
}

}  // namespace
}  // namespace kavo::platform
