// The session: framing corner cases that real clients never produce,
// classification, the handshake, cancellation, the lazy service and
// shutdown.
#include "core/facade/mcp/server.h"

#include <gtest/gtest.h>

#include "core/facade/mcp/testutil.h"

namespace kavo::mcp {
namespace {

using namespace testing;

// Runs a whole session over `input` (no connector) and returns its output.
std::vector<std::string> RunLines(const std::string& input) {
  // The whole input is queued and closed before the session starts, so Serve takes the
  // end-of-input path and returns only after every request task has finished. The output read
  // afterwards is therefore complete.
  FeedReader in;
  in.Feed(input);
  in.Close();
  LineWriter out;
  Err e = Serve(Context::Background(), in, out, Logger(), nullptr, "1.2.0");
  EXPECT_FALSE(e) << e.Text();
  return out.RawLines();
}

// Lines are compared as text, not as parsed JSON, so member order, the spelling of ids and the
// escaping are checked as well.
struct RawCase {
  const char* name;
  std::string input;
  std::vector<std::string> want;  // exact lines, in any order
};

TEST(RawLines, Table) {
  // With reads of at most 64 KiB, a line of this size takes more than 80 of them, so ReadLines has
  // to assemble it in its pending string.
  const std::string big(5 << 20, 'x');
  std::vector<RawCase> cases = {
      {"spaces only", "    \t  \n", {}},
      {"empty line", "\n\n", {}},
      {"empty batch", "[]\n", {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"empty batch"}})"}},
      {"batch of two is answered line by line",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":"b","method":"ping"}])" "\n",
       {R"({"jsonrpc":"2.0","id":1,"result":{}})", R"({"jsonrpc":"2.0","id":"b","result":{}})"}},
      {"batch member that is not a request",
       R"([{"jsonrpc":"2.0","id":2,"method":"ping"}, 5])" "\n",
       {R"({"jsonrpc":"2.0","id":2,"result":{}})",
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: cannot read a number as a request"}})"}},
      {"id null is a notification", R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n", {}},
      {"a response from the client", R"({"jsonrpc":"2.0","id":4,"result":{}})" "\n", {}},
      {"neither method nor id", R"({"jsonrpc":"2.0"})" "\n",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"missing method"}})"}},
      {"ids are echoed as written", R"({"id":1.50,"method":"ping"})" "\n" R"({"id":"7","method":"ping"})" "\n",
       {R"({"jsonrpc":"2.0","id":1.50,"result":{}})", R"({"jsonrpc":"2.0","id":"7","result":{}})"}},
      {"unknown method, text unescaped", R"({"id":3,"method":"a<b&c>"})" "\n",
       {R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: a<b&c>"}})"}},
      {"templates and log level", R"({"id":5,"method":"resources/templates/list"})" "\n" R"({"id":6,"method":"logging/setLevel","params":{"level":"debug"}})",
       {R"({"jsonrpc":"2.0","id":5,"result":{"resourceTemplates":[]}})", R"({"jsonrpc":"2.0","id":6,"result":{}})"}},
      {"prompts and resources without a core", R"({"id":8,"method":"prompts/list"})" "\n" R"({"id":9,"method":"resources/list"})" "\n",
       {R"({"jsonrpc":"2.0","id":8,"result":{"prompts":[]}})", R"({"jsonrpc":"2.0","id":9,"result":{"resources":[]}})"}},
      {"a 5 MiB line", R"({"id":10,"method":"ping","params":{"pad":")" + big + "\"}}\n",
       {R"({"jsonrpc":"2.0","id":10,"result":{}})"}},
  };
  // Each case gets a session of its own. Both sides are sorted because every request runs on its
  // own task, and two replies may be written in either order.
  for (const RawCase& c : cases) {
    std::vector<std::string> got = RunLines(c.input);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;
  }
}

// "[1," fails in HandleLine as a batch; the others fail in ParseRequest. Where the text does hold
// a readable id, as with "method":7, the reply still carries null, because a failed parse leaves
// HandleMessage no request to take the id from.
TEST(RawLines, MalformedInputGetsParseErrorsWithIdNull) {
  for (const char* line : {"{bad", "[1,", R"({"id":1,"method":7})", R"({"id":1,"method":"ping","jsonrpc":2})",
                           "\"just text\"", "42"}) {
    std::vector<std::string> got = RunLines(std::string(line) + "\n");
    // Fatal, since the only line is indexed next.
    ASSERT_EQ(got.size(), 1u) << line;
    auto j = ParseJson(got[0]);
    ASSERT_TRUE(j.ok());
    EXPECT_TRUE((*j)["id"].is_null()) << line;
    EXPECT_EQ((*j)["error"]["code"], -32700) << line;
    EXPECT_TRUE(HasPrefix((*j)["error"]["message"].get<std::string>(), "parse error: ")) << line;
  }
}

// ReadLines hands over what is left in its pending string once the input ends; without that step a
// final request lacking "\n" would be lost.
TEST(RawLines, LastLineWithoutLineFeedIsHandled) {
  EXPECT_EQ(RunLines(R"({"id":1,"method":"ping"})"),
            std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})"});
}

// A known version is echoed. An unknown one, a missing one and one of the wrong type all get the
// default, since Initialize treats unreadable params as an empty request and not as an error.
TEST(Handshake, ProtocolVersions) {
  struct {
    Json params;
    const char* want;
  } cases[] = {
      {Json{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {Json{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
      {Json{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
      {Json{{"protocolVersion", "1999-01-01"}}, "2025-06-18"},
      {Json::object(), "2025-06-18"},
      {Json{{"protocolVersion", 5}}, "2025-06-18"},
  };
  CountingConnector conn;
  Session s(conn.Get());
  int id = 1;
  // One session takes all the handshakes: Initialize stores nothing, so it may be repeated and
  // later requests do not depend on it.
  for (const auto& c : cases) {
    Json r = s.Call(std::to_string(id++), "initialize", c.params);
    EXPECT_EQ(r["result"]["protocolVersion"], c.want) << c.params;
    EXPECT_EQ(r["result"]["serverInfo"], (Json{{"name", "kavo-media"}, {"version", "1.2.0"}}));
    EXPECT_EQ(r["result"]["capabilities"],
              (Json{{"prompts", Json::object()}, {"resources", Json::object()}, {"tools", {{"listChanged", true}}}}));
    // The quotes inside the instructions must survive encoding and decoding.
    EXPECT_NE(r["result"]["instructions"].get<std::string>().find("\"async\": true rồi dùng kavo_job_status."),
              std::string::npos);
  }
  EXPECT_EQ(s.Call("99", "ping")["result"], Json::object());
  // Neither the handshake nor ping connects to the core.
  EXPECT_EQ(conn.connects->load(), 0);
  s.CloseInput();
  EXPECT_FALSE(s.Wait());
  EXPECT_TRUE(s.logs.Has("initialize from"));
}

// The constructor replaces the empty version, so the handshake never reports an empty string.
TEST(Session, EmptyVersionIsDev) {
  FeedReader in;
  in.Feed(R"({"id":1,"method":"initialize","params":{}})" "\n");
  in.Close();
  LineWriter out;
  ASSERT_FALSE(Serve(Context::Background(), in, out, Logger(), nullptr, ""));
  EXPECT_EQ(out.Lines().at(0)["result"]["serverInfo"]["version"], "dev");
}

// A capability whose run waits for its context; `started` fires when it runs.
struct BlockingCall {
  std::shared_ptr<FakeService> svc = std::make_shared<FakeService>();
  std::shared_ptr<Signal> started = std::make_shared<Signal>();
  std::shared_ptr<Signal> release = std::make_shared<Signal>();
  std::shared_ptr<std::atomic<bool>> saw_cancel = std::make_shared<std::atomic<bool>>(false);

  BlockingCall() {
    svc->caps = {Cap("echo.slow", "echo_slow")};
    auto st = started;
    auto rel = release;
    auto saw = saw_cancel;
    // The callback captures the shared pointers and not this, so they stay valid for as long as a
    // request task holds the service.
    svc->invoke = [st, rel, saw](const Context& ctx, const std::string&, const Json&,
                                 const contract::ProgressSink&) -> contract::JobOutcome {
      // Fired before the wait, so a test that sees it knows the call is running. Further calls
      // fire the same signal again.
      st->Fire();
      // Either signal ends the wait. The context is looked at afterwards, so when both have fired
      // the call reports cancellation.
      WaitAny({ctx.Done(), *rel});
      contract::Job j;
      j.ID = "job_slow";
      if (ctx.IsDone()) {
        saw->store(true);
        j.Status = contract::kJobCancelled;
        return contract::JobOutcome(j, contract::NewError(contract::kCodeCancelled, "cancelled", "Đã huỷ"));
      }
      j.Status = contract::kJobDone;
      return j;
    };
  }
};

// The id is pasted in as raw JSON: pass 7 for a number and "\"last\"" for a string.
std::string CallLine(const std::string& id, const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":{"prompt":"x"}}})";
}

TEST(Cancellation, MatchesTheRawIdAndSuppressesTheResponse) {
  BlockingCall b;
  CountingConnector conn{b.svc};
  Session s(conn.Get());
  s.Send(CallLine("7", "echo_slow"));
  // Waits until the call is inside invoke. Cancelled any earlier, it might never get there, and
  // saw_cancel would stay false.
  ASSERT_TRUE(b.started->WaitFor(20s));
  // "7" is another id than 7.
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7","reason":"x"}})");
  // The ping serves as a fence. Lines are handled in arrival order, so its reply shows that the
  // notification before it has been dealt with.
  EXPECT_EQ(s.Call("8", "ping")["result"], Json::object());
  EXPECT_FALSE(b.saw_cancel->load());
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"user"}})");
  // release is never fired and the end of input waits without a time limit, so the session can
  // finish only because the second notification reached the call.
  s.CloseInput();
  EXPECT_FALSE(s.Wait());
  EXPECT_TRUE(b.saw_cancel->load());
  // HandleNotification sets the cancelled flag before it cancels the context. By the time the call
  // returns, RunRequest sees the flag and drops the answer.
  EXPECT_EQ(FindResponse(s.out.Lines(), "7"), nullptr);
  EXPECT_TRUE(s.logs.Has("request 7 cancelled by client: user"));
  EXPECT_FALSE(s.logs.Has("request \\\"7\\\" cancelled"));
}

// An unknown id, params that are not an object and an unfamiliar method must neither produce a
// reply nor end the session. Only the unfamiliar method leaves a log record.
TEST(Cancellation, UnknownIdsAndOtherNotifications) {
  Session s(nullptr);
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})");
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":"nonsense"})");
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/whatever"})");
  // Its reply proves that the loop got past all four notifications.
  EXPECT_EQ(s.Call("1", "ping")["result"], Json::object());
  s.CloseInput();
  EXPECT_FALSE(s.Wait());
  // The single line is the ping's reply; notifications are not answered, not even with an error.
  EXPECT_EQ(s.out.Lines().size(), 1u);
  EXPECT_TRUE(s.logs.Has("ignored notification notifications/whatever"));
  EXPECT_FALSE(s.logs.Has("ignored notification notifications/initialized"));
  EXPECT_FALSE(s.logs.Has("cancelled by client"));
}

TEST(Shutdown, EndOfInputStillAnswersRunningCalls) {
  BlockingCall b;
  CountingConnector conn{b.svc};
  Session s(conn.Get());
  s.Send(CallLine("1", "echo_slow"));
  ASSERT_TRUE(b.started->WaitFor(20s));
  // The input ends while the call is still blocked and the release comes after it, so the reply
  // depends on Run waiting for its request tasks.
  s.CloseInput();
  b.release->Fire();
  EXPECT_FALSE(s.Wait());
  // Kept in a variable because the pointer found below refers to one of its elements.
  std::vector<Json> lines = s.out.Lines();
  const Json* r = FindResponse(lines, "1");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ((*r)["result"]["isError"], false);
  EXPECT_EQ(conn.cleanups->load(), 1);
}

TEST(Shutdown, InterruptCancelsRunningCallsAndReleasesTheService) {
  BlockingCall b;
  CountingConnector conn{b.svc};
  Session s(conn.Get());
  for (int i = 1; i <= 5; i++) s.Send(CallLine(std::to_string(i), "echo_slow"));
  // The signal reports the first call to run. The other four may still be on their way, so the
  // interrupt meets requests at different stages.
  ASSERT_TRUE(b.started->WaitFor(20s));
  // Nothing releases the calls, so they can end only through their contexts, which descend from
  // the one cancelled here.
  s.Interrupt();
  // An interrupt is an orderly end: Run returns a read error only after the input itself has
  // ended.
  EXPECT_FALSE(s.Wait());
  EXPECT_TRUE(b.saw_cancel->load());
  // Close clears the cleanup after running it, so it runs once however many calls shared the
  // service.
  EXPECT_EQ(conn.cleanups->load(), 1);
  EXPECT_TRUE(s.logs.Has("context done, shutting down"));
}

TEST(Shutdown, GraceRunsOutForCallsThatIgnoreTheirContext) {
  auto svc = std::make_shared<FakeService>();
  svc->caps = {Cap("echo.stuck", "echo_stuck")};
  auto started = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  // Ignores its context on purpose: cancelling has no effect and only release ends the call.
  svc->invoke = [started, release](const Context&, const std::string&, const Json&,
                                   const contract::ProgressSink&) -> contract::JobOutcome {
    started->Fire();
    release->Wait();
    return contract::Job{};
  };
  // The cleanup is what lets the stuck call go (as closing a service does).
  auto cleanup_release = release;
  // Run calls Close after the grace has passed and then waits for the remaining tasks with no
  // limit. The cleanup has to free the call between those two steps, or the session would never
  // return.
  contract::Connector connect = [svc, cleanup_release](const Context&) -> Result<contract::Connection> {
    return contract::Connection{svc, [cleanup_release] { cleanup_release->Fire(); }};
  };
  // A short grace in place of the usual 5 s keeps the test quick; the same value appears in the
  // log record checked below.
  Session s(connect, 50ms);
  s.Send(CallLine("1", "echo_stuck"));
  // Ensures that the service is connected and the call is stuck before the interrupt. Otherwise
  // the call could find the service closed and finish within the grace.
  ASSERT_TRUE(started->WaitFor(20s));
  s.Interrupt();
  EXPECT_FALSE(s.Wait());
  EXPECT_TRUE(s.logs.Has("in-flight requests did not finish within 50ms"));
}

TEST(Service, ConnectsLazilyAndRetriesAfterAFailure) {
  auto svc = std::make_shared<FakeService>();
  svc->caps = {Cap("echo.image", "echo_image")};
  CountingConnector conn{svc};
  // Only the first attempt fails. The failure is not remembered, so the next request tries again.
  conn.failures->store(1);
  Session s(conn.Get());
  // The failed attempt: tools/list answers with the static tools alone, a
  // tool call reports the connector's message.
  Json tools = s.Call("1", "tools/list")["result"]["tools"];
  // These three need no service, so the list is shorter but the request itself does not fail.
  EXPECT_EQ(tools.size(), 3u);
  EXPECT_TRUE(s.logs.Has("connect failed: core unreachable"));
  // The next request connects.
  tools = s.Call("2", "tools/list")["result"]["tools"];
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[3]["name"], "echo_image");
  // A third request on the connected service. Two attempts in all, one failed and one successful,
  // show that it reused the stored service.
  s.Call("3", "tools/list");
  EXPECT_EQ(conn.connects->load(), 2);
  s.CloseInput();
  EXPECT_FALSE(s.Wait());
  EXPECT_EQ(conn.cleanups->load(), 1);
}

// The same failure surfaces in two ways. A tool call succeeds as a request and carries isError
// with the user message, while prompts/get returns a protocol error with the internal text.
TEST(Service, NoConnectorAndNilService) {
  Session none(nullptr);
  Json r = none.Call("1", "tools/call", Json{{"name", "kavo_list_capabilities"}});
  EXPECT_EQ(r["result"]["isError"], true);
  EXPECT_EQ(r["result"]["content"][0]["text"], "Không kết nối được Kavo Media Core");
  r = none.Call("2", "prompts/get", Json{{"name", "a/b"}});
  EXPECT_EQ(r["error"]["code"], -32603);
  EXPECT_TRUE(HasPrefix(r["error"]["message"].get<std::string>(), "service unavailable: no connector"));

  auto cleaned = std::make_shared<std::atomic<int>>(0);
  // The connector reports success but yields no service. Server::Service then runs the cleanup at
  // once and does not store it, so Close has nothing left to run.
  Session nil([cleaned](const Context&) -> Result<contract::Connection> {
    return contract::Connection{nullptr, [cleaned] { cleaned->fetch_add(1); }};
  });
  r = nil.Call("1", "tools/call", Json{{"name", "kavo_job_status"}, {"arguments", {{"jobId", "job_x"}}}});
  EXPECT_EQ(r["result"]["content"][0]["text"], "Không kết nối được Kavo Media Core");
  // Counted while the session is still open, so the one cleanup belongs to the attempt and not to
  // the shutdown.
  EXPECT_EQ(cleaned->load(), 1);
}

// SafeHandle turns an exception into the reply of that one request. The ping at the end shows that
// the session goes on serving.
TEST(Service, PanicInAHandlerIsAnInternalError) {
  auto svc = std::make_shared<FakeService>();
  svc->panic_on_caps = true;
  CountingConnector conn{svc};
  Session s(conn.Get());
  Json r = s.Call("1", "tools/list");
  EXPECT_EQ(r["error"]["code"], -32603);
  EXPECT_EQ(r["error"]["message"], "internal error: catalogue exploded");
  EXPECT_TRUE(s.logs.Has("panic in tools/list: catalogue exploded"));
  EXPECT_EQ(s.Call("2", "ping")["result"], Json::object());
}

// Many calls at once, cancellations racing completions, and an interrupt
// with calls in flight: every request gets at most one response, every
// uncancelled one exactly one, and the lines never interleave.
TEST(Concurrency, ManyCallsCancelsAndShutdown) {
  auto svc = std::make_shared<FakeService>();
  svc->caps = {Cap("echo.quick", "echo_quick")};
  svc->invoke = [](const Context& ctx, const std::string&, const Json& input,
                   const contract::ProgressSink& sink) -> contract::JobOutcome {
    // Five progress reports, at 0, 25, 50, 75 and 100, unless the context ends first. They share
    // the output with the replies, which puts load on the write lock.
    for (int pct = 0; pct <= 100 && !ctx.IsDone(); pct += 25) {
      if (sink) sink(contract::ProgressParams{"job", "render", pct, "m", 0, ""});
    }
    contract::Job j;
    j.ID = "job_" + input.value("n", std::string());
    j.Status = ctx.IsDone() ? contract::kJobCancelled : contract::kJobDone;
    if (ctx.IsDone()) return contract::JobOutcome(j, contract::NewError(contract::kCodeCancelled, "cancelled"));
    return j;
  };
  CountingConnector conn{svc};
  Session s(conn.Get());
  constexpr int kCalls = 200;
  // The progress token repeats the id, so each call has a token of its own.
  for (int i = 0; i < kCalls; i++) {
    std::string id = std::to_string(i);
    s.Send(R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"method":"tools/call","params":{"name":"echo_quick","_meta":{"progressToken":)" + id +
           R"(},"arguments":{"n":")" + id + R"("}}})");
    // Cancels 67 of the 200 calls: 0, 3 and so on up to 198. The notification directly follows its
    // call and may arrive before, during or after the run, so a cancelled call may or may not have
    // a reply.
    if (i % 3 == 0) {
      s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}");
    }
  }
  // Waits for the 133 uncancelled calls only; waiting for a cancelled one might never end.
  ASSERT_TRUE(s.out.WaitFor([&](const std::vector<Json>& lines) {
    for (int i = 0; i < kCalls; i++) {
      if (i % 3 != 0 && FindResponse(lines, std::to_string(i)) == nullptr) return false;
    }
    return true;
  }));
  // Sent just before the interrupt, which may come before the line is even read, so nothing is
  // asserted about a reply to it.
  s.Send(CallLine("\"last\"", "echo_quick"));
  s.Interrupt();
  EXPECT_FALSE(s.Wait());
  std::map<std::string, int> responses;
  for (const Json& l : s.out.Lines()) {
    // Progress notifications have no id and are skipped. Dump keeps a number and a string with the
    // same digits apart.
    if (l.contains("id")) responses[Dump(l["id"])]++;
  }
  // Calls without a reply are absent from the map, so this checks for at most one. Together with
  // the wait above, it means exactly one for each uncancelled call.
  for (const auto& [id, n] : responses) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(conn.cleanups->load(), 1);
}

}  // namespace
}  // namespace kavo::mcp
