// The remote connector against a scripted stand-in for a core (plain
// cpp-httplib routes): event-stream parsing, error answers, reconnection,
// cancellation and the probe. The real core is exercised in tests/cli.
#include "core/facade/cli/remote.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "core/base/mutex.h"
#include "core/contract/errors.h"
#include "core/facade/cli/plain_http.h"
#include "core/facade/cli/sse.h"
#include "core/platform/fs.h"
#include "core/platform/tempdir.h"

namespace kavo::cli {
namespace {

using namespace std::chrono_literals;

// ---- the event-stream reader ----------------------------------------------------------

std::string EventData(const std::string& type, const std::string& status, int pct) {
  Json j = {{"job", {{"id", "job_1"}, {"status", status}, {"pct", pct}}}};
  // With an empty type the key is left out altogether, which lets a case show when the stream's
  // event name steps in.
  if (!type.empty()) j["type"] = type;
  return Dump(j);
}

// Feeds whole streams to the reader and compares each event flattened to "type/status/pct". Absent
// fields show as defaults: a job without "pct" reads 0, and an event with neither type nor name
// begins with a slash, as in "/running/50".
TEST(SSEReaderTest, Table) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;  // "type/status/pct" of each event
  };
  const std::string progress = EventData("progress", "running", 40);
  const std::string untyped = EventData("", "running", 50);
  const std::string done = EventData("done", "done", 100);
  const std::vector<Case> cases = {
      {"one event", "event: progress\ndata: " + progress + "\n\n", {"progress/running/40"}},
      {"no space after colon", "data:" + progress + "\n\n", {"progress/running/40"}},
      {"carriage returns", "data: " + progress + "\r\n\r\n", {"progress/running/40"}},
      {"name fills a missing type", "event: cancelled\ndata: " + untyped + "\n\n", {"cancelled/running/50"}},
      {"comments, ids and retry ignored", ": ping\nid: 7\nretry: 10\ndata: " + progress + "\n\n",
       {"progress/running/40"}},
      {"two data lines joined by a line feed",
       "data: {\"type\":\"progress\",\ndata: \"job\":{\"id\":\"job_1\",\"status\":\"queued\"}}\n\n",
       {"progress/queued/0"}},
      {"undecodable data dropped, reading goes on", "data: {nope\n\ndata: " + progress + "\n\n",
       {"progress/running/40"}},
      {"name cleared after a dispatch without data", "event: done\n\ndata: " + untyped + "\n\n", {"/running/50"}},
      {"last event without its blank line", "data: " + progress + "\n\ndata: " + done,
       {"progress/running/40", "done/done/100"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    Err e = ReadSSE(c.stream, [&](contract::JobEvent& ev) {
      got.push_back(ev.Type + "/" + ev.Job.Status + "/" + std::to_string(ev.Job.Pct));
      return true;
    });
    // No case expects an error, not even the one with undecodable data: the reader drops that
    // event and carries on.
    EXPECT_FALSE(e) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Feeds three events one byte at a time, so line ends and blank lines fall on chunk borders. The
// callback returns false at the second, and the third must never reach it.
TEST(SSEReaderTest, FedByteByByteAndStoppedByTheCallback) {
  std::string stream = "data: " + EventData("progress", "running", 1) + "\n\ndata: " +
                       EventData("done", "done", 100) + "\n\ndata: " + EventData("progress", "running", 2) + "\n\n";
  int seen = 0;
  SSEReader reader([&](contract::JobEvent& ev) {
    ++seen;
    return ev.Type != "done";
  });
  // Moves on only after Feed returned true, so it stays on the byte at which the callback stopped
  // the reader. That is why it ends below the stream's size.
  size_t fed = 0;
  while (fed < stream.size() && reader.Feed(stream.substr(fed, 1))) ++fed;
  EXPECT_TRUE(reader.Stopped());
  EXPECT_EQ(seen, 2);
  EXPECT_LT(fed, stream.size());
}

// ---- addresses ------------------------------------------------------------------------

TEST(BaseURLTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "http://127.0.0.1:8600"},
      {":9000", "http://127.0.0.1:9000"},
      {"localhost:1234", "http://localhost:1234"},
      {"http://127.0.0.1:8600/", "http://127.0.0.1:8600"},
      {"https://core.example//", "https://core.example"},
  };
  // The last case carries two slashes to show that more than one is removed.
  for (const auto& [in, want] : cases) EXPECT_EQ(BaseURL(in), want) << in;
}

// ---- a scripted core -----------------------------------------------------------------

class FakeCore {
 public:
  FakeCore() {
    // The system picks a free port, so test processes running side by side do not collide.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // Polls until the server accepts, for about 2000 × 5 ms = 10 s at most, so no test sends its
    // first request too early.
    for (int i = 0; i < 2000 && !svr_.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~FakeCore() {
    // Fired before the stop, so that handlers waiting on it return and the join does not have to
    // sit out their waits.
    release_.Fire();
    svr_.stop();
    thread_.join();
  }
  // The trailing slash makes tests that pass this to NewRemote depend on its being trimmed. Addr
  // has no scheme, the form the probe tests put into the environment.
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  httplib::Server svr_;
  Signal release_;  // ends handlers that wait
  // Atomic because handlers run on the server's threads while the test reads it. Only the probe
  // tests' health handler counts here.
  std::atomic<int> requests_{0};

 private:
  int port_ = 0;
  std::thread thread_;
};

void Reply(httplib::Response& res, int status, const std::string& body, const char* type = "application/json") {
  res.status = status;
  res.set_content(body, type);
}

// Sends each answer to the same call, Job, and checks what the caller gets. The cases cover
// envelopes with and without data, statuses without an envelope, and a 200 whose body is not JSON.
TEST(RemoteTest, ErrorAnswersBecomeCodedErrors) {
  // An empty `message` means it is not compared, because the parser's wording is part of it.
  struct Case {
    int status;
    std::string body;
    int code;
    std::string message, user;
  };
  // The first envelope has no "data", and its user message is then expected to equal the plain
  // message.
  const std::vector<Case> cases = {
      {428, R"({"error":{"code":-32002,"message":"login_required"}})", -32002, "login_required", "login_required"},
      {404, R"({"error":{"code":-32025,"message":"job_not_found","data":{"retryable":false,"userMessage":"Không có job"}}})",
       -32025, "job_not_found", "Không có job"},
      {403, "", -32027, "unauthorized", "Token cục bộ không hợp lệ"},
      {401, "nope", -32027, "unauthorized", "Token cục bộ không hợp lệ"},
      {404, "", -32025, "not_found", "Không tìm thấy"},
      {500, "  boom \n", -32099, "http 500: boom", "Lỗi từ Kavo Media Core: http 500: boom"},
      {502, "", -32099, "http 502: 502 Bad Gateway", "Lỗi từ Kavo Media Core: http 502: 502 Bad Gateway"},
      {200, "{not json", -32099, "", "Phản hồi không hợp lệ từ Kavo Media Core"},
  };
  FakeCore core;
  // The handler reads this by reference during a request, while the test thread is waiting in Job;
  // it changes only between requests.
  size_t current = 0;
  core.svr_.Get(R"(/api/jobs/([^/]+))", [&](const httplib::Request&, httplib::Response& res) {
    Reply(res, cases[current].status, cases[current].body);
  });
  auto remote = NewRemote(core.Base(), "tok");
  for (current = 0; current < cases.size(); ++current) {
    const Case& c = cases[current];
    auto job = remote->Job("job_x");
    ASSERT_FALSE(job.ok()) << c.status;
    auto e = contract::AsError(job.err());
    EXPECT_EQ(e->Code, c.code) << c.status << " " << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(e->Message, c.message) << c.body;
    }
    EXPECT_EQ(e->Data->UserMessage, c.user) << c.body;
  }
}

// Records each request as one line of method, target, token and body, then compares the whole
// sequence, so a missing, extra or reordered request fails as well.
TEST(RemoteTest, RequestsCarryTokenEscapedIdsAndBodies) {
  FakeCore core;
  std::vector<std::string> seen;
  Mutex mu;
  auto Record = [&](const httplib::Request& req) {
    MutexLock l(&mu);
    // The target is the path and query as sent, escapes included, which is what the expected lines
    // spell out.
    seen.push_back(req.method + " " + req.target + " " + req.get_header_value("X-Kavo-Token") + " " + req.body);
  };
  core.svr_.Post(R"(/api/plugins/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    // The path, unlike the target, is already decoded, hence the space in "p 1". Only the call
    // route needs a "result"; the others just have to succeed.
    Reply(res, 200, req.path == "/api/plugins/p 1/call" ? R"({"result":[1,2]})" : R"({"ok":true})");
  });
  core.svr_.Delete(R"(/api/plugins/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    Reply(res, 200, R"({"ok":true})");
  });
  core.svr_.Get("/api/bundle", [&](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    Reply(res, 200, "raw bytes", "text/markdown");
  });
  auto remote = NewRemote(core.Base(), "tok");
  // NewRemote hands out a plain Service, so callers reach the optional interfaces by a cast like
  // this one.
  auto* caller = dynamic_cast<contract::PluginCaller*>(remote.get());
  auto* updater = dynamic_cast<contract::Updater*>(remote.get());
  ASSERT_NE(caller, nullptr);
  ASSERT_NE(updater, nullptr);
  Context bg = Context::Background();
  // An Err is true when it holds an error, so EXPECT_FALSE here means the call succeeded.
  EXPECT_FALSE(remote->SetEnabled(bg, "p 1", false));
  EXPECT_FALSE(remote->Remove(bg, "p 1", true));
  auto result = caller->CallPlugin(bg, "p 1", "echo.ping", Json{{"a", 1}});
  ASSERT_TRUE(result.ok()) << result.err().Text();
  EXPECT_EQ(Dump(*result), "[1,2]");
  auto file = remote->ReadBundleFile("kavo-echo", "skills/a b.md");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, "raw bytes");
  // The two escapes differ: a space becomes %20 in a path but + in a query, where the slash turns
  // into %2F. Calls without a body leave a trailing space in their line.
  const std::vector<std::string> want = {
      "POST /api/plugins/p%201/disable tok ",
      "DELETE /api/plugins/p%201?force=1 tok ",
      R"(POST /api/plugins/p%201/call tok {"method":"echo.ping","params":{"a":1}})",
      "GET /api/bundle?file=skills%2Fa+b.md&plugin=kavo-echo tok ",
  };
  EXPECT_EQ(seen, want);
}

// Covers three ways to fail: a 500, a 200 whose JSON is no array, and a route that does not exist.
// Each has to look like an empty list.
TEST(RemoteTest, ListsHideFailures) {
  FakeCore core;
  core.svr_.Get("/api/caps", [](const httplib::Request&, httplib::Response& res) { Reply(res, 500, "x"); });
  core.svr_.Get("/api/plugins", [](const httplib::Request&, httplib::Response& res) { Reply(res, 200, "null"); });
  auto remote = NewRemote(core.Base(), "tok");
  // The capability list is a shared pointer, and callers may dereference it even after a failure,
  // so it must not be null.
  ASSERT_NE(remote->Capabilities(), nullptr);
  EXPECT_TRUE(remote->Capabilities()->empty());
  EXPECT_TRUE(remote->Plugins().empty());
  EXPECT_TRUE(remote->Skills().empty());  // 404 route
}

// A core whose event stream shows the job running and then closes.
void ServeRunningJob(FakeCore& core, std::atomic<int>* streams) {
  // The submit answer says "queued" and the fetch below "running", so neither ever shows a
  // finished job and Invoke has to run out of attempts.
  core.svr_.Post("/api/jobs", [](const httplib::Request&, httplib::Response& res) {
    Reply(res, 202, R"({"jobId":"job_1","job":{"id":"job_1","status":"queued"}})");
  });
  core.svr_.Get("/api/jobs/job_1", [](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, R"({"id":"job_1","status":"running","pct":5})");
  });
  core.svr_.Get("/api/jobs/job_1/events", [streams](const httplib::Request&, httplib::Response& res) {
    ++*streams;
    // The content has a fixed length, so the stream ends right after this one event. The event has
    // its own "progress", which is what reaches the sink.
    Reply(res, 200,
          "event: progress\ndata: {\"job\":{\"id\":\"job_1\",\"status\":\"running\"},"
          "\"progress\":{\"jobId\":\"job_1\",\"stage\":\"render\",\"pct\":40}}\n\n",
          "text/event-stream");
  });
}

TEST(RemoteTest, InvokeReopensAStreamThatEndsEarlyThenGivesUp) {
  FakeCore core;
  std::atomic<int> streams{0};
  ServeRunningJob(core, &streams);
  auto remote = NewRemote(core.Base(), "tok");
  int progress = 0;
  // The default Json is null, so this call also goes through the replacement of a null input by an
  // empty object.
  auto out = remote->Invoke(Context::Background(), "x.y", Json(), [&](const contract::ProgressParams& p) {
    EXPECT_EQ(p.Stage, "render");
    ++progress;
  });
  ASSERT_FALSE(out.ok());
  auto e = contract::AsError(out.err());
  // Each stream closed cleanly and each fetch worked, so neither supplies an error and the
  // fallback message is the one returned.
  EXPECT_EQ(e->Message, "event stream ended early");
  EXPECT_EQ(e->Data->UserMessage, "Mất kết nối luồng tiến trình");
  // Six streams with five waits between them, 0.3 to 1.5 s each, so this test takes at least 4.5
  // s.
  EXPECT_EQ(streams.load(), 6);
  EXPECT_EQ(progress, 6);  // delivered again after each reconnection
  ASSERT_TRUE(out.job().has_value());
  // The stream's job has no "pct" and the submit answer none either, so a 5 can only come from GET
  // /api/jobs/job_1.
  EXPECT_EQ(out->Pct, 5);  // the last fetch
}

// Progress made before the stream opened shows only in its first event
// (the job as it stands): it still reaches the sink.
TEST(RemoteTest, InvokePassesOnTheProgressTheFirstEventShows) {
  FakeCore core;
  core.svr_.Post("/api/jobs", [](const httplib::Request&, httplib::Response& res) {
    // Only an id and no job, so `current` is empty until the first event arrives.
    Reply(res, 202, R"({"jobId":"job_1"})");
  });
  core.svr_.Get("/api/jobs/job_1/events", [](const httplib::Request&, httplib::Response& res) {
    // The first event has no "progress" of its own, so its stage, percentage and message must be
    // taken from the job.
    Reply(res, 200,
          "event: progress\ndata: {\"type\":\"progress\",\"job\":{\"id\":\"job_1\",\"status\":\"running\","
          "\"stage\":\"render\",\"pct\":40,\"message\":\"bước 2\"}}\n\n"
          "event: done\ndata: {\"type\":\"done\",\"job\":{\"id\":\"job_1\",\"status\":\"done\",\"pct\":100}}\n\n",
          "text/event-stream");
  });
  auto remote = NewRemote(core.Base(), "tok");
  std::vector<contract::ProgressParams> seen;
  auto out = remote->Invoke(Context::Background(), "x.y", Json::object(),
                            [&](const contract::ProgressParams& p) { seen.push_back(p); });
  ASSERT_TRUE(out.ok()) << out.err().Text();
  ASSERT_EQ(seen.size(), 1u);  // not for the terminal event
  EXPECT_EQ(seen[0].JobID, "job_1");
  EXPECT_EQ(seen[0].Stage, "render");
  EXPECT_EQ(seen[0].Pct, 40);
  EXPECT_EQ(seen[0].Message, "bước 2");
}

TEST(RemoteTest, CancellingInvokeCancelsTheJobEvenWhenTheCancelFails) {
  // Declared before the core: its handlers may still use them until the
  // core (and its threads) are gone.
  Signal streaming;
  std::atomic<int> cancels{0};
  FakeCore core;
  core.svr_.Post("/api/jobs", [](const httplib::Request&, httplib::Response& res) {
    Reply(res, 202, R"({"jobId":"job_1"})");
  });
  core.svr_.Get("/api/jobs/job_1/events", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      // A line starting with a colon is a comment in an event stream: it keeps the connection busy
      // without producing an event.
      std::string ping = ": ping\n\n";
      if (!sink.write(ping.data(), ping.size())) return false;
      streaming.Fire();
      // Short waits make the handler write again every 100 ms, so it notices a client that hung up
      // by a failed write, and the end of the test by the signal.
      core.release_.WaitFor(100ms);
      return !core.release_.Fired();
    });
  });
  core.svr_.Post("/api/jobs/job_1/cancel", [&](const httplib::Request&, httplib::Response& res) {
    ++cancels;
    // The refusal must not change the outcome: Invoke still fetches the job and reports
    // "cancelled".
    Reply(res, 500, "cannot");
  });
  core.svr_.Get("/api/jobs/job_1", [](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, R"({"id":"job_1","status":"cancelled"})");
  });
  auto remote = NewRemote(core.Base(), "tok");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The copy under the same name is needed because a structured binding cannot be captured by
  // reference in every language version that has them.
  std::thread canceller([&, cancel = cancel] {
    // Waiting for the first ping makes the cancel land while Invoke follows the stream, not during
    // the submit.
    streaming.WaitFor(20s);
    cancel();
  });
  // The sink is null, which Follow allows by testing it before each use.
  auto out = remote->Invoke(ctx, "x.y", Json::object(), nullptr);
  canceller.join();
  EXPECT_EQ(contract::AsError(out.err())->Code, contract::kCodeCancelled);
  // 130 is 128 + 2, the shell's convention for a program ended by an interrupt.
  EXPECT_EQ(contract::ExitCode(out.err()), 130);
  // Asked exactly once: the 500 does not lead to a second try.
  EXPECT_EQ(cancels.load(), 1);
  ASSERT_TRUE(out.job().has_value());
  // The submit answer had no job and the stream no event, so this status comes from the fetch
  // after the cancel.
  EXPECT_EQ(out->Status, "cancelled");
}

TEST(RemoteTest, SubscribeDeliversUntilTheTerminalEvent) {
  FakeCore core;
  core.svr_.Get("/api/jobs/job_1/events", [](const httplib::Request&, httplib::Response& res) {
    // The second event has no type in its data and gets "done" from the event name. The third
    // comes after the terminal event and must not be delivered.
    Reply(res, 200,
          "data: {\"type\":\"progress\",\"job\":{\"id\":\"job_1\",\"status\":\"running\"}}\n\n"
          "event: done\ndata: {\"job\":{\"id\":\"job_1\",\"status\":\"done\"}}\n\n"
          "data: {\"type\":\"progress\",\"job\":{\"id\":\"job_1\",\"status\":\"running\"}}\n\n",
          "text/event-stream");
  });
  auto remote = NewRemote(core.Base(), "tok");
  auto sub = remote->Subscribe("job_1");
  ASSERT_TRUE(sub.ok()) << sub.err().Text();
  // Never fired, so the loop below can end only because the task closed the queue.
  Signal never;
  std::vector<std::string> types;
  while (auto ev = sub->events->Pop(never)) types.push_back((*ev)->Type);
  EXPECT_EQ(types, (std::vector<std::string>{"progress", "done"}));
  sub->unsubscribe();

  // There is no route for this job, so the 404 arrives as the stream's answer. Subscribe has to
  // return it as an error and not as a subscription with an empty queue.
  auto missing = remote->Subscribe("job_2");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(contract::AsError(missing.err())->Code, contract::kCodeNotFound);
}

TEST(RemoteTest, DroppingTheRemoteEndsAnOpenSubscription) {
  FakeCore core;
  core.svr_.Get("/api/jobs/job_1/events", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      std::string ping = ": ping\n\n";
      if (!sink.write(ping.data(), ping.size())) return false;
      // The stream stays open for as long as the fake core lives, so nothing on the server's side
      // would end the subscription before the Remote goes.
      core.release_.WaitFor(100ms);
      return !core.release_.Fired();
    });
  });
  auto remote = NewRemote(core.Base(), "tok");
  auto sub = remote->Subscribe("job_1");
  ASSERT_TRUE(sub.ok());
  remote.reset();  // waits for the stream's task, which the drop ended
  Signal never;
  // The subscription shares ownership of the queue, which therefore outlives the Remote. It is
  // closed, and empty because pings are not events.
  EXPECT_FALSE(sub->events->Pop(never).has_value());
}

// ---- the plain http transport ----------------------------------------------------------

// A stream that goes silent is ended by the caller's context (the socket is
// shut), not left hanging until the core writes again; an answer without a
// body still shows its head.
TEST(PlainHTTPTransportTest, ContextEndsASilentStreamAndEmptyAnswersHaveAHead) {
  FakeCore core;
  core.svr_.Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    // The offset is the number of bytes already sent: the first call writes one comment, and the
    // second falls silent.
    res.set_chunked_content_provider("text/event-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        std::string first = ": hello\n\n";
        return sink.write(first.data(), first.size());
      }
      // Far longer than the canceller takes, so if the exchange ends promptly, the context ended
      // it and not the server.
      core.release_.WaitFor(30s);
      return false;
    });
  });
  core.svr_.Post("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  auto transport = NewPlainHTTPTransport();
  auto [ctx, cancel] = WithCancel(Context::Background());
  brain::HTTPRequest req;
  req.method = "GET";
  req.url = "http://" + core.Addr() + "/silent";
  int status = 0;
  brain::HTTPSink sink;
  sink.head = [&](const brain::HTTPResponseHead& head) { status = head.status; };
  Signal first_bytes;
  // Signals that the exchange is past its head and into the body, the point at which the cancel is
  // meant to hit.
  sink.body = [&](std::string_view) {
    first_bytes.Fire();
    return true;
  };
  // Cancelled from elsewhere while the exchange waits for bytes that never come.
  std::thread canceller([&, cancel = cancel] {
    first_bytes.WaitFor(20s);
    // Gives the client time to go back to waiting on the silent socket after its first chunk.
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  brain::HTTPOutcome out = transport->Do(ctx, req, sink);
  canceller.join();
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(out.err);
  // The head had arrived with status 200, so the failure belongs to the body.
  EXPECT_TRUE(out.body_failed);
  EXPECT_EQ(contract::AsError(out.err)->Code, contract::kCodeCancelled);
  // Lets the silent handler return now instead of after its 30 s.
  core.release_.Fire();

  brain::HTTPRequest post;
  post.method = "POST";
  post.url = "http://" + core.Addr() + "/empty";
  post.body = "";
  int empty_status = 0;
  brain::HTTPSink empty_sink;
  // The sink has no body callback, as a 204 has no body; the head must be reported nevertheless.
  empty_sink.head = [&](const brain::HTTPResponseHead& head) { empty_status = head.status; };
  brain::HTTPOutcome done = transport->Do(Context::Background(), post, empty_sink);
  EXPECT_FALSE(done.err) << done.err.Text();
  EXPECT_EQ(empty_status, 204);
  // The status text includes the number, which is why the error for an empty 502 reads "http 502:
  // 502 Bad Gateway".
  EXPECT_EQ(done.head.status_text, "204 No Content");
}

// ---- the probe -----------------------------------------------------------------------

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.svr_.Get("/api/health", [this](const httplib::Request& req, httplib::Response& res) {
      ++core_.requests_;
      // Runs on every health request of these tests, so any of them fails if the token is sent
      // before the core has proved healthy.
      EXPECT_FALSE(req.has_header("X-Kavo-Token"));
      Reply(res, 200, health_);
    });
    core_.svr_.Get("/api/caps", [this](const httplib::Request& req, httplib::Response& res) {
      std::string token = req.get_header_value("X-Kavo-Token");
      {
        MutexLock l(&mu_);
        caps_token_ = token;
      }
      // "abc" is the one token this core takes. The envelope's user text differs from the one
      // built into the client, so a test can tell which of the two it got.
      if (token != "abc") {
        Reply(res, 401,
              R"({"error":{"code":-32027,"message":"unauthorized","data":{"userMessage":"Thiếu hoặc sai token cục bộ"}}})");
        return;
      }
      Reply(res, 200, "[]");
    });
    // Only the path is set; the file does not exist until a test writes it.
    env_.Paths.TokenFile = JoinPath(dir_.Path(), "token");
    env_.Addr = core_.Addr();
  }
  std::string CapsToken() {
    MutexLock l(&mu_);
    return caps_token_;
  }
  // What the core's handlers use comes first, so that it outlives the core.
  std::string health_ = R"({"ok":true,"version":"1.2.0","pid":42})";
  Mutex mu_;
  std::string caps_token_ GUARDED_BY(mu_);  // the token the last GET /api/caps carried
  platform::TempDir dir_{"kavo-probe"};
  FakeCore core_;
  Env env_;
};

TEST_F(ProbeTest, NoTokenNoRequest) {
  // The token file is absent at this point. The second probe below finds one holding only white
  // space, which trims to the same empty token.
  auto none = ProbeCore(Context::Background(), env_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_FALSE(WriteFileAtomic(env_.Paths.TokenFile, " \n", 0600));
  none = ProbeCore(Context::Background(), env_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // The health route is the first one a probe asks, so no request there means the probe stopped at
  // the token.
  EXPECT_EQ(core_.requests_.load(), 0);
}

TEST_F(ProbeTest, HealthyCoreWithToken) {
  // The line feed is part of the file on purpose of the check below: the token found must be "abc"
  // without it.
  ASSERT_FALSE(WriteFileAtomic(env_.Paths.TokenFile, "abc\n", 0600));
  auto found = ProbeCore(Context::Background(), env_);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->token, "abc");
  EXPECT_EQ((*found)->base, "http://" + core_.Addr());
  EXPECT_EQ(CoreHealthy(Context::Background(), (*found)->base)->PID, 42);
  EXPECT_EQ(CapsToken(), "abc");  // the token was tried on a read that needs it
}

// A healthy core that refuses the token is an error of the connector, not
// a silent fall-back to an in-process service over the same data home.
TEST_F(ProbeTest, CoreRefusingTheTokenIsReported) {
  // Not the token the core expects, so the health check succeeds and the authenticated read gets
  // the 401.
  ASSERT_FALSE(WriteFileAtomic(env_.Paths.TokenFile, "stale", 0600));
  bool local_used = false;
  env_.Local = [&](const Context&) -> Result<contract::Connection> {
    local_used = true;
    return contract::NewError(-32099, "built nothing");
  };
  auto conn = Connector(env_)(Context::Background());
  EXPECT_FALSE(local_used);
  ASSERT_FALSE(conn.ok());
  auto e = contract::AsError(conn.err());
  EXPECT_EQ(e->Code, -32027);
  EXPECT_EQ(e->Message, "unauthorized");
  // This is the wording of the fake core's envelope, which shows that its error passed through
  // unchanged.
  EXPECT_EQ(e->Data->UserMessage, "Thiếu hoặc sai token cục bộ");
}

TEST_F(ProbeTest, UnhealthyCoreFallsBackToLocal) {
  ASSERT_FALSE(WriteFileAtomic(env_.Paths.TokenFile, "abc", 0600));
  // The core answers with status 200, but "ok" is false, so the body alone makes it unhealthy.
  health_ = R"({"ok":false,"version":"1.2.0"})";
  bool local_used = false;
  env_.Local = [&](const Context&) -> Result<contract::Connection> {
    local_used = true;
    return contract::NewError(-32099, "built nothing");
  };
  auto conn = Connector(env_)(Context::Background());
  EXPECT_TRUE(local_used);
  // The error from env.Local comes back as it is, without being replaced by the connector's own.
  EXPECT_EQ(contract::AsError(conn.err())->Message, "built nothing");
  // One health request was enough to decide; an unhealthy answer is not asked for again.
  EXPECT_EQ(core_.requests_.load(), 1);

  // With neither a healthy core nor a local builder, the connector has to fail with its own error
  // instead of calling an empty function.
  env_.Local = nullptr;
  auto none = Connector(env_)(Context::Background());
  auto e = contract::AsError(none.err());
  EXPECT_EQ(e->Code, contract::kCodeUnavailable);
  EXPECT_EQ(e->Message, "no local service");
}

}  // namespace
}  // namespace kavo::cli
