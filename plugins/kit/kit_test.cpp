// Drives the kit's example plugin over its pipes, the way the core does:
// describe, generate with progress and a real output file, hostile words
// reaching a program as data, cancel that kills the running program and
// leaves no ".part" file, oversized lines, unknown methods and shutdown.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/base/sync.h"
#include "core/platform/process.h"
#include "core/platform/tempdir.h"

namespace {

using kavo::Json;
using Clock = std::chrono::steady_clock;

// The example plugin as a child process, its output read line by line.
class PluginUnderTest {
 public:
  // Starts the plugin and a thread that cuts its output into lines for the queue. The PATH passed
  // on lets the plugin look up the programs that Note runs, printf and sleep.
  explicit PluginUnderTest(const std::string& data_dir) : lines_(4096) {
    kavo::platform::SpawnOptions opts;
    opts.path = KIT_EXAMPLE;
    opts.env = {"PATH=" + kavo::platform::GetEnv("PATH"), "KAVO_DATA_DIR=" + data_dir};
    auto child = kavo::platform::Spawn(opts);
    EXPECT_TRUE(child.ok());
    child_ = std::move(*child);
    // A read can end in the middle of a message, so bytes after the last line feed wait in
    // pending. If one read brings {"a": and the next brings 1}, a line feed and {"b", the queue
    // gets {"a":1} and {"b" stays behind.
    reader_ = std::thread([this] {
      std::string pending;
      char buf[65536];
      for (;;) {
        auto n = child_->stdout_r.Read(buf, sizeof(buf));
        // An error and the end of output both stop the thread, and a tail without a line feed is
        // not queued.
        if (!n.ok() || *n == 0) break;
        pending.append(buf, *n);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          (void)lines_.TryPush(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
      }
      // Lets a waiting WaitMessage return before its deadline once the plugin's output has ended.
      lines_.Close();
    });
  }
  // The kill comes first because it ends the plugin's output, which releases the reader from its
  // read; join would otherwise wait for as long as the plugin lives. The join must happen before
  // the members go, since the thread uses child_ and lines_.
  ~PluginUnderTest() {
    child_->KillGroup();
    child_->stdin_w.Close();
    reader_.join();
  }

  pid_t Pid() const { return child_->Pid(); }

  // The result of WriteAll converts to true on failure. ASSERT_FALSE returns only from this
  // helper, so the calling test goes on after recording the failure.
  void SendRaw(const std::string& bytes) { ASSERT_FALSE(child_->stdin_w.WriteAll(bytes.data(), bytes.size())); }
  void Request(const std::string& id, const std::string& method, const Json& params) {
    SendRaw(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n");
  }
  void CloseInput() { child_->stdin_w.Close(); }

  // The next message that satisfies `match`; messages before it are kept in
  // Seen(). nullopt when the deadline passes or the output ends.
  std::optional<Json> WaitMessage(const std::function<bool(const Json&)>& match) {
    kavo::Signal never;
    // One deadline covers the whole call, so a steady stream of progress messages cannot extend
    // the wait past 20 seconds.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto line = lines_.PopUntil(deadline, never);
      if (!line) return std::nullopt;
      Json m = Json::parse(*line, nullptr, false);
      EXPECT_TRUE(m.is_object()) << "not a JSON line: " << *line;
      // Stored before matching, so Seen() also holds the matching message and those read by
      // earlier waits.
      seen_.push_back(m);
      if (match(m)) return m;
    }
  }
  // Progress notifications carry no id and compare as null, so they never match. Messages are
  // consumed as they are read: a reply passed over while waiting for another id remains only in
  // Seen().
  std::optional<Json> WaitResponse(const std::string& id) {
    return WaitMessage([&](const Json& m) { return m.value("id", Json()) == id; });
  }
  const std::vector<Json>& Seen() const { return seen_; }

  kavo::platform::ExitStatus WaitExit() { return child_->WaitExit(); }

 private:
  std::unique_ptr<kavo::platform::Child> child_;
  kavo::Queue<std::string> lines_;
  std::thread reader_;
  std::vector<Json> seen_;
};

// Pids of the running processes whose parent is `parent` and whose name is `name`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // Entries that are not processes, such as "self", give 0 from atoi and are skipped.
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    // A process may end between the listing and this open; its line is then empty, no parentheses
    // are found and it is skipped.
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name may itself contain spaces or parentheses, so it runs from the first "(" to the last
    // ")". For "42 (sleep) S 7", open is 3 and close is 9, which gives the five characters
    // "sleep"; the scan then reads state S and parent 7.
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    char state = 0;
    int ppid = 0;
    sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid);
    // A killed child stays listed as a zombie until its parent reaps it, so state Z does not count
    // as running. Between fork and exec a child still bears the plugin's name, so a match on
    // "sleep" means that exec has happened.
    if (comm == name && ppid == parent && state != 'Z') out.push_back(pid);
  }
  closedir(d);
  return out;
}

// Polls every 20 ms for up to 20 seconds. The last call after the loop catches a condition that
// became true during the final sleep.
bool WaitUntil(const std::function<bool()>& cond) {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Names come in directory order, unsorted. A folder that cannot be opened gives the same empty
// list as an empty one.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

// Jobs write to a subfolder of the temporary folder, so FilesIn(out_) does not pick up what the
// plugin may put in its data folder, which is the parent.
class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<kavo::platform::TempDir>("kit-test");
    ASSERT_FALSE(tmp_->Path().empty());
    out_ = tmp_->Path() + "/out";
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
  }
  // Builds the params that Job reads. Job does not look at "brain".
  Json Generate(const std::string& job, const Json& input) {
    return {{"jobId", job}, {"capability", "kitdemo.note"}, {"input", input}, {"brain", nullptr},
            {"outputDir", out_}, {"deadlineMs", 0}};
  }
  std::unique_ptr<kavo::platform::TempDir> tmp_;
  std::string out_;
};

TEST_F(KitTest, DescribeAnswersFromTheManifest) {
  PluginUnderTest p(tmp_->Path());
  p.Request("c-1", "describe", {{"core", {{"version", "1.2.0"}, {"protocol", "kavo-sidecar/1"}}}, {"dataDir", tmp_->Path()}});
  auto r = p.WaitResponse("c-1");
  ASSERT_TRUE(r);
  // The result is compared whole, so an additional key, such as the "reason" of a failed start
  // check, would fail the test too.
  EXPECT_EQ((*r)["result"], (Json{{"protocol", "kavo-sidecar/1"}, {"id", "kit-example"}, {"version", "0.1.0"},
                                  {"capabilities", {"kitdemo.note"}}, {"ready", true}}));
  p.Request("c-2", "health", Json::object());
  auto h = p.WaitResponse("c-2");
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)["result"]["status"], "ok");
}

TEST_F(KitTest, GenerateReportsProgressAndWritesTheFile) {
  PluginUnderTest p(tmp_->Path());
  // Words a shell or an option parser would act on reach the program as data.
  std::vector<std::string> hostile = {"$(touch /tmp/kit-pwned)", "-y", "100% \"quoted\" 'single'", "; rm -rf /"};
  p.Request("c-1", "generate", Generate("job_1", {{"text", "xin chào"}, {"lines", hostile}}));
  auto r = p.WaitResponse("c-1");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->contains("result")) << r->dump();
  std::vector<std::string> echoed;
  for (const Json& m : p.Seen()) {
    // Note reports the program's lines at 30 percent, its first step at 10 and the end at 100, so
    // this value picks out the echoed words.
    if (m.value("method", "") == "progress" && m["params"]["pct"] == 30) echoed.push_back(m["params"]["message"]);
  }
  // printf reuses its format for each further argument, so four words come back as four lines, and
  // they must arrive unchanged and in order.
  EXPECT_EQ(echoed, hostile);
  std::string path = (*r)["result"]["files"][0]["path"];
  EXPECT_EQ(path, out_ + "/note.txt");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "xin chào");
  EXPECT_EQ(FilesIn(out_), std::vector<std::string>{"note.txt"});  // no ".part" left

  // A second note in the same folder gets its own name.
  p.Request("c-2", "generate", Generate("job_2", {{"text", "hai"}}));
  auto r2 = p.WaitResponse("c-2");
  ASSERT_TRUE(r2 && r2->contains("result"));
  EXPECT_EQ((*r2)["result"]["files"][0]["path"], out_ + "/note-2.txt");
}

TEST_F(KitTest, CancelKillsTheProgramAndLeavesNoPartFile) {
  PluginUnderTest p(tmp_->Path());
  // The sleep far outlasts the 20-second waits, so the test can pass only if the cancel really
  // ends it.
  p.Request("c-1", "generate", Generate("job_1", {{"text", "x"}, {"sleepSec", 300}}));
  ASSERT_TRUE(WaitUntil([&] { return !ChildrenNamed(p.Pid(), "sleep").empty(); }));
  // The pids are taken while the programs run, because dead ones can no longer be found by name.
  std::vector<pid_t> sleepers = ChildrenNamed(p.Pid(), "sleep");

  p.Request("c-2", "health", Json::object());
  auto h = p.WaitResponse("c-2");
  ASSERT_TRUE(h);
  // This reply arrives while the job sleeps, which shows that requests are still read during a
  // generate.
  EXPECT_EQ((*h)["result"]["busy"], 1);

  p.Request("c-3", "cancel", {{"jobId", "job_1"}});
  auto c = p.WaitResponse("c-3");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["result"], (Json{{"ok", true}, {"found", true}}));
  auto r = p.WaitResponse("c-1");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"]["code"], -32001);
  EXPECT_EQ((*r)["error"]["data"]["userMessage"], "Đã huỷ");
  // Signal 0 delivers nothing and only tests whether the pid exists. A zombie still exists, so
  // this also requires the plugin to have reaped the program.
  for (pid_t s : sleepers) EXPECT_TRUE(WaitUntil([&] { return kill(s, 0) != 0; })) << "sleep " << s << " survived";
  // Note sleeps before it creates its output file, so a job cancelled at this point leaves the
  // folder empty.
  EXPECT_TRUE(FilesIn(out_).empty());

  p.Request("c-4", "cancel", {{"jobId", "job_unknown"}});
  auto u = p.WaitResponse("c-4");
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)["result"]["found"], false);
}

TEST_F(KitTest, RefusalsAndOversizedLines) {
  PluginUnderTest p(tmp_->Path());
  // A line over the 8 MiB limit is dropped whole; the next one is served.
  p.SendRaw(std::string(8 * 1024 * 1024 + 10, 'x') + "\n");
  struct Case {
    std::string method;
    Json params;
    int code;
  };
  // In order: a method nobody registered; a capability without a handler, refused before the
  // output folder is used; and a known capability whose empty output folder makes
  // OutputFile::Create fail.
  std::vector<Case> cases = {
      {"no.such", Json::object(), -32601},
      {"generate", {{"jobId", "j"}, {"capability", "other.cap"}, {"input", Json::object()}, {"outputDir", "/nowhere"}}, -32602},
      {"generate", {{"jobId", "j2"}, {"capability", "kitdemo.note"}, {"input", Json::object()}, {"outputDir", ""}}, -32099},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    std::string id = "c-" + std::to_string(i + 1);
    p.Request(id, cases[i].method, cases[i].params);
    auto r = p.WaitResponse(id);
    ASSERT_TRUE(r) << cases[i].method;
    EXPECT_EQ((*r)["error"]["code"], cases[i].code) << r->dump();
  }
  // Ordinary work must still be served after the refusals.
  p.Request("c-9", "kitdemo.echo", {{"a", "b"}});
  auto e = p.WaitResponse("c-9");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["result"], (Json{{"a", "b"}}));
}

TEST_F(KitTest, ShutdownEndsRunningWorkAndExits) {
  PluginUnderTest p(tmp_->Path());
  p.Request("c-1", "generate", Generate("job_1", {{"sleepSec", 300}}));
  ASSERT_TRUE(WaitUntil([&] { return !ChildrenNamed(p.Pid(), "sleep").empty(); }));
  std::vector<pid_t> sleepers = ChildrenNamed(p.Pid(), "sleep");
  // The plugin replies to shutdown before it cancels and joins its workers, so the test waits for
  // the reply first and for the exit second.
  p.Request("c-2", "shutdown", Json::object());
  auto r = p.WaitResponse("c-2");
  ASSERT_TRUE(r);
  auto st = p.WaitExit();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  for (pid_t s : sleepers) EXPECT_TRUE(WaitUntil([&] { return kill(s, 0) != 0; }));
  EXPECT_TRUE(FilesIn(out_).empty());
}

TEST_F(KitTest, EndOfInputEndsThePlugin) {
  PluginUnderTest p(tmp_->Path());
  // Without a shutdown request, the end of input alone must stop the loop. Exit code 0 also shows
  // that the manifest was found, as Run returns 1 without it.
  p.CloseInput();
  auto st = p.WaitExit();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
}

}  // namespace
