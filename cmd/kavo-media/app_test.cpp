// Runs the built program the way a user does: flags, configuration errors,
// first start in a fresh data home, and shutdown on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kavo-media/app.h"
#include "cmd/kavo-media/serving.h"
#include "core/base/sync.h"
#include "core/base/text.h"
#include "core/facade/httpapi/server.h"
#include "core/platform/fs.h"
#include "core/platform/socket.h"

// POSIX leaves this declaration to the program; the Program class below walks it to build the
// child's environment.
extern char** environ;

namespace kavo::cmd {
namespace {

TEST(DisplayAddr, Table) {
  // The wildcard hosts and an empty host become the loopback address, while "[::1]" loses its
  // brackets in the split and gets them back in the join. "nonsense" has no colon to split at, so
  // it comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0:8600", "127.0.0.1:8600"}, {"[::]:8600", "127.0.0.1:8600"}, {":8600", "127.0.0.1:8600"},
      {"[::1]:80", "[::1]:80"},           {"127.0.0.1:0", "127.0.0.1:0"},  {"nonsense", "nonsense"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DisplayAddr(in), want) << in;
}

// Results printed on standard output reach a file or pipe (fully buffered
// there) although the process ends without running any destructor.
TEST(ExitProcess, FlushesStandardOutputAndError) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/kavo-exit-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string out = dir + "/out", err = dir + "/err";
  // EXPECT_EXIT runs the block in a child process, so redirecting the streams and ending the
  // process leave the test runner alone. Standard error is normally unbuffered; setvbuf makes it
  // fully buffered, so its text reaches the file only if ExitProcess flushes it.
  EXPECT_EXIT(
      {
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::abort();
        if (std::freopen(err.c_str(), "w", stderr) == nullptr) std::abort();
        std::setvbuf(stderr, nullptr, _IOFBF, 4096);
        std::cout << "{\"ok\":true}\n";
        std::printf("no line end");
        std::fputs("warning text", stderr);
        ExitProcess(7);
      },
      ::testing::ExitedWithCode(7), "");
  // std::cout is synchronised with stdio by default, which keeps the two writes in the order they
  // were made.
  EXPECT_EQ(ReadFile(out).value_or("<missing>"), "{\"ok\":true}\nno line end");
  EXPECT_EQ(ReadFile(err).value_or("<missing>"), "warning text");
  // An Err converts to true when it holds an error, so EXPECT_FALSE here means that the removal
  // succeeded.
  EXPECT_FALSE(RemoveAll(dir));
}

// A service whose plugin login ignores cancellation until released, and
// which records its close.
class HeldService : public contract::Service {
 public:
  // `entered` and `closed` report to the test that a call has begun; `release` goes the other way
  // and lets Login return.
  Signal entered, release, closed;
  Err Login(const Context&, const std::string&) override {
    // Fired before blocking, so the test can start the shutdown knowing that a request is really
    // held.
    entered.Fire();
    release.Wait();
    return Err();
  }
  Err Close(const Context&) override {
    closed.Fire();
    return Err();
  }
  Err Cancel(const std::string&) override { return Err(); }
  contract::CapabilityList Capabilities() override { return nullptr; }
  Result<contract::Proposal> Install(const Context&, const std::string&) override { return Unused(); }
  contract::JobOutcome Invoke(const Context&, const std::string&, const Json&, contract::ProgressSink) override {
    return Unused();
  }
  Result<contract::Job> Job(const std::string&) override { return Unused(); }
  std::vector<contract::PluginInfo> Plugins() override { return {}; }
  std::vector<contract::PromptInfo> Prompts() override { return {}; }
  Result<contract::Proposal> Proposal(const std::string&) override { return Unused(); }
  Result<std::string> ReadBundleFile(const std::string&, const std::string&) override { return Unused(); }
  Err Remove(const Context&, const std::string&, bool) override { return Unused(); }
  Err RestartPlugin(const Context&, const std::string&) override { return Unused(); }
  Err SetEnabled(const Context&, const std::string&, bool) override { return Unused(); }
  std::vector<contract::SkillInfo> Skills() override { return {}; }
  Result<contract::Job> Submit(const std::string&, const Json&) override { return Unused(); }
  Result<contract::Subscription> Subscribe(const std::string&) override { return Unused(); }
  std::vector<contract::Tile> Tiles() override { return {}; }

 private:
  // One Err serves every method the test does not exercise, because it converts to each of their
  // Result types.
  static Err Unused() { return Err::New("not used here"); }
};

// Sends one request on a fresh connection; returns what came back before
// the server closed it.
std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  std::string got;
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would kill
  // the whole test program. A failed connect or a short send skips the reading and gives an empty
  // string.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // The loop ends on 0 (closed by the server) and on -1 (for example a reset) alike, and keeps
    // what arrived before.
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// A request held in a call that ignores its cancelled context must neither
// keep the process from ending nor hold back the close of the job service.
TEST(ShutDown, AbandonsAHeldRequestThenClosesTheService) {
  using namespace std::chrono_literals;
  // Used twice: as the server's token and in the client's X-Kavo-Token header. The two must match
  // for the request to get as far as Login.
  const std::string token(64, 'a');
  auto svc = std::make_shared<HeldService>();
  // Port 0 lets the system pick a free one; the client reads it from listener->port.
  auto listener = platform::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.err().Text();
  httpapi::Options o;
  o.Service = svc.get();
  o.Token = token;
  auto server = httpapi::Server::New(o);
  ASSERT_TRUE(server.ok());
  auto serving = std::make_unique<Serving>(std::move(server).value(), svc, listener->fd, Logger());
  // Ownership moves into ShutDown below. This plain pointer is what lets the test delete the
  // object at the end, when ShutDown reports false.
  Serving* const abandoned = serving.get();

  std::string answer;
  // Exchange blocks until the server closes the connection, so it needs a thread of its own.
  std::thread client([&] {
    answer = Exchange(listener->port, "POST /api/plugins/p/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kavo-Token: " +
                                          token + "\r\nContent-Length: 0\r\n\r\n");
  });
  // Without this wait the shutdown could begin before the request is inside Login, and nothing
  // would be held.
  ASSERT_TRUE(svc->entered.WaitFor(30s));

  // Carries the result out of the stopper thread and can be waited for with a time limit, which a
  // plain join cannot.
  OneShot<bool> ended;
  std::thread stopper([&] {
    // The stop times are tiny next to the 30 s waits below, so a wait that runs out points to a
    // real hang and not to slow stopping.
    ended.Set(ShutDown(std::move(serving), *svc, Logger(), StopTimes{100ms, 100ms}, 5s));
  });
  // `release` has not been fired yet, so Login is still blocked while both of these waits succeed.
  // That is the proof that neither step depends on it.
  EXPECT_TRUE(svc->closed.WaitFor(30s)) << "the service close waited for the held request";
  EXPECT_TRUE(ended.Ready().WaitFor(30s)) << "the shutdown waited for the held request";
  client.join();  // its connection was closed under it
  // The server sent no bytes at all, not even an error status, before the connection went away.
  EXPECT_EQ(answer, "");

  // Login may return only now, after the checks that needed it blocked.
  svc->release.Fire();
  stopper.join();
  // Get gives an optional, so the comparison also fails if no result was ever set.
  EXPECT_EQ(ended.Get(), std::optional<bool>(false));
  if (ended.Get() == std::optional<bool>(false)) delete abandoned;  // the process would have exited instead
}

// A running kavo-media with its standard error captured in a file.
class Program {
 public:
  // argv and envp hold pointers into the strings of `full` and `envs`. Each vector is therefore
  // complete before its pointers are taken, and both live until posix_spawn has returned.
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& err_file) {
    std::vector<std::string> full{KAVO_MEDIA_BIN};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      // KAVO_ variables of the developer's own shell are dropped, so that they cannot change a
      // result; a test passes the ones it wants in `env`.
      if (!HasPrefix(s, "KAVO_")) envs.push_back(s);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // O_TRUNC empties the file at each start, so a later run on the same path does not show the
    // text of an earlier one.
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Reading /dev/null gives end of input at once, which is what lets the MCP mode finish on its
    // own in a test.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // Reaps the child, so it is called once per Program. Death by a signal is reported as 128 plus
  // the signal number: an unhandled SIGTERM (15) gives 143, which no test can mistake for an
  // expected 0, 1 or 2.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Good for sending signals until Wait has reaped the child.
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Gives each test its own temporary folder, which holds the data home, the outputs and the
// captured standard error. Tests therefore neither see each other's files nor touch the user's
// real data.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavo-app-XXXXXX";
    dir_ = mkdtemp(tmpl);
    err_ = dir_ + "/stderr";
  }
  void TearDown() override { RemoveAll(dir_).IgnoreError(); }

  // Runs to completion; returns the exit code and fills `err`.
  int RunToEnd(const std::vector<std::string>& args, const std::vector<std::string>& env, std::string* err) {
    Program p(args, env, err_);
    // The file is read only after the child has ended, so the text is complete.
    int code = p.Wait();
    *err = ReadFile(err_).value_or("");
    return code;
  }
  // The order matters: SecondCoreOnTheSameAddressStopsAtThePort replaces element 0, the data home.
  // The home folder itself is not created here, so tests can check whether the program creates it.
  std::vector<std::string> HomeEnv() const {
    return {"KAVO_MEDIA_HOME=" + dir_ + "/home", "KAVO_MEDIA_OUTPUTS=" + dir_ + "/out", "HOME=" + dir_};
  }
  std::string dir_, err_;
};

TEST_F(AppTest, HelpAndBadFlags) {
  std::string err;
  EXPECT_EQ(RunToEnd({"-h"}, HomeEnv(), &err), 0);
  // The usage lists flags in name order, and "addr" sorts before "allowed-hosts", so it is the
  // first entry.
  EXPECT_TRUE(HasPrefix(err, "Usage of kavo-media:\n  -addr string\n")) << err;
  EXPECT_NE(err.find("-no-browser\n    \tkhông tự mở trình duyệt\n"), std::string::npos) << err;
  // The message shows one dash although two were typed, because the parser strips the dashes
  // before it looks up the name.
  EXPECT_EQ(RunToEnd({"--nope"}, HomeEnv(), &err), 2);
  EXPECT_TRUE(HasPrefix(err, "flag provided but not defined: -nope\nUsage of kavo-media:")) << err;
  EXPECT_FALSE(PathExists(dir_ + "/home"));  // nothing created on a flag error
}

TEST_F(AppTest, ConfigurationErrorsExitOneBeforeCreatingAnything) {
  ASSERT_FALSE(WriteFileAtomic(dir_ + "/home/settings.json", "{nope", 0644));
  std::string err;
  // The two argument lists take different paths: a leading dash goes to RunApp, a word stays in
  // Run. Each path loads the configuration itself and must report the error alike.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--no-browser"}, {"caps"}}) {
    EXPECT_EQ(RunToEnd(args, HomeEnv(), &err), 1);
    EXPECT_TRUE(HasPrefix(err, "Lỗi cấu hình: config: parse " + dir_ + "/home/settings.json: ")) << err;
  }
  // The test made the home folder itself by writing settings.json, so the token is the sign that
  // startup went too far.
  EXPECT_FALSE(PathExists(dir_ + "/home/local.token"));
  // With valid settings in place, the next failure can come only from the URL in the environment.
  ASSERT_FALSE(WriteFileAtomic(dir_ + "/home/settings.json", "{}", 0644));

  auto env = HomeEnv();
  env.push_back("KAVO_MEDIA_BRAIN_URL=http://example.com");
  EXPECT_EQ(RunToEnd({"--no-browser"}, env, &err), 1);
  EXPECT_EQ(err,
            "Lỗi cấu hình: config: Brain URL \"http://example.com\" must use https:// (http:// only for "
            "localhost)\n");
  EXPECT_FALSE(PathExists(dir_ + "/home/local.token"));
}

TEST_F(AppTest, FirstStartCreatesFoldersAndTokenThenStopsOnSigterm) {
  Program p({"--no-browser", "--addr", "127.0.0.1:0"}, HomeEnv(), err_);
  const std::string token = dir_ + "/home/local.token";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The token is written after the data folders and before the port is opened. Its appearance
  // shows that the folders exist, but not yet that the program is serving.
  while (!PathExists(token) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(PathExists(token));
  // Give the program a moment to reach its wait, then interrupt it twice:
  // the second interrupt must not kill it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(p.Pid(), SIGTERM);
  kill(p.Pid(), SIGINT);
  // Exit code 0 shows that the signals led to an orderly shutdown; a process killed by SIGTERM
  // would give 143 here.
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(ReadFile(err_).value_or("").find("Đang tắt Kavo Media Core…\n"), std::string::npos);

  struct stat st;
  for (const char* d : {"home", "home/plugins", "home/plugins-data", "home/logs", "home/skills", "home/brain-cache"}) {
    ASSERT_EQ(stat((dir_ + "/" + d).c_str(), &st), 0) << d;
    // The mask removes the file type bits and leaves the permissions: the owner alone may enter
    // the folders or, below, read the token.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  ASSERT_EQ(stat(token.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string t = *ReadFile(token);
  // 64 hexadecimal digits, that is 32 bytes.
  EXPECT_EQ(t.size(), 64u);
  EXPECT_TRUE(HexDecode(t).has_value());
}

// Waits until the program's standard error holds `needle`.
bool WaitForText(const std::string& file, const std::string& needle, std::string* text) {
  // On a timeout the result is false and `text` keeps what was read last, so the caller can print
  // it in its failure message.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    *text = ReadFile(file).value_or("");
    if (text->find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(AppTest, SecondCoreOnTheSameAddressStopsAtThePort) {
  Program first({"--no-browser", "--addr", "127.0.0.1:0"}, HomeEnv(), err_);
  std::string text;
  ASSERT_TRUE(WaitForText(err_, "Kavo Media Core đang chạy: http://127.0.0.1:", &text)) << text;
  const std::string prefix = "Kavo Media Core đang chạy: http://";
  size_t at = text.find(prefix) + prefix.size();
  const std::string addr = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(addr, "127.0.0.1:0");  // the port the system chose is shown

  std::string err;
  auto env = HomeEnv();
  // A separate data home leaves the address as the thing the two cores compete for.
  env[0] = "KAVO_MEDIA_HOME=" + dir_ + "/home2";
  // A separate file too, since starting the second program on err_ would truncate the first one's
  // output.
  const std::string err2 = dir_ + "/stderr2";
  Program second({"--no-browser", "--addr", addr}, env, err2);
  EXPECT_EQ(second.Wait(), 1);
  err = ReadFile(err2).value_or("");
  EXPECT_TRUE(HasPrefix(err, "Không mở được cổng " + addr + " — có thể Kavo Media Core đang chạy")) << err;
  EXPECT_NE(err.find(").\nDùng --addr 127.0.0.1:<cổng khác> để chạy ở cổng khác.\n"), std::string::npos) << err;

  // The first core must have survived the second one's attempt and still stop in order.
  kill(first.Pid(), SIGINT);
  EXPECT_EQ(first.Wait(), 0);
}

TEST_F(AppTest, McpModeEndsQuietlyWhenItsInputIsClosed) {
  std::string err;
  // Standard input is /dev/null, so the server meets end of input at once, which RunMCP counts as
  // an ordinary end.
  EXPECT_EQ(RunToEnd({"mcp", "extra"}, HomeEnv(), &err), 0);  // further words are ignored
  EXPECT_EQ(err, "");
}

TEST_F(AppTest, ModeWordsBeforeTheirModesExist) {
  std::string err;
  // Run tests for an empty first word before it looks for a dash, so "" passes on to the command
  // line, which answers 2.
  EXPECT_EQ(RunToEnd({""}, HomeEnv(), &err), 2);  // an empty word is a command, not server mode
}

}  // namespace
}  // namespace kavo::cmd
