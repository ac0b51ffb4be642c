// Unit tests of the plugin host's parts: line assembly, wire records, the
// channel driven over plain pipes (the test plays the plugin), environment,
// runtime versions, log rotation and the crash arithmetic.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/contract/manifest.h"
#include "core/platform/fs.h"
#include "core/platform/sysinfo.h"
#include "core/pluginmgr/launch.h"
#include "core/pluginmgr/linereader.h"
#include "core/pluginmgr/logfile.h"
#include "core/pluginmgr/plugin.h"
#include "core/pluginmgr/process.h"
#include "core/pluginmgr/rpc.h"
#include "core/pluginmgr/runtime.h"

namespace kavo::pluginmgr {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;

// Returns the read end first and the write end second, the order the structured bindings below
// rely on. O_CLOEXEC keeps the ends out of programs started by exec, where an inherited write end
// would hold off the end of file.
std::pair<platform::Fd, platform::Fd> Pipe() {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  return {platform::Fd(p[0]), platform::Fd(p[1])};
}

std::string TempDir() {
  // mkdtemp rewrites the six X characters in place, so the template has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/pluginmgr-unitXXXXXX";
  return mkdtemp(tmpl);
}

// Digs out the contract error an Err carries, so that tests can compare its Code, Message and Data
// and not just the fact of failure.
std::shared_ptr<contract::Error> CodeOf(const Err& e) { return contract::AsError(e); }

// ---- line reader ----------------------------------------------------------------

TEST(LineReaderTest, AssemblesLinesAcrossChunks) {
  auto [r, w] = Pipe();
  std::string data = "abc\nlonger line here\n\nlast without feed";
  ASSERT_FALSE(w.WriteAll(data.data(), data.size()));
  // Without this close the last ReadLine would wait for more bytes instead of seeing the end of
  // file.
  w.Close();
  // "abc\n" fills the four bytes exactly, while the 17 bytes of the second line need at least five
  // fills.
  LineReader lr(r, 4);  // tiny buffer: lines span many chunks
  auto l1 = lr.ReadLine(100);
  EXPECT_EQ(l1.text, "abc\n");
  EXPECT_FALSE(l1.err);
  EXPECT_EQ(lr.ReadLine(100).text, "longer line here\n");
  EXPECT_EQ(lr.ReadLine(100).text, "\n");
  // An unterminated last line comes back together with the end-of-file error, so a caller has to
  // use the text before it acts on the error.
  auto last = lr.ReadLine(100);
  EXPECT_EQ(last.text, "last without feed");
  EXPECT_TRUE(last.err.Is(ErrKind::kEOF));
}

TEST(LineReaderTest, LimitCountsTheLineFeedAndTripsBeforeTheEnd) {
  auto [r, w] = Pipe();
  // limit 5: five bytes plus the feed pass; six bytes plus the feed do not.
  std::string data = "12345\n123456\n";
  ASSERT_FALSE(w.WriteAll(data.data(), data.size()));
  LineReader lr(r, 3);
  // The feed is part of the returned text, so a line that passes can be one byte longer than the
  // limit: six bytes here for a limit of five.
  auto ok = lr.ReadLine(5);
  EXPECT_FALSE(ok.tooLong);
  EXPECT_EQ(ok.text, "12345\n");
  auto big = lr.ReadLine(5);
  EXPECT_TRUE(big.tooLong);
  // An endless line is refused while it is still arriving.
  auto& writer = w;  // clang 14 cannot capture a structured binding
  // Sends 5000 bytes with no feed against a limit of 2000. The write end stays open, so neither a
  // feed nor an end of file can be what ends the read.
  std::thread feeder([&writer] {
    std::string chunk(1000, 'x');
    for (int i = 0; i < 5; ++i) (void)writer.WriteAll(chunk.data(), chunk.size());
  });
  auto endless = lr.ReadLine(2000);
  EXPECT_TRUE(endless.tooLong);
  // The feeder uses `w` by reference and must be finished before `w` is destroyed.
  feeder.join();
}

// ---- wire records ------------------------------------------------------------------

TEST(RpcTest, EncodeRequestShape) {
  // Null params are sent as an empty object. The whole text is compared, so member order and the
  // single closing feed are pinned too.
  auto line = EncodeRequest("c-1", "health", Json());
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line.value(), "{\"jsonrpc\":\"2.0\",\"id\":\"c-1\",\"method\":\"health\",\"params\":{}}\n");
  // A feed inside a value is escaped, which keeps one record on one line; a raw one would split
  // the record for a line-based reader.
  auto multi = EncodeRequest("c-2", "x.y", Json{{"t", "a\nb"}});
  EXPECT_EQ(multi.value(), "{\"jsonrpc\":\"2.0\",\"id\":\"c-2\",\"method\":\"x.y\",\"params\":{\"t\":\"a\\nb\"}}\n");
  // 0xff 0xfe is not valid UTF-8, so encoding has to give an error instead of a line.
  auto bad = EncodeRequest("c-3", "x.y", Json{{"t", std::string("\xff\xfe")}});
  EXPECT_FALSE(bad.ok());
}

// Pins how lenient decoding is. Key names match in any letter case, a null id counts as no id, and
// "null" decodes like an empty object. A member of the wrong type, such as a numeric method, fails
// the whole message, as does an array.
TEST(RpcTest, DecodeMessageTable) {
  struct Case {
    const char* line;
    bool decodes;
    bool hasId;
    const char* method;
  } cases[] = {
      {"{}", true, false, ""},
      {"{\"id\":null,\"result\":1}", true, false, ""},
      {"{\"ID\":\"c-1\",\"Result\":{\"a\":1}}", true, true, ""},
      {"{\"method\":\"mystery\"}", true, false, "mystery"},
      {"{\"method\":5}", false, false, ""},
      {"{\"jsonrpc\":2}", false, false, ""},
      {"{\"id\":\"c-1\",\"error\":{\"code\":\"x\"}}", false, false, ""},
      {"[1,2]", false, false, ""},
      {"not json", false, false, ""},
      {"null", true, false, ""},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessage(c.line);
    EXPECT_EQ(m.ok(), c.decodes) << c.line;
    if (!m.ok()) continue;
    EXPECT_EQ(m->HasID(), c.hasId) << c.line;
    EXPECT_EQ(m->method, c.method) << c.line;
  }
}

TEST(RpcTest, MethodNotFoundEchoesIdAsReceived) {
  // The id goes in as a JSON value and not as text, so the number 5 must come back as 5 and not
  // "5".
  auto line = EncodeMethodNotFound(Json(5), "core.hello");
  ASSERT_TRUE(line.ok());
  auto j = ParseJson(line.value());
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(Dump(j.value()),
            "{\"error\":{\"code\":-32601,\"message\":\"method not found: core.hello\",\"data\":{"
            "\"retryable\":false,\"userMessage\":\"Core không hỗ trợ yêu cầu này\"}},\"id\":5,"
            "\"jsonrpc\":\"2.0\"}");
}

// ---- the channel over plain pipes --------------------------------------------------------

// The test plays the plugin: it reads what the core writes and writes what
// the plugin would say.
struct FakePlugin {
  // Shared ownership, because a cancel task can hold the process after the fixture has dropped it.
  std::shared_ptr<Process> proc;
  platform::Fd toCore;     // the plugin's standard output
  platform::Fd fromCore;   // the plugin's standard input
  // Write end of the third pipe handed to the Process. It stays open until the destructor, so the
  // other side sees no end of file while a test runs.
  platform::Fd errW;
  // Reads from `fromCore`, so it is declared after it and therefore destroyed before it.
  std::unique_ptr<LineReader> reader;
  // Shared with the logger: a cancel task may keep the process (and its
  // logger) a little longer than this fixture.
  struct LogStore {
    // Guards `lines`, which the logger's sink fills while the test thread searches it.
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<LogStore> store = std::make_shared<LogStore>();

  // Builds three pipes and splits them: the Process gets the end the core uses of each, the
  // fixture keeps the plugin's end. `maxGarbage` is the number of garbage lines in a row that
  // faults the process.
  explicit FakePlugin(int maxGarbage = 20) {
    auto [inR, inW] = Pipe();
    auto [outR, outW] = Pipe();
    auto [errR, errWr] = Pipe();
    fromCore = std::move(inR);
    toCore = std::move(outW);
    errW = std::move(errWr);
    // The sink captures a copy of the store pointer and not `this`, so a line logged after the
    // fixture is gone still lands in live memory. Debug level lets tests match the lowest-level
    // lines too.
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
  // Plays the plugin's exit. Closing the write ends gives the core's readers their end of file,
  // then the fired signal and FailPending release calls that still wait. A test may have done the
  // last two already, as DeadErrRows does, so both must stand being repeated.
  ~FakePlugin() {
    toCore.Close();
    errW.Close();
    proc->exited().Fire();
    proc->FailPending();
    proc.reset();  // joins the tasks (unless a cancel task still holds it)
  }
  // Blocks until the core has written a whole line, so tests also use it to know that a call is
  // really under way before they answer, cancel or end it. Text that does not parse gives a null
  // value.
  Json Next() {
    auto l = reader->ReadLine(1 << 20);
    auto j = ParseJson(TrimSpace(l.text));
    return j.ok() ? j.value() : Json();
  }
  // Writes the bytes as they are, so the caller supplies the feed. The ASSERT needs a void
  // function and leaves only Say when it fails, not the calling test.
  void Say(const std::string& line) { ASSERT_FALSE(toCore.WriteAll(line.data(), line.size())); }
  // Looks at the lines logged so far and does not wait. Use it only where something else has
  // already shown that the line was handled, otherwise WaitLogged.
  bool Logged(const std::string& needle) {
    std::lock_guard<std::mutex> l(store->mu);
    for (const auto& s : store->lines) {
      if (s.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Polls up to 500 times with 10 ms between tries, about five seconds, because Say returns before
  // the core has handled the line.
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
  std::thread t1([&] { r1 = fp.proc->call(ctx, "a.one", Json()); });
  // Taking the first request off the pipe before the second call starts is what makes the ids
  // predictable: c-1 for a.one, c-2 for a.two.
  Json req1 = fp.Next();
  std::thread t2([&] { r2 = fp.proc->call(ctx, "a.two", Json{{"x", 1}}); });
  Json req2 = fp.Next();
  EXPECT_EQ(req1["id"], "c-1");
  EXPECT_EQ(req1["params"], Json::object());
  EXPECT_EQ(req2["id"], "c-2");
  // Answer out of order; an unknown id and a case-different id are dropped.
  fp.Say("{\"jsonrpc\":\"2.0\",\"id\":\"C-2\",\"result\":\"wrong\"}\n");
  fp.Say("{\"jsonrpc\":\"2.0\",\"id\":\"c-9\",\"result\":\"late\"}\n");
  fp.Say("{\"jsonrpc\":\"2.0\",\"id\":\"c-2\",\"result\":{\"two\":true}}\n");
  fp.Say("{\"jsonrpc\":\"2.0\",\"id\":\"c-1\",\"error\":{\"code\":-32010,\"message\":\"busy\"}}\n");
  // The threads write r1 and r2, so both joins have to come before the results are read.
  t1.join();
  t2.join();
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2.value(), Json({{"two", true}}));
  ASSERT_FALSE(r1.ok());
  // The plugin's own code and message reach the caller unchanged.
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
  std::thread t([&] { r = fp.proc->call(callCtx, "a.one", Json()); });
  fp.Next();
  // The id 7 is a number and can match no pending call, so the answer is logged and dropped, and
  // only the 300 ms deadline ends the call.
  fp.Say("{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":1}\n");
  t.join();
  ASSERT_FALSE(r.ok());
  // The way a context ends decides the error: a passed deadline gives engine_timeout with -32005,
  // a cancel gives -32001 further down.
  EXPECT_EQ(CodeOf(r.err())->Message, "engine_timeout");
  EXPECT_EQ(CodeOf(r.err())->Code, -32005);
  EXPECT_TRUE(fp.Logged("response with non-string id"));
  EXPECT_TRUE(fp.Logged("id=7"));
  cancel();

  // A cancelled context gives "cancelled".
  auto [c2, cancel2] = WithCancel(Context::Background());
  const Context& c2Ref = c2;  // clang 14 cannot capture a structured binding
  std::thread t2([&] { r = fp.proc->call(c2Ref, "a.two", Json()); });
  // Waits for the request to be written, so the cancel hits a call in progress and not one that
  // has yet to start.
  fp.Next();
  cancel2();
  t2.join();
  EXPECT_EQ(CodeOf(r.err())->Code, -32001);
}

TEST(ChannelTest, PluginRequestsAreAnsweredMethodNotFound) {
  FakePlugin fp;
  // A line with both an id and a method is a request from the plugin. It has to be answered, or
  // the plugin would wait for a reply that never comes.
  fp.Say("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"core.hello\",\"params\":{}}\n");
  Json resp = fp.Next();
  EXPECT_EQ(resp["id"], 5);
  EXPECT_EQ(resp["error"]["code"], -32601);
  EXPECT_EQ(resp["error"]["message"], "method not found: core.hello");
  // The id may be any JSON value. This one is an object, and it must be echoed whole: the
  // initializer below builds {"a":[1]}.
  fp.Say("{\"jsonrpc\":\"2.0\",\"id\":{\"a\":[1]},\"method\":\"x\"}\n");
  EXPECT_EQ(fp.Next()["id"], Json({{"a", {1}}}));
}

TEST(ChannelTest, GarbageCountingFaultsAtTheLimit) {
  // With a limit of 5 the count runs 1 to 4, stays at 4 over the blank line, drops to 0 at the
  // notification, climbs to 4 again and reaches 5 at the empty object.
  FakePlugin fp(5);
  // Four garbage lines, a blank line (neither counts nor resets), a valid
  // notification (resets), then four more: no fault yet.
  for (int i = 0; i < 4; ++i) fp.Say("junk " + std::to_string(i) + "\n");
  fp.Say("   \r\n");
  fp.Say("{\"method\":\"mystery.event\"}\n");
  for (int i = 0; i < 4; ++i) fp.Say("more junk\n");
  fp.Say("{}\n");  // an empty object is garbage too: the fifth in a row
  // The fault is raised while the core reads, after Say has returned, so the test waits for the
  // log line before it looks at fault().
  ASSERT_TRUE(fp.WaitLogged("too many garbage lines on plugin stdout, faulting"));
  EXPECT_EQ(fp.proc->fault(), "garbage_stdout");
  EXPECT_TRUE(fp.Logged("unknown notification"));
  EXPECT_TRUE(fp.Logged("consecutive=4"));
  // The reader keeps draining so the plugin never blocks.
  std::string more(200000, 'z');
  more += "\n";
  // 200001 bytes do not fit into a default Linux pipe of 64 KiB, so this write can finish only if
  // the core goes on reading after the fault.
  fp.Say(more);
}

TEST(ChannelTest, ProgressReachesTheJobSinkOnly) {
  FakePlugin fp;
  std::mutex mu;
  std::vector<contract::ProgressParams> got;
  contract::GenerateParams gp;
  // Progress is matched on this id, so the lines sent below must carry job_1 to reach the sink.
  gp.JobID = "job_1";
  gp.Capability = "x.y";
  gp.Input = Json::object();
  Result<contract::GenerateResult> res = Err();
  std::thread t([&] {
    res = fp.proc->generate(Context::Background(),
                            [&](const contract::ProgressParams& p) {
                              std::lock_guard<std::mutex> l(mu);
                              got.push_back(p);
                            },
                            seconds(5), gp);
  });
  Json req = fp.Next();
  EXPECT_EQ(req["method"], "generate");
  EXPECT_EQ(req["params"]["jobId"], "job_1");
  // The member is sent although this test never set it.
  EXPECT_TRUE(req["params"].contains("brain"));
  // Of the three progress lines only the second arrives: the first names another job, and the
  // third has text for pct and is logged as invalid. That is why `got` ends with one entry.
  fp.Say("{\"method\":\"progress\",\"params\":{\"jobId\":\"job_other\",\"stage\":\"x\",\"pct\":1}}\n");
  fp.Say("{\"method\":\"progress\",\"params\":{\"jobId\":\"job_1\",\"stage\":\"render\",\"pct\":50,\"etaSec\":3}}\n");
  fp.Say("{\"method\":\"progress\",\"params\":{\"jobId\":\"job_1\",\"pct\":\"bad\"}}\n");
  // The level "warning" is logged as WARN. A level that is not text, like the 5 in the next line,
  // falls back to INFO and keeps its message.
  fp.Say("{\"method\":\"log\",\"params\":{\"level\":\"warning\",\"message\":\"careful\"}}\n");
  fp.Say("{\"method\":\"log\",\"params\":{\"level\":5,\"message\":\"odd level\"}}\n");
  // Neither result nor error: a success without files.
  fp.Say("{\"jsonrpc\":\"2.0\",\"id\":\"" + req["id"].get<std::string>() + "\"}\n");
  // The answer was the last line written, so the checks below count on the lines before it being
  // handled once generate returns, and they need no polling.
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
  // A null sink is allowed for a caller that wants no progress.
  std::thread t([&] { res = fp.proc->generate(Context::Background(), nullptr, seconds(5), gp); });
  Json req = fp.Next();
  // The answer has no "jsonrpc" member and is still matched by its id. What fails is the result,
  // where "files" is text and not a list.
  fp.Say("{\"id\":\"" + req["id"].get<std::string>() + "\",\"result\":{\"files\":\"nope\"}}\n");
  t.join();
  ASSERT_FALSE(res.ok());
  auto e = CodeOf(res.err());
  EXPECT_EQ(e->Code, -32099);
  // Only the start of the message is fixed; the rest is the decoder's own text.
  EXPECT_TRUE(HasPrefix(e->Message, "invalid generate result: ")) << e->Message;
  EXPECT_EQ(e->Data->UserMessage, "Plugin trả kết quả không hợp lệ");
}

TEST(ChannelTest, EndedGenerateSendsCancelAndWaitsAtMostTheCancelWait) {
  FakePlugin fp;
  contract::GenerateParams gp;
  gp.JobID = "job_3";
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(100));
  Result<contract::GenerateResult> res = Err();
  // Atomic because the sink may run on another thread than the one reading the count.
  std::atomic<int> progress{0};
  Signal finished;
  const Context& callCtx = ctx;  // clang 14 cannot capture a structured binding
  std::thread t([&] {
    res = fp.proc->generate(callCtx, [&](const contract::ProgressParams&) { ++progress; },
                            milliseconds(400), gp);
    finished.Fire();
  });
  Json gen = fp.Next();
  // Comes only after the 100 ms deadline has passed. From then on generate waits up to 400 ms more
  // for an answer.
  Json cancelReq = fp.Next();
  EXPECT_EQ(cancelReq["method"], "cancel");
  EXPECT_EQ(cancelReq["params"], Json({{"jobId", "job_3"}}));
  // Progress during the cancel wait still arrives.
  fp.Say("{\"method\":\"progress\",\"params\":{\"jobId\":\"job_3\",\"stage\":\"s\",\"pct\":60}}\n");
  // No answer is ever sent for job_3, so generate can return only by running out its cancel wait.
  EXPECT_TRUE(finished.WaitFor(seconds(5)));
  t.join();
  ASSERT_FALSE(res.ok());
  // Progress during the wait reaches the sink but does not save the job: the deadline still
  // decides the result.
  EXPECT_EQ(CodeOf(res.err())->Message, "engine_timeout");
  EXPECT_EQ(progress.load(), 1);
  cancel();

  // An answer during the cancel wait ends it at once, still as a timeout.
  gp.JobID = "job_4";
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), milliseconds(50));
  const Context& ctx2Ref = ctx2;  // clang 14 cannot capture a structured binding
  // The cancel wait is 30 seconds here, far longer than the answer needs, so a generate that sat
  // out the whole wait would show as a very slow test.
  std::thread t2([&] { res = fp.proc->generate(ctx2Ref, nullptr, seconds(30), gp); });
  Json gen2 = fp.Next();
  fp.Next();  // cancel
  // A complete, valid result, yet the caller still gets the timeout, because its context had ended
  // before the answer came.
  fp.Say("{\"id\":\"" + gen2["id"].get<std::string>() + "\",\"result\":{\"files\":[]}}\n");
  t2.join();
  EXPECT_EQ(CodeOf(res.err())->Message, "engine_timeout");
  cancel2();
}

TEST(ChannelTest, APluginThatStopsReadingNeverHoldsACallerPastItsContext) {
  FakePlugin fp;  // the test never reads the plugin's input: pipe and queue fill up
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the first call, so no call has a reason to wait for an answer or for room in
  // the pipe.
  cancel();
  Signal finished;
  int cancelled = 0;
  const Context& callCtx = ctx;  // clang 14 cannot capture a structured binding
  std::thread t([&] {
    // 400 requests of more than 4096 bytes come to over 1.6 MB, far beyond what a default pipe
    // holds, so most of them cannot be written.
    Json big = {{"pad", std::string(4096, 'x')}};
    for (int i = 0; i < 400; ++i) {
      auto r = fp.proc->call(callCtx, "a.b", big);
      // Adds one only for a call that failed with the cancel code, so the 400 checked below also
      // rules out successes and other errors.
      cancelled += !r.ok() && CodeOf(r.err())->Code == -32001;
    }
    finished.Fire();
  });
  EXPECT_TRUE(finished.WaitFor(seconds(20)));
  t.join();
  EXPECT_EQ(cancelled, 400);
}

TEST(ChannelTest, DeadErrRows) {
  // The rows show which cause wins. A fault beats the intentional mark, as the first row sets
  // both. Without a fault, the mark makes it plugin_stopped and its absence plugin_crashed, the
  // one retryable row. The exit code shows only in the crash reason.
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
    // Set before `exited` fires, because the crash row takes its reason "exited (code 1)" from
    // this status.
    fp.proc->SetExitStatus(st);
    // A pending call learns the error from FailPending; a new one at once.
    Result<Json> pending = Err();
    std::thread t([&] { pending = fp.proc->call(Context::Background(), "a.b", Json()); });
    // Makes sure the call is pending when the process "dies"; otherwise it could take the path of
    // a new call, which is tested separately below.
    fp.Next();
    fp.proc->exited().Fire();
    fp.proc->FailPending();
    t.join();
    // The call that was waiting and one made after the exit must report the same error in each of
    // its parts.
    for (const auto& r : {pending, fp.proc->call(Context::Background(), "a.c", Json())}) {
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
  // With no fault and no exit status set, the kill reason alone becomes the exit reason.
  fp.proc->SetKillReason("health_failed");
  EXPECT_EQ(fp.proc->ExitReason(), "health_failed");
}

// ---- environment ---------------------------------------------------------------------

contract::Manifest ManifestFrom(const std::string& json) {
  auto m = contract::Manifest::FromJson(ParseJson(json).value());
  // Reports a rejected manifest with its error text before the value is taken from the result.
  EXPECT_TRUE(m.ok()) << m.err().Text();
  return m.value();
}

TEST(EnvTest, AllowListManifestEnvAndReservedNames) {
  auto m = std::make_shared<contract::Manifest>(ManifestFrom(R"({
    "id": "env-plugin",
    "env": {"path": "/custom", "node_options": "--x", "PYTHONPATH": "p", "Kavo_Data_Dir": "evil",
            "ZED": "z", "ALPHA": "a", "ELECTRON_RUN_AS_NODE": "1"}})"));
  contract::PluginSpec spec;
  spec.Manifest = m;
  spec.DataDir = "/data";
  spec.OutputRoot = "/out";
  std::vector<std::string> environ = {"PATH=/usr/bin", "SECRET=x", "Home=/h", "LANG=vi",
                                      "=weird", "KAVO_MEDIA_APP_SECRET=s"};
  // Names are matched without regard to case but keep their spelling, so "Home" passes. The two
  // SECRET entries are not on the list, and "=weird" has no name.
  EXPECT_EQ(BaseEnv(environ), (std::vector<std::string>{"PATH=/usr/bin", "Home=/h", "LANG=vi"}));
  // The order is the inherited variables, then the manifest's, then the host's three.
  // NODE_OPTIONS, PYTHONPATH, KAVO_DATA_DIR and ELECTRON_RUN_AS_NODE are refused from the manifest
  // in any letter case. The others come out as ALPHA, ZED, path, which is not the manifest's
  // order, and "path" does not replace "PATH".
  EXPECT_EQ(BuildEnv(spec, environ),
            (std::vector<std::string>{"PATH=/usr/bin", "Home=/h", "LANG=vi", "ALPHA=a", "ZED=z",
                                      "path=/custom", "KAVO_PLUGIN_ID=env-plugin",
                                      "KAVO_DATA_DIR=/data", "KAVO_OUTPUT_ROOT=/out"}));
}

// ---- versions and runtimes --------------------------------------------------------------

TEST(VersionTest, ParseVersionTable) {
  // Parsing starts at the first number in the text and takes up to three parts. Missing parts are
  // zero, so "v20" is 20.0.0, a fourth part is ignored, and in "7. y" the dot without a digit ends
  // the version.
  struct {
    const char* text;
    bool found;
    int a, b, c;
  } cases[] = {
      {"v20.11.1", true, 20, 11, 1}, {"Python 3.11.4", true, 3, 11, 4}, {"v20", true, 20, 0, 0},
      {"3.10", true, 3, 10, 0},      {"none", false, 0, 0, 0},          {"1.2.3.4", true, 1, 2, 3},
      {"x 7. y", true, 7, 0, 0},
  };
  for (const auto& c : cases) {
    Version3 v;
    EXPECT_EQ(ParseVersion(c.text, &v), c.found) << c.text;
    // When nothing was found, the contents of `v` are left unchecked, so callers should go by the
    // return value.
    if (!c.found) continue;
    EXPECT_EQ(v.major, c.a) << c.text;
    EXPECT_EQ(v.minor, c.b) << c.text;
    EXPECT_EQ(v.patch, c.c) << c.text;
  }
}

TEST(VersionTest, SatisfiesTable) {
  // Missing parts of a requirement count as zero: "==3.11" means exactly 3.11.0 and refuses
  // 3.11.4, while ">3.10" accepts 3.10.1. "~", "<" and a bare number all act as ">=", so "<20"
  // takes 21 and refuses 19. Text without a version accepts anything.
  struct {
    const char* req;
    Version3 v;
    bool ok;
  } cases[] = {
      {">=20", {18, 19, 0}, false}, {">=20", {20, 0, 0}, true},   {"==3.11", {3, 11, 0}, true},
      {"==3.11", {3, 11, 4}, false}, {">3.10", {3, 10, 0}, false}, {">3.10", {3, 10, 1}, true},
      {"20", {19, 9, 9}, false},     {"~20", {20, 1, 0}, true},    {"<20", {21, 0, 0}, true},
      {"<20", {19, 0, 0}, false},    {"latest", {1, 0, 0}, true},  {"", {0, 0, 0}, true},
      {"  >=  3.10 ", {3, 10, 0}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(satisfies(c.req, c.v), c.ok) << c.req << " vs " << c.v.major << "." << c.v.minor;
  }
}

struct RuntimeFixture : testing::Test {
  // Must stay the first member: `bin` and `plugin` are built from it, and members are initialised
  // in the order of declaration.
  std::string dir = TempDir();
  std::string bin = dir + "/bin";
  std::string plugin = dir + "/plugin";
  void SetUp() override {
    ASSERT_FALSE(MkdirAll(bin, 0755));
    ASSERT_FALSE(MkdirAll(plugin + "/sub", 0755));
    // Empty files are enough, because resolving a command never runs the plugin's own script.
    std::ofstream(plugin + "/main.js") << "";
    std::ofstream(plugin + "/sub/main.py") << "";
  }
  void TearDown() override { RemoveAll(dir); }
  // Writes a shell script that stands in for a runtime. A second call with the same name replaces
  // it, which the tests use to change a runtime's answer.
  void FakeRuntime(const std::string& name, const std::string& script) {
    std::string p = bin + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which closes the file. Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    chmod(p.c_str(), 0755);
  }
  contract::PluginSpec Spec(const std::string& ManifestJson) {
    contract::PluginSpec s;
    s.Manifest = std::make_shared<contract::Manifest>(ManifestFrom(ManifestJson));
    // Relative entry commands are resolved against this directory.
    s.Dir = plugin;
    return s;
  }
};

TEST_F(RuntimeFixture, NodeTooOldIsRuntimeMissingAndCached) {
  FakeRuntime("node", "echo v18.19.0");
  RuntimeCache rt;
  auto spec = Spec(R"({"id":"node-plug","entry":{"runtime":"node","command":"main.js"}})");
  auto r = ResolveCommand(spec, rt, bin);
  ASSERT_FALSE(r.ok());
  auto e = CodeOf(r.err());
  EXPECT_EQ(e->Code, -32021);
  EXPECT_EQ(e->Data->Reason, "runtime_missing");
  // The manifest gives no minRuntime, so the node default of >=20 applies and 18.19.0 is refused.
  EXPECT_EQ(e->Message, "runtime_missing: " + bin + "/node version 18.19.0 does not satisfy >=20");
  EXPECT_EQ(e->Data->UserMessage,
            "Máy chưa có Node.js >=20 để chạy plugin node-plug. Hãy cài đặt rồi bấm \"Khởi động lại\".");
  // Cached per name and PATH: a newer node on the same PATH is not probed.
  FakeRuntime("node", "echo v20.0.0");
  // The rejection stays although the script now prints v20.0.0, and the probe count of 1 shows
  // that it was not run again.
  EXPECT_FALSE(ResolveCommand(spec, rt, bin).ok());
  EXPECT_EQ(rt.probes(), 1);
  // Another PATH value probes again.
  auto ok = ResolveCommand(spec, rt, bin + ":/nonexistent");
  ASSERT_TRUE(ok.ok()) << ok.err().Text();
  EXPECT_EQ(ok->path, bin + "/node");
  EXPECT_EQ(ok->args, std::vector<std::string>{plugin + "/main.js"});
}

TEST_F(RuntimeFixture, PythonCandidatesArgsAndProbeErrors) {
  // python3 fails its probe; python answers: the second candidate is used.
  FakeRuntime("python3", "exit 2");
  // The version is printed to standard error, so the probe has to read that stream as well.
  FakeRuntime("python", "echo Python 3.11.4 >&2");
  RuntimeCache rt;
  auto spec = Spec(R"({"id":"py-plug","entry":{"runtime":"python","command":"sub\\main.py",
                      "args":["--fast"],"minRuntime":">3.10"}})");
  auto r = ResolveCommand(spec, rt, bin);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(r->path, bin + "/python");
  // The host's interpreter flags come first, then the script's full path, then the manifest's own
  // arguments.
  EXPECT_EQ(r->args, (std::vector<std::string>{"-I", "-B", "-u", plugin + "/sub/main.py", "--fast"}));

  // A fresh cache, since the old one would answer with the 3.11.4 already found on this PATH.
  RuntimeCache rt2;
  FakeRuntime("python", "echo no digits here");
  auto bad = ResolveCommand(spec, rt2, bin);
  ASSERT_FALSE(bad.ok());
  // python3 still fails with exit code 2, so the message reported is the one of the last candidate
  // tried.
  EXPECT_EQ(CodeOf(bad.err())->Message, "runtime_missing: " + bin +
                                            "/python --version: cannot parse \"no digits here\"");

  RuntimeCache rt3;
  // No candidate exists at all on this PATH, which gives a message of its own without a path or a
  // version.
  auto none = ResolveCommand(spec, rt3, "/nonexistent");
  EXPECT_EQ(CodeOf(none.err())->Message, "runtime_missing: python not found in PATH");
  EXPECT_THAT(CodeOf(none.err())->Data->UserMessage, HasSubstr("Python 3 >3.10"));
}

TEST_F(RuntimeFixture, EntryMissingCases) {
  RuntimeCache rt;
  // The four ways to have no entry: a file that is not there, a directory in its place, an unknown
  // runtime even though main.js exists, and a command map without a build for this platform.
  struct {
    std::string manifest, message;
  } cases[] = {
      {R"({"id":"e-plug","entry":{"runtime":"binary","command":"nope"}})",
       "entry_missing: " + plugin + "/nope"},
      {R"({"id":"e-plug","entry":{"runtime":"binary","command":"sub"}})",
       "entry_missing: " + plugin + "/sub"},
      {R"({"id":"e-plug","entry":{"runtime":"ruby","command":"main.js"}})",
       "entry_missing: unknown runtime ruby"},
      {R"({"id":"e-plug","entry":{"runtime":"binary","command":{"plan9-mips":"x"}}})",
       "entry_missing: entry.command has no build for " + platform::OSName() + "-" +
           platform::ArchName()},
  };
  for (const auto& c : cases) {
    auto r = ResolveCommand(Spec(c.manifest), rt, bin);
    ASSERT_FALSE(r.ok());
    auto e = CodeOf(r.err());
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->Data->Reason, "entry_missing");
    // The precise cause stays in the message; the user sees the same advice in all four cases.
    EXPECT_EQ(e->Data->UserMessage, "Plugin e-plug bị thiếu tệp chạy. Hãy cài lại plugin.");
  }
}

// ---- log rotation ---------------------------------------------------------------------------

TEST(RotWriterTest, RotatesKeepingFourOlderFiles) {
  std::string dir = TempDir();
  std::string path = dir + "/p.log";
  auto w = RotWriter::Open(path, 10, 5);
  ASSERT_TRUE(w.ok());
  // A write larger than the limit into an empty file is written whole.
  EXPECT_EQ(w.value()->Write("0123456789ABCDEF"), 16u);
  // Each write rotates first, since 6 + 6 = 12 is over the limit of 10. After 'f' the files hold
  // f, e, d, c and b, and both the 16-byte file and 'a' have been deleted.
  for (char c = 'a'; c <= 'f'; ++c) EXPECT_EQ(w.value()->Write(std::string(6, c)), 6u);
  EXPECT_FALSE(w.value()->Close());
  EXPECT_EQ(w.value()->Write("dropped"), 7u) << "writes report success even when closed";
  auto names = ReadDirNames(dir);
  EXPECT_EQ(names.value(), (std::vector<std::string>{"p.log", "p.log.1", "p.log.2", "p.log.3", "p.log.4"}));
  // Also shows that "dropped" was not written, although the closed writer reported its seven
  // bytes.
  EXPECT_EQ(ReadFile(path).value(), "ffffff");
  EXPECT_EQ(ReadFile(path + ".1").value(), "eeeeee");
  EXPECT_EQ(ReadFile(path + ".4").value(), "bbbbbb") << "the oldest ones are deleted";
  // Reopening continues from the file's size.
  auto w2 = RotWriter::Open(path, 10, 5);
  // 6 + 4 = 10 reaches the limit but does not pass it, so this is appended. If reopening counted
  // from zero, the next write would not rotate.
  w2.value()->Write("gggg");
  EXPECT_EQ(ReadFile(path).value(), "ffffffgggg");
  // 10 + 1 = 11 is over the limit, so the file rotates and the new one holds only this byte.
  w2.value()->Write("h");
  EXPECT_EQ(ReadFile(path).value(), "h");
  RemoveAll(dir);
}

// ---- crash arithmetic ---------------------------------------------------------------------

TEST(CrashMathTest, BackoffDoublesUpToTheCap) {
  using std::chrono::seconds;
  std::vector<int64_t> got;
  for (int n = 1; n <= 7; ++n) {
    got.push_back(std::chrono::duration_cast<seconds>(BackoffDelay(n, seconds(1), seconds(30))).count());
  }
  // The sixth delay would be 32 seconds and is cut to 30, where the following ones stay.
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30}));
  // Doubling 20 twice would give 80; the cap of 30 is already passed at the first doubling.
  EXPECT_EQ(BackoffDelay(3, seconds(20), seconds(30)), seconds(30));
  // Leading units that are zero are left out, lower ones are kept: 90 seconds is "1m30s" but a
  // full hour is "1h0m0s".
  EXPECT_EQ(WindowText(seconds(600)), "10m0s");
  EXPECT_EQ(WindowText(seconds(90)), "1m30s");
  EXPECT_EQ(WindowText(seconds(3600)), "1h0m0s");
}

TEST(CrashMathTest, DefaultsFillZeroAndNegative) {
  Options o;
  o.HealthInterval = milliseconds(-1);
  // Small but positive, so it must survive; this is what lets tests shorten the durations.
  o.IdleTimeout = milliseconds(50);
  o.RestartWindow = Duration::zero();
  o.MaxRestarts = 0;
  o.MaxGarbageLines = -3;
  Options d = ApplyDefaults(o);
  EXPECT_EQ(d.HealthInterval, seconds(15));
  EXPECT_EQ(d.IdleTimeout, milliseconds(50));
  EXPECT_EQ(d.RestartWindow, seconds(600));
  EXPECT_EQ(d.MaxRestarts, 5);
  EXPECT_EQ(d.MaxGarbageLines, 20);
}

// Every field ApplyDefaults fills comes back as the declared default, so the
// two can never disagree.
TEST(CrashMathTest, ZeroedOptionsComeBackAsTheDeclaredDefaults) {
  // Left untouched, so it holds the values written in the struct, and the test needs no copy of
  // the numbers. A new field that ApplyDefaults fills has to be added both to the zeroing and to
  // the comparisons below.
  const Options declared;
  Options zeroed;
  zeroed.HealthInterval = zeroed.HealthTimeout = zeroed.DescribeTimeout = zeroed.ShutdownGrace =
      zeroed.BackoffBase = zeroed.BackoffMax = zeroed.RestartWindow = zeroed.IdleTimeout = Duration::zero();
  zeroed.MaxRestarts = zeroed.MaxGarbageLines = 0;
  Options d = ApplyDefaults(zeroed);
  EXPECT_EQ(d.HealthInterval, declared.HealthInterval);
  EXPECT_EQ(d.HealthTimeout, declared.HealthTimeout);
  EXPECT_EQ(d.DescribeTimeout, declared.DescribeTimeout);
  EXPECT_EQ(d.ShutdownGrace, declared.ShutdownGrace);
  EXPECT_EQ(d.BackoffBase, declared.BackoffBase);
  EXPECT_EQ(d.BackoffMax, declared.BackoffMax);
  EXPECT_EQ(d.RestartWindow, declared.RestartWindow);
  EXPECT_EQ(d.IdleTimeout, declared.IdleTimeout);
  EXPECT_EQ(d.MaxRestarts, declared.MaxRestarts);
  EXPECT_EQ(d.MaxGarbageLines, declared.MaxGarbageLines);
}

TEST(DescribeCheckTest, ProblemsInOrder) {
  // One capability of the plugin's own and one alias that points to another plugin; the last check
  // depends on that difference.
  auto m = ManifestFrom(R"({"id":"abc","version":"1.0.0","capabilities":[
      {"id":"abc.one"},{"id":"abc.alias","alias":{"plugin":"other","capability":"o.x"}}]})");
  auto r = [](std::string proto, std::string id, std::string ver, std::vector<std::string> caps) {
    contract::DescribeResult d;
    d.Protocol = proto;
    d.ID = id;
    d.Version = ver;
    d.Capabilities = caps;
    return d;
  };
  // A plugin need not list what the manifest declares: an empty list passes.
  EXPECT_EQ(CheckDescribe(m, r("kavo-sidecar/1", "abc", "1.0.0", {})), "");
  EXPECT_EQ(CheckDescribe(m, r("kavo-sidecar/1", "abc", "1.0.0", {"abc.one"})), "");
  // Protocol, id and version are all wrong here and only the protocol is reported. The next lines
  // repair one problem at a time, which fixes the order: protocol, id, version, capabilities.
  EXPECT_EQ(CheckDescribe(m, r("v2", "x", "1.0", {})), "protocol \"v2\" != \"kavo-sidecar/1\"");
  EXPECT_EQ(CheckDescribe(m, r("kavo-sidecar/1", "x", "1.0", {})), "id \"x\" != manifest \"abc\"");
  EXPECT_EQ(CheckDescribe(m, r("kavo-sidecar/1", "abc", "1.0", {})),
            "version \"1.0\" != manifest \"1.0.0\"");
  // abc.one passes, so the problem named is the alias, which a plugin may not claim as its own.
  EXPECT_EQ(CheckDescribe(m, r("kavo-sidecar/1", "abc", "1.0.0", {"abc.one", "abc.alias"})),
            "capability \"abc.alias\" not declared (non-alias) in manifest");
}

TEST(SemaphoreTest, ServesInArrivalOrderAndGivesUpWithTheContext) {
  FairSemaphore sem(1);
  // Takes the only unit, so the three threads below have to queue up behind the test.
  ASSERT_FALSE(sem.Acquire(Context::Background()));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&, i] {
      ASSERT_FALSE(sem.Acquire(Context::Background()));
      {
        std::lock_guard<std::mutex> l(mu);
        // Recorded while the unit is still held; after Release the next thread could get in first
        // and spoil the order.
        order.push_back(i);
      }
      sem.Release();
    });
    std::this_thread::sleep_for(milliseconds(30));  // fixes the arrival order only
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(20));
  // Arrives fourth while no unit is free, so it can only run into its 20 ms deadline.
  EXPECT_TRUE(sem.Acquire(ctx).Is(ErrKind::kDeadline));
  // Starts the chain: the unit goes to thread 0, whose own Release passes it to 1, and then to 2.
  sem.Release();
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // Had the waiter that gave up kept its place in the queue, the last Release would have handed it
  // the unit and this call would block.
  ASSERT_FALSE(sem.Acquire(Context::Background())) << "no unit was lost";
  cancel();
}

}  // namespace
}  // namespace kavo::pluginmgr
