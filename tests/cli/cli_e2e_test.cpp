// The command line run as a user runs it: the real program as a child
// process with the test plugins, against a running core (remote) and with
// no core (the service built in the command's own process).
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/base/mutex.h"
#include "core/base/text.h"
#include "core/platform/fs.h"
#include "core/platform/process.h"
#include "testdata/plugins/test_plugins.h"
#include "tests/harness/harness.h"

namespace kavo::e2e {
namespace {

using namespace std::chrono_literals;

struct CliResult {
  int code = -1;
  std::string out;
  std::string err;
};

enum class Mode { kRemote, kLocal };

const char* ModeName(Mode m) { return m == Mode::kRemote ? "remote" : "local"; }

// One plugins folder served two ways: by a running core (its own data
// home) and by the command line's in-process service (another data home,
// no token file, so no core is ever asked).
class CliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("kavo-cli");
    const std::string root = dir_->Path();
    plugins_ = JoinPath(root, "plugins");
    ASSERT_FALSE(InstallEchoPlugin(plugins_, {"kavo-echo", "echo"}));
    ASSERT_FALSE(CopyTree(testplugins::kBinBenchDir, JoinPath(plugins_, "bin-bench")));
    ASSERT_FALSE(CopyTree(testplugins::kBinLoginDir, JoinPath(plugins_, "bin-login")));
    CoreOptions o;
    o.bin = CoreBinary();
    o.home = JoinPath(root, "remote-home");
    o.outputs = JoinPath(root, "remote-outputs");
    o.plugins = plugins_;
    auto core = CoreProcess::Start(o);
    ASSERT_TRUE(core.ok()) << core.err().Text();
    core_ = std::move(core).value().release();
  }

  static void TearDownTestSuite() {
    delete core_;
    core_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Root() { return dir_->Path(); }

  static std::vector<std::string> EnvFor(Mode mode) {
    if (mode == Mode::kRemote) {
      return {"KAVO_MEDIA_HOME=" + JoinPath(Root(), "remote-home"),
              "KAVO_MEDIA_OUTPUTS=" + JoinPath(Root(), "remote-outputs"),
              "KAVO_MEDIA_ADDR=" + core_->HostPort()};
    }
    return {"KAVO_MEDIA_HOME=" + JoinPath(Root(), "local-home"),
            "KAVO_MEDIA_OUTPUTS=" + JoinPath(Root(), "local-outputs"), "KAVO_MEDIA_PLUGINS_DIR=" + plugins_,
            "KAVO_MEDIA_ADDR=127.0.0.1:1"};
  }

  // Runs the program to its end. `interrupt_on` (when set) sends SIGINT
  // once standard error shows that text.
  static CliResult Cli(Mode mode, const std::vector<std::string>& args, const std::string& input = "",
                       const std::string& interrupt_on = "", std::vector<std::string> extra_env = {}) {
    platform::SpawnOptions so;
    so.path = CoreBinary();
    so.args = args;
    for (const auto& e : platform::Environ()) {
      if (!HasPrefix(e, "KAVO_")) so.env.push_back(e);
    }
    for (const auto& e : EnvFor(mode)) so.env.push_back(e);
    for (const auto& e : extra_env) so.env.push_back(e);
    auto child = platform::Spawn(so);
    CliResult r;
    if (!child.ok()) {
      ADD_FAILURE() << child.err().Text();
      return r;
    }
    auto& c = **child;
    Mutex mu;
    std::string err_text;
    Signal interrupt_seen;
    std::thread out_reader([&] {
      char buf[8192];
      while (auto n = c.stdout_r.Read(buf, sizeof buf)) {
        if (!n.ok() || *n == 0) break;
        r.out.append(buf, *n);
      }
    });
    std::thread err_reader([&] {
      char buf[8192];
      while (auto n = c.stderr_r.Read(buf, sizeof buf)) {
        if (!n.ok() || *n == 0) break;
        MutexLock l(&mu);
        err_text.append(buf, *n);
        if (!interrupt_on.empty() && err_text.find(interrupt_on) != std::string::npos) interrupt_seen.Fire();
      }
    });
    if (!input.empty()) (void)c.stdin_w.WriteAll(input.data(), input.size());
    c.stdin_w.Close();
    if (!interrupt_on.empty()) {
      EXPECT_TRUE(interrupt_seen.WaitFor(60s)) << "never printed " << interrupt_on;
      ::kill(c.Pid(), SIGINT);
    }
    platform::ExitStatus st = c.WaitExit();
    out_reader.join();
    err_reader.join();
    r.code = st.exited ? st.code : 128 + st.signal;
    r.err = err_text;
    return r;
  }

  static TempDir* dir_;
  static std::string plugins_;
  static CoreProcess* core_;
};

TempDir* CliTest::dir_ = nullptr;
std::string CliTest::plugins_;
CoreProcess* CliTest::core_ = nullptr;

// The job id is the only part of a result object that differs by mode.
std::string WithoutJobId(std::string text) {
  auto at = text.find("\"job_");
  while (at != std::string::npos) {
    text.replace(at + 1, 30, "job_ID");
    at = text.find("\"job_", at + 1);
  }
  return text;
}

TEST_F(CliTest, SameOutputInBothModes) {
  const std::vector<std::vector<std::string>> commands = {
      {"caps"}, {"caps", "--json"}, {"help"}, {"run", "echo.image", "--help"}, {"version"},
  };
  for (const auto& args : commands) {
    CliResult remote = Cli(Mode::kRemote, args);
    CliResult local = Cli(Mode::kLocal, args);
    EXPECT_EQ(remote.code, 0) << args[0] << remote.err;
    EXPECT_EQ(local.code, 0) << args[0] << local.err;
    EXPECT_EQ(remote.out, local.out) << Join(args, " ");
    EXPECT_EQ(local.err, "") << Join(args, " ");
  }
  CliResult caps = Cli(Mode::kLocal, {"caps"});
  EXPECT_TRUE(HasPrefix(caps.out, "ID              PLUGIN     TYPE   STATE        CLI                       TITLE\n"))
      << caps.out;
  EXPECT_NE(caps.out.find("\necho.image      kavo-echo  image  ready        echo echo-image           echo image\n"),
            std::string::npos)
      << caps.out;

  // A capability that answers at once: the same result object.
  CliResult remote = Cli(Mode::kRemote, {"run", "bench.noop"});
  CliResult local = Cli(Mode::kLocal, {"run", "bench.noop"});
  ASSERT_EQ(remote.code, 0) << remote.err;
  ASSERT_EQ(local.code, 0) << local.err;
  EXPECT_EQ(WithoutJobId(remote.out), WithoutJobId(local.out));
  EXPECT_EQ(WithoutJobId(remote.out), "{\"files\":[],\"jobId\":\"job_ID\",\"meta\":{}}\n");
}

TEST_F(CliTest, RunPrintsProgressOnStderrAndPureJSONOnStdout) {
  for (Mode mode : {Mode::kRemote, Mode::kLocal}) {
    // The input from standard input; the shortcut names the plugin without
    // its "kavo-" prefix.
    CliResult r = Cli(mode, {"echo", "echo-image", "--json-input", "-", "--size", "medium"},
                      R"({"prompt":"một con mèo","count":2,"size":"large","behave":{"stepMs":150}})");
    ASSERT_EQ(r.code, 0) << ModeName(mode) << r.err;
    auto result = ParseJson(r.out);
    ASSERT_TRUE(result.ok()) << r.out;
    ASSERT_EQ((*result)["files"].size(), 2u);
    EXPECT_EQ((*result)["meta"]["prompt"], "một con mèo");
    EXPECT_EQ((*result)["prompt"], "một con mèo");  // meta members at the top level too
    EXPECT_EQ((*result)["meta"]["input"]["size"], "medium");  // the flag won over the file
    // Steps 150 ms apart: the last ones arrive after the stream opened.
    EXPECT_NE(r.err.find("[encode 90%] "), std::string::npos) << r.err;

    CliResult quiet = Cli(mode, {"run", "echo.voice", "xin", "chào", "--quiet"});
    ASSERT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ((*ParseJson(quiet.out))["meta"]["prompt"], "xin chào");
  }
}

TEST_F(CliTest, OutCopiesResultFiles) {
  for (Mode mode : {Mode::kRemote, Mode::kLocal}) {
    const std::string dest = JoinPath(Root(), std::string("copies-") + ModeName(mode) + "/a/b");
    CliResult r = Cli(mode, {"run", "echo.image", "cây", "--count", "2", "--out", dest, "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err;
    Json result = *ParseJson(r.out);
    std::vector<std::string> want;
    for (const auto& f : result["files"]) {
      std::string path = f["path"].get<std::string>();
      EXPECT_EQ(DirName(path), dest);
      EXPECT_TRUE(PathExists(path)) << path;
      want.push_back(BaseName(path));
    }
    EXPECT_EQ(want, (std::vector<std::string>{"image-1.png", "image-2.png"}));
    EXPECT_EQ(ListTree(dest), want);  // no ".part" file left

    // A folder that cannot be made: the message, exit 1, nothing written.
    const std::string blocker = JoinPath(Root(), std::string("blocker-") + ModeName(mode));
    ASSERT_FALSE(WriteFileAtomic(blocker, "x", 0644));
    CliResult bad = Cli(mode, {"run", "echo.image", "cây", "--out", JoinPath(blocker, "sub"), "--quiet"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_TRUE(HasPrefix(bad.err, "Lỗi: không sao chép được file sang " + JoinPath(blocker, "sub") + ": ")) << bad.err;
    EXPECT_EQ(bad.out, "");
  }
}

TEST_F(CliTest, ExitCodesFromRealSituations) {
  struct Case {
    Mode mode;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;  // expected in standard error
  };
  const std::string refuse = R"({"prompt":"x","behave":{"mode":"fail","code":-32003,"userMessage":"Hết quota"}})";
  const std::vector<Case> cases = {
      {Mode::kLocal, {"version"}, "", 0, ""},
      {Mode::kRemote, {"plugins", "add", "https://example.com/x.zip"}, "", 1, "Cài từ URL chưa hỗ trợ"},
      {Mode::kRemote, {"plugins", "remove", "no-such-plugin"}, "", 1, "Lỗi: "},
      {Mode::kRemote, {"serve"}, "", 2, "Lệnh không hợp lệ: serve\n\nKavo Media Studio — dòng lệnh"},
      {Mode::kLocal, {"run", "no.such"}, "", 2, "Không tìm thấy capability \"no.such\". Xem danh sách: kavo-media caps"},
      {Mode::kRemote, {"run", "echo.image", "x", "--count", "many"}, "", 2,
       "Lỗi: --count phải là số nguyên, nhận \"many\""},
      {Mode::kRemote, {"run", "echo.image", "--count", "9"}, "", 2, "  - count: "},  // schema fields from the core
      {Mode::kLocal, {"run", "echo.image", "--json-input", "/nonexistent.json"}, "", 2,
       "Lỗi: không đọc được file --json-input /nonexistent.json: "},
      {Mode::kRemote, {"run", "binlogin.image", "x"}, "", 3, "Cần đăng nhập. Chạy: kavo-media login bin-login"},
      {Mode::kLocal, {"run", "binlogin.image", "x"}, "", 3, "Cần đăng nhập. Chạy: kavo-media login bin-login"},
      {Mode::kRemote, {"run", "echo.image", "--json-input", "-", "--quiet"}, refuse, 4, "Lỗi: Hết quota\n"},
      {Mode::kLocal, {"run", "echo.image", "--json-input", "-", "--quiet"}, refuse, 4, "Lỗi: Hết quota\n"},
  };
  for (const auto& c : cases) {
    CliResult r = Cli(c.mode, c.args, c.input);
    EXPECT_EQ(r.code, c.code) << ModeName(c.mode) << " " << Join(c.args, " ") << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << Join(c.args, " ") << "\n" << r.err;
  }

  // A disabled plugin: 5, with the hint; enabled again: 0.
  for (Mode mode : {Mode::kRemote, Mode::kLocal}) {
    CliResult off = Cli(mode, {"plugins", "disable", "bin-bench"});
    ASSERT_EQ(off.code, 0) << off.err;
    EXPECT_EQ(off.out, "Đã tắt plugin bin-bench\n");
    CliResult r = Cli(mode, {"run", "bench.noop"});
    EXPECT_EQ(r.code, 5) << ModeName(mode) << r.err;
    EXPECT_NE(r.err.find("Kiểm tra plugin: kavo-media plugins list  ·  kavo-media doctor\n"), std::string::npos) << r.err;
    CliResult on = Cli(mode, {"plugins", "enable", "bin-bench"});
    EXPECT_EQ(on.out, "Đã bật plugin bin-bench\n");
    EXPECT_EQ(Cli(mode, {"run", "bench.noop"}).code, 0);
  }
}

// A token file that the running core does not accept: the command says so
// and fails, rather than quietly building a second service of its own.
TEST_F(CliTest, ACoreRefusingTheTokenIsReported) {
  const std::string home = JoinPath(Root(), "stale-home");
  ASSERT_FALSE(MkdirAll(home, 0700));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(home, "local.token"), "not-the-core-token\n", 0600));
  CliResult r = Cli(Mode::kRemote, {"caps"}, "", "", {"KAVO_MEDIA_HOME=" + home, "KAVO_MEDIA_PLUGINS_DIR=" + plugins_});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Thiếu hoặc sai token cục bộ"), std::string::npos) << r.err;
}

TEST_F(CliTest, InterruptCancelsTheJob) {
  // Many progress steps: a line shows up even when the command's stream
  // opens after the first ones went by. The interrupt waits for a line of
  // the plugin's own ("[prepare 0%] Đang chuẩn bị", ...), not the queued
  // state a stream opens with, so the plugin is at work when it comes.
  const std::string slow = R"({"prompt":"x","behave":{"steps":400,"stepMs":250}})";
  const std::string working = "%] Đang ";
  CliResult r = Cli(Mode::kRemote, {"run", "echo.image", "--json-input", "-"}, slow, working);
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_NE(r.err.find("Đã huỷ.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // The core cancelled the job: the plugin received "cancel" for it and
  // the job is recorded as cancelled.
  const std::string home = JoinPath(Root(), "remote-home");
  std::string job;
  for (const auto& ev : ReadJournal(home, "kavo-echo")) {
    if (ev.method == "generate") job = ev.jobId;
  }
  ASSERT_FALSE(job.empty());
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& ev : ReadJournal(home, "kavo-echo")) {
          if (ev.method == "cancel" && ev.jobId == job) return true;
        }
        return false;
      },
      20s));
  auto api = core_->NewApi();
  auto final = WaitTerminal(*api, job, 20s);
  ASSERT_TRUE(final.ok()) << final.err().Text();
  EXPECT_EQ((*final)["status"], "cancelled");

  // In-process: the same answer, and the service's plugin is gone with it.
  CliResult local = Cli(Mode::kLocal, {"run", "echo.image", "--json-input", "-"}, slow, working);
  EXPECT_EQ(local.code, 130) << local.err;
  EXPECT_NE(local.err.find("Đã huỷ.\n"), std::string::npos) << local.err;
  std::vector<pid_t> started;
  for (const auto& ev : ReadJournal(JoinPath(Root(), "local-home"), "kavo-echo")) {
    if (ev.event == "start") started.push_back(ev.pid);
  }
  ASSERT_FALSE(started.empty());
  EXPECT_TRUE(WaitGone(started, 10s).empty());
}

// A package made by `zip`: a copy of the echo plugin under another id, with
// its checksums and, when given, a dependency.
std::string ZipPlugin(const std::string& root, const std::string& id, const std::string& prefix,
                      const std::string& dependency = "") {
  const std::string pkg = JoinPath(root, "pkg-" + id);
  const std::string src = JoinPath(pkg, id);
  EXPECT_FALSE(InstallEchoPlugin(pkg, {id, prefix}));
  if (!dependency.empty()) {
    Json m = *ParseJson(*ReadFile(JoinPath(src, "manifest.json")));
    m["dependencies"] = Json::array({Json{{"id", dependency}}});
    EXPECT_FALSE(WriteFileAtomic(JoinPath(src, "manifest.json"), Dump(m), 0644));
  }
  EXPECT_FALSE(RunProgram({"/bin/sh", "-c",
                           "cd '" + src + "' && sha256sum kavo-test-plugin manifest.json > CHECKSUMS.sha256 && "
                           "zip -q -r ../package.zip ."},
                          30s));
  return JoinPath(pkg, "package.zip");
}

TEST_F(CliTest, PluginCommandsWithAZipPackage) {
  const std::string zip = ZipPlugin(Root(), "kavo-extra", "extra");
  const std::string dependent_zip = ZipPlugin(Root(), "kavo-needs-extra", "needs", "kavo-extra");

  for (Mode mode : {Mode::kRemote, Mode::kLocal}) {
    CliResult add = Cli(mode, {"plugins", "add", zip});
    ASSERT_EQ(add.code, 0) << ModeName(mode) << add.err;
    EXPECT_TRUE(HasPrefix(add.out, "Đã cài plugin kavo-extra 1.0.0\nCapability:\n  - extra.image  extra image  [")) << add.out;

    CliResult list = Cli(mode, {"plugins", "list"});
    EXPECT_EQ(list.code, 0);
    EXPECT_TRUE(HasPrefix(list.out, "ID ")) << list.out;
    EXPECT_NE(list.out.find("kavo-extra"), std::string::npos) << list.out;
    CliResult json = Cli(mode, {"plugins", "list", "--json"});
    auto parsed = ParseJson(json.out);
    ASSERT_TRUE(parsed.ok() && parsed->is_array()) << json.out;

    EXPECT_EQ(Cli(mode, {"plugins", "disable", "kavo-extra"}).out, "Đã tắt plugin kavo-extra\n");
    EXPECT_EQ(Cli(mode, {"plugins", "enable", "kavo-extra"}).out, "Đã bật plugin kavo-extra\n");
    EXPECT_EQ(Cli(mode, {"plugins", "restart", "kavo-extra"}).code, 0);

    // A plugin that depends on it holds it in place.
    ASSERT_EQ(Cli(mode, {"plugins", "install", dependent_zip}).code, 0);
    CliResult busy = Cli(mode, {"plugins", "rm", "kavo-extra"});
    EXPECT_EQ(busy.code, 1) << busy.out;
    EXPECT_NE(busy.err.find("đang được dùng bởi: kavo-needs-extra"), std::string::npos) << busy.err;
    EXPECT_EQ(Cli(mode, {"plugins", "remove", "kavo-needs-extra"}).code, 0);
    CliResult gone = Cli(mode, {"plugins", "remove", "kavo-extra"});
    EXPECT_EQ(gone.code, 0) << gone.err;
    EXPECT_EQ(gone.out, "Đã gỡ plugin kavo-extra\n");
  }
}

TEST_F(CliTest, DoctorReportsAMissingRuntime) {
  // A PATH holding only a stand-in python3: no node.
  const std::string bin = JoinPath(Root(), "fake-bin");
  ASSERT_FALSE(MkdirAll(bin, 0755));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(bin, "python3"), "#!/bin/sh\necho 'Python 3.11.2'\n", 0755));
  CliResult r = Cli(Mode::kLocal, {"doctor"}, "", "", {"PATH=" + bin});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(HasPrefix(r.out, "KIỂM TRA ")) << r.out;
  EXPECT_NE(r.out.find("THIẾU"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("không tìm thấy node trong PATH (cần Node.js ≥ 20)"), std::string::npos);
  EXPECT_NE(r.out.find("Python 3.11.2 (" + JoinPath(bin, "python3") + ")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("KHÔNG CHẠY"), std::string::npos);

  ASSERT_FALSE(WriteFileAtomic(JoinPath(bin, "node"), "#!/bin/sh\necho v20.11.0\n", 0755));
  CliResult ok = Cli(Mode::kRemote, {"doctor"}, "", "", {"PATH=" + bin});
  EXPECT_EQ(ok.code, 0) << ok.out;
  EXPECT_NE(ok.out.find("ĐANG CHẠY"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("(phiên bản 1.2.0, pid " + std::to_string(core_->Pid()) + ")"), std::string::npos) << ok.out;
}

}  // namespace
}  // namespace kavo::e2e
