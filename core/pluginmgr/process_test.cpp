// The channel to a plugin process, driven over plain pipes: the test plays
// the plugin.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/pluginmgr/linereader.h"
#include "core/pluginmgr/process.h"
#include "core/pluginmgr/testutil.h"

namespace kavo::pluginmgr {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The test plays the plugin: it reads what the core writes and writes what
// the plugin would say.
struct FakePlugin {
  std::shared_ptr<Process> proc;
  platform::Fd toCore;     // the plugin's standard output
  platform::Fd fromCore;   // the plugin's standard input
  platform::Fd errW;
  std::unique_ptr<LineReader> reader;
  // Shared with the logger: a cancel task may keep the process (and its
  // logger) a little longer than this fixture.
  struct LogStore {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<LogStore> store = std::make_shared<LogStore>();

  explicit FakePlugin(int maxGarbage = 20) {
    auto [inR, inW] = Pipe();
    auto [outR, outW] = Pipe();
    auto [errR, errWr] = Pipe();
    fromCore = std::move(inR);
    toCore = std::move(outW);
    errW = std::move(errWr);
    Logger log = Logger::ToSink(
        [store = store](std::string_view line) {
          std::lock_guard<std::mutex> l(store->mu);
          store->lines.emplace_back(line);
        },
        LogLevel::kDebug);
    proc = std::make_shared<Process>("fake-plugin", "fake", nullptr, log, maxGarbage,
                                     std::move(inW), std::move(outR), std::move(errR));
    proc->StartIO(nullptr);
    reader = std::make_unique<LineReader>(fromCore, 4096);
  }
  ~FakePlugin() {
    toCore.Close();
    errW.Close();
    proc->Exited().Fire();
    proc->FailPending();
    proc.reset();  // joins the tasks (unless a cancel task still holds it)
  }
  Json Next() {
    auto l = reader->ReadLine(1 << 20);
    auto j = ParseJson(TrimSpace(l.text));
    return j.ok() ? j.value() : Json();
  }
  void Say(const std::string& line) { ASSERT_FALSE(toCore.WriteAll(line.data(), line.size())); }
  bool Logged(const std::string& needle) {
    std::lock_guard<std::mutex> l(store->mu);
    for (const auto& s : store->lines) {
      if (s.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  bool WaitLogged(const std::string& needle) {
    for (int i = 0; i < 500; ++i) {
      if (Logged(needle)) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
};

TEST(ChannelTest, IdsCountPerProcessAndResponsesMatchExactly) {
  FakePlugin fp;
  auto ctx = Context::Background();
  Result<Json> r1 = Err(), r2 = Err();
  std::thread t1([&] { r1 = fp.proc->Call(ctx, "a.one", Json()); });
  Json req1 = fp.Next();
  std::thread t2([&] { r2 = fp.proc->Call(ctx, "a.two", Json{{"x", 1}}); });
  Json req2 = fp.Next();
  EXPECT_EQ(req1["id"], "c-1");
  EXPECT_EQ(req1["params"], Json::object());
  EXPECT_EQ(req2["id"], "c-2");
  // Answer out of order; an unknown id and a case-different id are dropped.
  fp.Say("{\"jsonrpc\":\"2.0\",\"id\":\"C-2\",\"result\":\"wrong\"}\n");
  fp.Say("{\"jsonrpc\":\"2.0\",\"id\":\"c-9\",\"result\":\"late\"}\n");
  fp.Say("{\"jsonrpc\":\"2.0\",\"id\":\"c-2\",\"result\":{\"two\":true}}\n");
  fp.Say("{\"jsonrpc\":\"2.0\",\"id\":\"c-1\",\"error\":{\"code\":-32010,\"message\":\"busy\"}}\n");
  t1.join();
  t2.join();
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2.value(), Json({{"two", true}}));
  ASSERT_FALSE(r1.ok());
  auto e = CodeOf(r1.err());
  EXPECT_EQ(e->Code, -32010);
  EXPECT_EQ(e->Message, "busy");
  ASSERT_TRUE(e->Data);
  EXPECT_EQ(e->Data->UserMessage, "busy") << "missing data gets the message as user message";
}

TEST(ChannelTest, NumericIdStaysPendingUntilTheContextEnds) {
  FakePlugin fp;
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(300));
  Result<Json> r = Err();
  const Context& callCtx = ctx;  // clang 14 cannot capture a structured binding
  std::thread t([&] { r = fp.proc->Call(callCtx, "a.one", Json()); });
  fp.Next();
  fp.Say("{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":1}\n");
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.err())->Message, "engine_timeout");
  EXPECT_EQ(CodeOf(r.err())->Code, -32005);
  EXPECT_TRUE(fp.Logged("response with non-string id"));
  EXPECT_TRUE(fp.Logged("id=7"));
  cancel();

  // A cancelled context gives "cancelled".
  auto [c2, cancel2] = WithCancel(Context::Background());
  const Context& c2Ref = c2;  // clang 14 cannot capture a structured binding
  std::thread t2([&] { r = fp.proc->Call(c2Ref, "a.two", Json()); });
  fp.Next();
  cancel2();
  t2.join();
  EXPECT_EQ(CodeOf(r.err())->Code, -32001);
}

TEST(ChannelTest, PluginRequestsAreAnsweredMethodNotFound) {
  FakePlugin fp;
  fp.Say("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"core.hello\",\"params\":{}}\n");
  Json resp = fp.Next();
  EXPECT_EQ(resp["id"], 5);
  EXPECT_EQ(resp["error"]["code"], -32601);
  EXPECT_EQ(resp["error"]["message"], "method not found: core.hello");
  fp.Say("{\"jsonrpc\":\"2.0\",\"id\":{\"a\":[1]},\"method\":\"x\"}\n");
  EXPECT_EQ(fp.Next()["id"], Json({{"a", {1}}}));
}

TEST(ChannelTest, GarbageCountingFaultsAtTheLimit) {
  FakePlugin fp(5);
  // Four garbage lines, a blank line (neither counts nor resets), a valid
  // notification (resets), then four more: no fault yet.
  for (int i = 0; i < 4; ++i) fp.Say("junk " + std::to_string(i) + "\n");
  fp.Say("   \r\n");
  fp.Say("{\"method\":\"mystery.event\"}\n");
  for (int i = 0; i < 4; ++i) fp.Say("more junk\n");
  fp.Say("{}\n");  // an empty object is garbage too: the fifth in a row
  ASSERT_TRUE(fp.WaitLogged("too many garbage lines on plugin stdout, faulting"));
  EXPECT_EQ(fp.proc->Fault(), "garbage_stdout");
  EXPECT_TRUE(fp.Logged("unknown notification"));
  EXPECT_TRUE(fp.Logged("consecutive=4"));
  // The reader keeps draining so the plugin never blocks.
  std::string more(200000, 'z');
  more += "\n";
  fp.Say(more);
}

TEST(ChannelTest, ProgressReachesTheJobSinkOnly) {
  FakePlugin fp;
  std::mutex mu;
  std::vector<contract::ProgressParams> got;
  contract::GenerateParams gp;
  gp.JobID = "job_1";
  gp.Capability = "x.y";
  gp.Input = Json::object();
  Result<contract::GenerateResult> res = Err();
  std::thread t([&] {
    res = fp.proc->Generate(Context::Background(),
                            [&](const contract::ProgressParams& p) {
                              std::lock_guard<std::mutex> l(mu);
                              got.push_back(p);
                            },
                            seconds(5), gp);
  });
  Json req = fp.Next();
  EXPECT_EQ(req["method"], "generate");
  EXPECT_EQ(req["params"]["jobId"], "job_1");
  EXPECT_TRUE(req["params"].contains("brain"));
  fp.Say("{\"method\":\"progress\",\"params\":{\"jobId\":\"job_other\",\"stage\":\"x\",\"pct\":1}}\n");
  fp.Say("{\"method\":\"progress\",\"params\":{\"jobId\":\"job_1\",\"stage\":\"render\",\"pct\":50,\"etaSec\":3}}\n");
  fp.Say("{\"method\":\"progress\",\"params\":{\"jobId\":\"job_1\",\"pct\":\"bad\"}}\n");
  fp.Say("{\"method\":\"log\",\"params\":{\"level\":\"warning\",\"message\":\"careful\"}}\n");
  fp.Say("{\"method\":\"log\",\"params\":{\"level\":5,\"message\":\"odd level\"}}\n");
  // Neither result nor error: a success without files.
  fp.Say("{\"jsonrpc\":\"2.0\",\"id\":\"" + req["id"].get<std::string>() + "\"}\n");
  t.join();
  ASSERT_TRUE(res.ok()) << res.err().Text();
  EXPECT_TRUE(res->Files.empty());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Stage, "render");
  EXPECT_EQ(got[0].EtaSec, 3);
  EXPECT_TRUE(fp.Logged("invalid progress params"));
  EXPECT_TRUE(fp.Logged("level=WARN msg=\"plugin log\" plugin=fake-plugin msg=careful"));
  EXPECT_TRUE(fp.Logged("level=INFO msg=\"plugin log\" plugin=fake-plugin msg=\"odd level\""));
}

TEST(ChannelTest, UndecodableGenerateResult) {
  FakePlugin fp;
  contract::GenerateParams gp;
  gp.JobID = "job_2";
  Result<contract::GenerateResult> res = Err();
  std::thread t([&] { res = fp.proc->Generate(Context::Background(), nullptr, seconds(5), gp); });
  Json req = fp.Next();
  fp.Say("{\"id\":\"" + req["id"].get<std::string>() + "\",\"result\":{\"files\":\"nope\"}}\n");
  t.join();
  ASSERT_FALSE(res.ok());
  auto e = CodeOf(res.err());
  EXPECT_EQ(e->Code, -32099);
  EXPECT_TRUE(HasPrefix(e->Message, "invalid generate result: ")) << e->Message;
  EXPECT_EQ(e->Data->UserMessage, "Plugin trả kết quả không hợp lệ");
}

TEST(ChannelTest, EndedGenerateSendsCancelAndWaitsAtMostTheCancelWait) {
  FakePlugin fp;
  contract::GenerateParams gp;
  gp.JobID = "job_3";
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(100));
  Result<contract::GenerateResult> res = Err();
  std::atomic<int> progress{0};
  Signal finished;
  const Context& callCtx = ctx;  // clang 14 cannot capture a structured binding
  std::thread t([&] {
    res = fp.proc->Generate(callCtx, [&](const contract::ProgressParams&) { ++progress; },
                            milliseconds(400), gp);
    finished.Fire();
  });
  Json gen = fp.Next();
  Json cancelReq = fp.Next();
  EXPECT_EQ(cancelReq["method"], "cancel");
  EXPECT_EQ(cancelReq["params"], Json({{"jobId", "job_3"}}));
  // Progress during the cancel wait still arrives.
  fp.Say("{\"method\":\"progress\",\"params\":{\"jobId\":\"job_3\",\"stage\":\"s\",\"pct\":60}}\n");
  EXPECT_TRUE(finished.WaitFor(seconds(5)));
  t.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(CodeOf(res.err())->Message, "engine_timeout");
  EXPECT_EQ(progress.load(), 1);
  cancel();

  // An answer during the cancel wait ends it at once, still as a timeout.
  gp.JobID = "job_4";
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), milliseconds(50));
  const Context& ctx2Ref = ctx2;  // clang 14 cannot capture a structured binding
  std::thread t2([&] { res = fp.proc->Generate(ctx2Ref, nullptr, seconds(30), gp); });
  Json gen2 = fp.Next();
  fp.Next();  // cancel
  fp.Say("{\"id\":\"" + gen2["id"].get<std::string>() + "\",\"result\":{\"files\":[]}}\n");
  t2.join();
  EXPECT_EQ(CodeOf(res.err())->Message, "engine_timeout");
  cancel2();
}

TEST(ChannelTest, APluginThatStopsReadingNeverHoldsACallerPastItsContext) {
  FakePlugin fp;  // the test never reads the plugin's input: pipe and queue fill up
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Signal finished;
  int cancelled = 0;
  const Context& callCtx = ctx;  // clang 14 cannot capture a structured binding
  std::thread t([&] {
    Json big = {{"pad", std::string(4096, 'x')}};
    for (int i = 0; i < 400; ++i) {
      auto r = fp.proc->Call(callCtx, "a.b", big);
      cancelled += !r.ok() && CodeOf(r.err())->Code == -32001;
    }
    finished.Fire();
  });
  EXPECT_TRUE(finished.WaitFor(seconds(20)));
  t.join();
  EXPECT_EQ(cancelled, 400);
}

// Callers write to the pipe themselves while nothing waits before them; a
// message the pipe takes only in part is finished by the writer task. Big
// and small messages from several callers still arrive whole, one a line.
TEST(ChannelTest, MessagesFromManyCallersArriveWholeWhateverTheirSize) {
  FakePlugin fp;
  constexpr int kThreads = 4, kCalls = 25;
  std::atomic<int> answered{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Past the pipe's 64 KiB now and then, so that some go out in parts.
        const size_t pad = (i % 5 == 0) ? 100000 + t : 10 + i;
        auto r = fp.proc->Call(Context::Background(), "a.b", Json{{"pad", std::string(pad, 'x')}});
        if (r.ok() && r.value() == Json(static_cast<int64_t>(pad))) answered++;
      }
    });
  }
  int whole = 0;
  for (; whole < kThreads * kCalls; ++whole) {
    Json req = fp.Next();
    if (!req.is_object()) break;  // torn: two messages interleaved
    const size_t pad = req["params"]["pad"].get<std::string>().size();
    fp.Say("{\"id\":\"" + req["id"].get<std::string>() + "\",\"result\":" + std::to_string(pad) + "}\n");
  }
  if (whole < kThreads * kCalls) fp.proc->FailPending();  // the callers return
  for (auto& t : ts) t.join();
  EXPECT_EQ(whole, kThreads * kCalls);
  EXPECT_EQ(answered.load(), kThreads * kCalls);
}

TEST(ChannelTest, DeadErrRows) {
  struct Case {
    std::string fault;
    bool intentional;
    int code;
    std::string message, reason, user;
    bool retryable;
  } cases[] = {
      {"garbage_stdout", true, -32022, "plugin_faulted", "garbage_stdout",
       "Plugin fake-plugin bị dừng do lỗi giao tiếp (garbage_stdout).", false},
      {"", false, -32022, "plugin_crashed", "exited (code 1)",
       "Plugin fake-plugin bị dừng đột ngột. Vui lòng thử lại.", true},
      {"", true, -32021, "plugin_stopped", "stopped", "Plugin fake-plugin đã dừng.", false},
  };
  for (const auto& c : cases) {
    FakePlugin fp;
    if (!c.fault.empty()) {
      fp.proc->SetFault(c.fault);
      fp.proc->SetFault("second_fault_ignored");  // the first fault wins
    }
    if (c.intentional) fp.proc->MarkIntentional();
    platform::ExitStatus st;
    st.exited = true;
    st.code = 1;
    fp.proc->SetExitStatus(st);
    // A pending call learns the error from FailPending; a new one at once.
    Result<Json> pending = Err();
    std::thread t([&] { pending = fp.proc->Call(Context::Background(), "a.b", Json()); });
    fp.Next();
    fp.proc->Exited().Fire();
    fp.proc->FailPending();
    t.join();
    for (const auto& r : {pending, fp.proc->Call(Context::Background(), "a.c", Json())}) {
      ASSERT_FALSE(r.ok());
      auto e = CodeOf(r.err());
      EXPECT_EQ(e->Code, c.code);
      EXPECT_EQ(e->Message, c.message);
      EXPECT_EQ(e->Data->Reason, c.reason);
      EXPECT_EQ(e->Data->UserMessage, c.user);
      EXPECT_EQ(e->Data->Retryable, c.retryable);
    }
  }
  FakePlugin fp;
  fp.proc->SetKillReason("health_failed");
  EXPECT_EQ(fp.proc->ExitReason(), "health_failed");
}

}  // namespace
}  // namespace kavo::pluginmgr
