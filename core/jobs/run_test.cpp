/*
 * Drives the job service through Submit and Invoke against a fake plugin host and a fake cloud
 * client, and checks job records, progress, events, errors and the jobs file. A typical test
 * writes plugin manifests into an Env, sets what the fake host answers to a generate call, starts
 * the service, runs a capability and compares the outcome with what the fakes recorded. Submit
 * returns while the job is still queued, so those tests wait with WaitJob, Eventually or a Signal.
 * Invoke returns when the job has ended, so its result can be checked at once. Two tests check
 * refusals that leave no job behind, and one covers the brain body templates alone.
 */
#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/jobs/testutil.h"
#include "core/jobs/ulid.h"

namespace kavo::jobs {
namespace {

using namespace testing;

// Builds one plugin progress report. An empty stage or a pct of -1 means "keep the current value",
// while the message is taken as given, so an empty msg clears the old text.
contract::ProgressParams Progress(const std::string& stage, int pct, const std::string& msg) {
  contract::ProgressParams p;
  p.JobID = "job_foreign";  // the pipeline overrides it
  p.Stage = stage;
  p.Pct = pct;
  p.Message = msg;
  return p;
}

// A generate that blocks until its context ends and returns that context's
// error, as the plugin host does.
Result<contract::GenerateResult> BlockUntilDone(const Context& ctx, const std::string&,
                                                const contract::GenerateParams&, const contract::ProgressSink&) {
  ctx.Done().Wait();
  // The context's error is what lets the pipeline tell the endings apart: a passed deadline ends
  // the job as engine_timeout (-32005), a cancel as cancelled (-32001).
  return ctx.Error();
}

TEST(Pipeline, SubmitRunsToDoneWithEventsFilesAndRecord) {
  Env env;
  env.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image")})));
  env.host->OnGenerate([](const Context&, const std::string&, const contract::GenerateParams& p,
                          const contract::ProgressSink& sink) -> Result<contract::GenerateResult> {
    sink(Progress("render", 50, "Đang vẽ"));
    sink(Progress("", -1, ""));  // only the message changes (to empty)
    contract::GenerateResult r;
    // The path is built from the OutputDir the pipeline hands over, so the reported file lies in
    // the job's own folder.
    r.Files.push_back(contract::FileOut{JoinPath(p.OutputDir, "a.png"), "image/png", 10, 0, 8, 8, {}});
    return r;
  });
  auto svc = env.Start();
  ASSERT_TRUE(svc);

  // Hold the job until a subscriber is attached.
  auto job = svc->Submit("echo.image", Json{{"prompt", "a cat"}});
  ASSERT_TRUE(job.ok()) << job.err().Text();
  // Submit returns a snapshot taken before the run. It stays "queued" however far the job gets,
  // and later states have to be read through WaitJob or Job.
  EXPECT_EQ(job->Status, "queued");
  EXPECT_EQ(job->Stage, "queued");
  EXPECT_EQ(job->Capability, "echo.image");
  EXPECT_EQ(job->Plugin, "echo");
  // The caller sent only a prompt. The n of 1 was added on the way in, so the record holds the
  // completed input and not the raw one.
  EXPECT_EQ(job->Input, (Json{{"prompt", "a cat"}, {"n", 1}}));
  EXPECT_EQ(job->OutputDir, JoinPath(env.paths.OutputsRoot, job->ID));
  EXPECT_TRUE(IsDir(job->OutputDir));
  // 30 characters are the four of "job_" plus the 26 of a ULID.
  ASSERT_EQ(job->ID.size(), 30u);

  auto done = WaitJob(*svc, job->ID);
  EXPECT_EQ(done.Status, "done");
  EXPECT_EQ(done.Stage, "done");
  // The plugin's last known pct was 50. Ending as done raises it to 100 by itself and leaves the
  // message empty.
  EXPECT_EQ(done.Pct, 100);
  EXPECT_EQ(done.Message, "");
  ASSERT_TRUE(done.Result.has_value());
  ASSERT_EQ(done.Result->Files.size(), 1u);
  EXPECT_FALSE(done.Error.has_value());

  auto gens = env.host->Generated();
  ASSERT_EQ(gens.size(), 1u);
  EXPECT_EQ(gens[0].JobID, job->ID);
  EXPECT_EQ(gens[0].Capability, "echo.image");
  // 600000 ms is 600 seconds, used because no timeoutSec is given here. The grace is kept out of
  // the number the plugin sees.
  EXPECT_EQ(gens[0].DeadlineMs, 600000);  // the default timeout, grace not included
  EXPECT_EQ(gens[0].OutputDir, job->OutputDir);
  EXPECT_FALSE(gens[0].Brain.has_value());
  EXPECT_EQ(gens[0].ToJson()["brain"], Json());

  // Subscribing now yields the terminal event only.
  auto sub = svc->Subscribe(job->ID);
  ASSERT_TRUE(sub.ok());
  auto evs = ReadEvents(*sub);
  // The job has already ended, so a late subscriber gets no replay of the earlier progress, just
  // the one event that tells how it ended.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Type, "done");

  // The jobs file soon reflects the end (the pipeline never waits for the
  // disk); running counts are back to zero.
  Eventually([&] { return svc->RunningJobs("echo") == 0; });
  EXPECT_EQ(svc->RunningJobs("echo"), 0);
  // Declared outside the lambda so that the last parsed content can still be checked after
  // polling. It starts as a valid JSON null because it has to hold something before the first
  // read.
  Result<Json> file = Json();
  Eventually([&] {
    auto text = ReadFile(env.paths.JobsFile);
    // A file that cannot be read yet is parsed as empty text. The condition below then stays false
    // and polling goes on instead of failing the test.
    file = ParseJson(text.ok() ? *text : "");
    return file.ok() && file->size() == 1 && (*file)[0]["status"] == "done";
  });
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->size(), 1u);
  EXPECT_EQ((*file)[0]["status"], "done");
  EXPECT_EQ((*file)[0]["result"]["files"].size(), 1u);
}

// Checks the sink given to Invoke: what it receives, in which order, and that the job record is
// already up to date when it is called.
TEST(Pipeline, InvokeReportsEveryStepInOrder) {
  Env env;
  env.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image")})));
  // The plugin reports progress, including a foreign job ID and a pct of -1.
  env.host->OnGenerate([](const Context&, const std::string&, const contract::GenerateParams&,
                          const contract::ProgressSink& sink) -> Result<contract::GenerateResult> {
    auto a = Progress("render", 40, "Đang vẽ");
    a.EtaSec = 3;
    a.Preview = "data:x";
    sink(a);
    sink(Progress("", -1, ""));
    // Checked at the end of the test: a result without files must be written as an empty JSON
    // array, not as null.
    return contract::GenerateResult{};  // no files: still a list
  });
  auto svc = env.Start();
  std::vector<contract::ProgressParams> seen;
  std::vector<contract::JobEvent> events;
  std::string jobID;
  auto r = svc->Invoke(Context::Background(), "echo.image", Json{{"prompt", "x"}},
                       [&](const contract::ProgressParams& p) {
                         seen.push_back(p);
                         // Only the first call finds jobID empty, so the record is checked once,
                         // at the "queued" step. Asking the service for the job from inside the
                         // sink also shows that the pipeline holds no lock there that Job needs.
                         if (jobID.empty()) {
                           jobID = p.JobID;
                           // The record was already updated when the sink runs.
                           auto j = svc->Job(jobID);
                           // The first step is named "queued" but the record's status is already
                           // "running". Stage and status are separate values and need not agree.
                           EXPECT_EQ(j->Status, "running");
                           EXPECT_EQ(j->Message, "Bắt đầu");
                         }
                       });
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(r->Status, "done");
  // Three calls: the pipeline's own "queued" step, then the plugin's two reports.
  ASSERT_EQ(seen.size(), 3u);
  // The plugin sent "job_foreign" in its reports. Seeing the real ID here proves that the pipeline
  // replaces it before passing them on.
  for (auto& p : seen) EXPECT_EQ(p.JobID, r->ID);
  EXPECT_EQ(seen[0].Stage, "queued");
  EXPECT_EQ(seen[0].Pct, 0);
  EXPECT_EQ(seen[0].Message, "Bắt đầu");
  EXPECT_EQ(seen[1].EtaSec, 3);
  EXPECT_EQ(seen[1].Preview, "data:x");
  ASSERT_TRUE(r->Result.has_value());
  EXPECT_TRUE(r->Result->Files.empty());
  EXPECT_EQ(r->ToJson()["result"]["files"], Json::array());
}

TEST(Pipeline, ProgressWithoutStageOrPctKeepsThemAndSetsMessage) {
  Env env;
  env.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image")})));
  // Two signals freeze the job at a known point. "reported" tells the test that both reports were
  // sent, and "release" keeps generate from returning, so the record is read while the job still
  // runs.
  Signal release;
  Signal reported;
  env.host->OnGenerate([&](const Context&, const std::string&, const contract::GenerateParams&,
                           const contract::ProgressSink& sink) -> Result<contract::GenerateResult> {
    sink(Progress("render", 40, "Đang vẽ"));
    sink(Progress("", -1, ""));
    reported.Fire();
    release.WaitFor(20s);
    return contract::GenerateResult{};
  });
  auto svc = env.Start();
  auto job = svc->Submit("echo.image", Json::object());
  ASSERT_TRUE(job.ok());
  ASSERT_TRUE(reported.WaitFor(20s));
  auto mid = svc->Job(job->ID);
  EXPECT_EQ(mid->Status, "running");
  // The second report carried no stage and a pct of -1, so "render" and 40 from the first one
  // survive, while its empty message replaces the old text.
  EXPECT_EQ(mid->Stage, "render");
  EXPECT_EQ(mid->Pct, 40);
  EXPECT_EQ(mid->Message, "");
  release.Fire();
  EXPECT_EQ(WaitJob(*svc, job->ID).Status, "done");
}

TEST(Pipeline, EventsOfAJobArriveInOrderAndEndWithTerminal) {
  Env env;
  env.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image")})));
  // Keeps generate from reporting until the subscription exists. Without it the render steps could
  // be sent before anyone listens and the expected list would depend on timing.
  Signal go;
  env.host->OnGenerate([&](const Context&, const std::string&, const contract::GenerateParams&,
                           const contract::ProgressSink& sink) -> Result<contract::GenerateResult> {
    go.WaitFor(20s);
    for (int i = 1; i <= 3; ++i) sink(Progress("render", i * 10, "step"));
    return contract::GenerateResult{};
  });
  auto svc = env.Start();
  auto job = svc->Submit("echo.image", Json::object());
  ASSERT_TRUE(job.ok());
  auto sub = svc->Subscribe(job->ID);
  ASSERT_TRUE(sub.ok());
  go.Fire();
  auto evs = ReadEvents(*sub);
  std::vector<std::string> types;
  // Reduces each event to one word: a progress event to its stage, another event to its type.
  // Three render steps and the end then read as render, render, render, done.
  for (auto& e : evs) types.push_back(e.Type == "progress" ? e.Progress->Stage : e.Type);
  // The "queued" step may have been emitted before the subscription.
  if (!types.empty() && types[0] == "queued") types.erase(types.begin());
  EXPECT_EQ(types, (std::vector<std::string>{"render", "render", "render", "done"}));
  EXPECT_EQ(evs.back().Job.Status, "done");
  // The stream is closed after the terminal event, which is how a reader knows that nothing more
  // will come.
  EXPECT_TRUE(sub->events->Closed());
}

// Each case is refused before a job exists. The texts and codes are compared exactly, so changing
// a wording in the service means changing it here too.
TEST(Pipeline, RefusalsCarryExactErrors) {
  Env env;
  // The schema requires prompt and wants n to be an integer. The input {"n": "x"} used below
  // breaks both rules at once, which gives two field errors from one call.
  env.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image", {{"params", {{"type", "object"}, {"required", {"prompt"}}, {"properties", {{"prompt", {{"type", "string"}}}, {"n", {{"type", "integer"}}}}}}}})})));
  env.WritePlugin("off", ManifestJson("off", Json::array({CapJson("off.image")}), {{"name", "Tắt"}}));
  env.WritePlugin("down", ManifestJson("down", Json::array({CapJson("down.image")}), {{"name", "Hỏng"}}));
  env.WritePlugin("lock", ManifestJson("lock", Json::array({CapJson("lock.image")}),
                                       {{"requires_login", true}, {"login", {{"label", "Đăng nhập Echo"}}}}));
  // Points at a plugin named ghost that this test does not install, so the alias resolves to
  // nothing and the user is told to install it.
  env.WritePlugin("alias", ManifestJson("alias", Json::array({{{"id", "alias.image"}, {"type", "image"}, {"title", "A"},
                                                              {"alias", {{"plugin", "ghost"}, {"capability", "ghost.image"}}}}})));
  auto svc = env.Start();
  // SetEnabled, like Cancel and Close below, returns an error that converts to false on success,
  // so ASSERT_FALSE here means that the call worked.
  ASSERT_FALSE(svc->SetEnabled(Context::Background(), "off", false));
  // The state text ends up in the user message: DEGRADED appears in brackets in the "plugin down"
  // case.
  env.host->SetStatus("down", contract::PluginStatus{"down", "DEGRADED", "", 0, 0, 0, {}, {}, {}});
  env.host->OnCall([](const Context&, const std::string&, const std::string& m, const Json&) -> Result<Json> {
    if (m == "auth.status") return Json{{"loggedIn", false}};
    return Err::New("unexpected");
  });

  // One row holds a call and the complete error expected from it. An empty reason or stage is
  // compared as well, so the error must then carry none.
  struct Case {
    const char* name;
    std::string cap;
    Json input;
    int code;
    std::string message, userMessage, reason, stage;
  };
  const std::vector<Case> cases = {
      {"unknown capability", "nope.image", Json::object(), -32020, "capability_not_found",
       "Không tìm thấy chức năng nope.image", "", ""},
      {"invalid input", "echo.image", Json{{"n", "x"}}, -32602, "invalid_params", "Tham số không hợp lệ", "", ""},
      {"disabled plugin", "off.image", Json::object(), -32021, "plugin_disabled", "Plugin Tắt đang tắt",
       "plugin_disabled", ""},
      {"plugin down", "down.image", Json::object(), -32021, "plugin_down", "Plugin Hỏng đang gặp lỗi (DEGRADED)",
       "plugin_down", ""},
      {"login required", "lock.image", Json::object(), -32002, "login_required", "Cần đăng nhập Echo",
       "login_required", "login"},
      {"alias unavailable", "alias.image", Json::object(), -32021, "alias_unavailable", "Cần cài ghost",
       "alias_unavailable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mode 0 goes through Submit and mode 1 through Invoke. Both have to refuse with the same
    // error, so a check added to just one of them fails here.
    for (int mode = 0; mode < 2; ++mode) {
      Err err = mode == 0 ? svc->Submit(c.cap, c.input).err()
                          : svc->Invoke(Context::Background(), c.cap, c.input, nullptr).err();
      ASSERT_TRUE(err);
      auto e = ErrOf(err);
      EXPECT_EQ(e->Code, c.code);
      EXPECT_EQ(e->Message, c.message);
      ASSERT_TRUE(e->Data.has_value());
      EXPECT_EQ(e->Data->UserMessage, c.userMessage);
      EXPECT_EQ(e->Data->Reason, c.reason);
      EXPECT_EQ(e->Data->Stage, c.stage);
    }
  }
  // The invalid input names both fields.
  auto e = ErrOf(svc->Submit("echo.image", Json{{"n", "x"}}).err());
  // The two field errors are compared by position, so their order, n before prompt, is part of
  // what is tested.
  ASSERT_EQ(e->Data->Fields.size(), 2u);
  EXPECT_EQ(e->Data->Fields[0].Field, "n");
  EXPECT_EQ(e->Data->Fields[0].Message, "Phải là số nguyên");
  EXPECT_EQ(e->Data->Fields[1].Field, "prompt");
  EXPECT_EQ(e->Data->Fields[1].Message, "Bắt buộc");
  // No job was created by any refusal.
  EXPECT_TRUE(svc->StoreForTest().Ids().empty());
  EXPECT_TRUE(env.host->Generated().empty());
}

TEST(Pipeline, LoginProbeLetsALoggedInPluginRun) {
  Env env;
  env.WritePlugin("lock", ManifestJson("lock", Json::array({CapJson("lock.image")}),
                                       {{"requires_login", true}, {"login", {{"label", "Google"}}}}));
  auto svc = env.Start();
  env.host->OnCall([](const Context&, const std::string&, const std::string& m, const Json&) -> Result<Json> {
    if (m == "auth.status") return Json{{"loggedIn", true}, {"account", "a@b"}};
    return Err::New("unexpected");
  });
  // The plugin requires a login and its health says nothing about one, so the pipeline asks it
  // through auth.status. The answer is remembered, which is why the call count stays at 1 after
  // the second run.
  auto r = svc->Invoke(Context::Background(), "lock.image", Json::object(), nullptr);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  auto calls = env.host->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "auth.status");
  // The mark is fresh: no second probe.
  ASSERT_TRUE(svc->Invoke(Context::Background(), "lock.image", Json::object(), nullptr).ok());
  EXPECT_EQ(env.host->Calls().size(), 1u);

  // With health carrying a login status, the probe does not ask and the
  // health answer decides.
  Env env2;
  env2.WritePlugin("lock", ManifestJson("lock", Json::array({CapJson("lock.image")}),
                                        {{"requires_login", true}, {"login", {{"label", "Google"}}}}));
  auto svc2 = env2.Start();
  contract::PluginStatus st;
  st.State = "READY";
  st.LastHealth = contract::HealthResult{"ok", contract::LoginStatus{true, false, ""}, {}, 0, ""};
  // Set before Submit, because the status has to be in place when the login check looks at it.
  env2.host->SetStatus("lock", st);
  auto refused = svc2->Submit("lock.image", Json::object());
  ASSERT_FALSE(refused.ok());
  // The label "Google" appears as "google": its first letter is lowered to fit after "Cần", just
  // as "Đăng nhập Echo" becomes "Cần đăng nhập Echo" in the refusal test.
  EXPECT_EQ(ErrOf(refused.err())->Data->UserMessage, "Cần google");
  EXPECT_TRUE(env2.host->Calls().empty());
}

// Of the codes tried here only -32010 is tried again, and the retries come on top of the first
// call: a max of 2 gives up to 3 calls.
TEST(Pipeline, TransientFailuresAreRetriedWhileRetriesRemain) {
  struct Case {
    const char* name;
    int code;
    int retry;
    size_t wantCalls;
  };
  const Case cases[] = {
      {"transient, retry 2", -32010, 2, 3},
      {"transient, no retry", -32010, 0, 1},
      {"other code, retry 2", -32003, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Env for each case, because the checks count generate calls and stored jobs and would
    // otherwise include those of earlier cases.
    Env env;
    Json extra = c.retry ? Json{{"retry", {{"max", c.retry}}}} : Json::object();
    env.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image", extra)})));
    env.host->OnGenerate([&](const Context&, const std::string&, const contract::GenerateParams&,
                             const contract::ProgressSink&) -> Result<contract::GenerateResult> {
      // The last argument is true in all three cases, yet -32003 is not retried. The pipeline goes
      // by the code here, not by that flag.
      return contract::NewError(c.code, "engine_busy", "Máy bận", true);
    });
    auto svc = env.Start();
    std::vector<contract::ProgressParams> seen;
    auto r = svc->Invoke(Context::Background(), "echo.image", Json::object(),
                         [&](const contract::ProgressParams& p) { seen.push_back(p); });
    ASSERT_FALSE(r.ok());
    auto e = ErrOf(r.err());
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, "engine_busy");
    EXPECT_EQ(env.host->Generated().size(), c.wantCalls);
    size_t submits = 0;
    for (auto& p : seen) {
      // A "submit" step announces a further attempt, so there is one fewer than there are calls: 3
      // calls give 2 steps and a single call gives none.
      if (p.Stage == "submit") {
        ++submits;
        EXPECT_EQ(p.Pct, -1);
        EXPECT_EQ(p.Message, "Lỗi tạm thời, đang thử lại");
      }
    }
    EXPECT_EQ(submits, c.wantCalls - 1);
    auto ids = svc->StoreForTest().Ids();
    // The attempts share one job. Retrying does not add records to the store.
    ASSERT_EQ(ids.size(), 1u);
    auto j = svc->Job(ids[0]);
    EXPECT_EQ(j->Status, "failed");
    EXPECT_EQ(j->Error->Code, c.code);
  }
}

TEST(Pipeline, RetrySucceedsOnLaterAttempt) {
  Env env;
  env.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image", {{"retry", {{"max", 3}}}})})));
  // Atomic because the counter belongs to the test but is changed inside the handler, which the
  // service calls.
  std::atomic<int> n{0};
  env.host->OnGenerate([&](const Context&, const std::string&, const contract::GenerateParams&,
                           const contract::ProgressSink&) -> Result<contract::GenerateResult> {
    // The first call fails and the second succeeds. With a max of 3, two retries are left unused,
    // which shows that the pipeline stops at the first success.
    if (++n < 2) return contract::NewError(-32010, "transient_failure");
    return contract::GenerateResult{};
  });
  auto svc = env.Start();
  auto r = svc->Invoke(Context::Background(), "echo.image", Json::object(), nullptr);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(n.load(), 2);
}

// Covers the cloud call made before generate: how the body is built from the map, what the plugin
// receives from the answer, and whether a failure ends the job or is skipped.
TEST(Pipeline, BrainStep) {
  struct Case {
    const char* name;
    Json brain;        // the capability's brain spec
    bool fail;         // the cloud call fails
    std::string wantStatus;
    Json wantBody;     // the body sent (null = none)
  };
  const std::vector<Case> cases = {
      {"post with map", {{"method", "post"}, {"path", "/v1/plan"}, {"map", {{"text", "$.input.prompt"}, {"seed", "$.input.seed"}}}},
       false, "done", Json{{"text", "a cat"}}},
      {"post without map", {{"method", "POST"}, {"path", "/v1/plan"}}, false, "done", Json::object()},
      {"get sends no body", {{"method", "GET"}, {"path", "/v1/plan"}, {"map", {{"text", "$.input.prompt"}}}}, false,
       "done", Json()},
      {"optional failure is skipped", {{"method", "POST"}, {"path", "/v1/plan"}, {"optional", true}}, true, "done",
       Json::object()},
      {"required failure fails the job", {{"method", "POST"}, {"path", "/v1/plan"}}, true, "failed", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image", {{"brain", c.brain}})})));
    env.brain->handler = [&](const FakeBrain::Req&) -> Result<Json> {
      if (c.fail) return Err::New("dial tcp: connection refused");
      return Json{{"plan", 1}};
    };
    auto svc = env.Start();
    std::vector<contract::ProgressParams> seen;
    auto r = svc->Invoke(Context::Background(), "echo.image", Json{{"prompt", "a cat"}},
                         [&](const contract::ProgressParams& p) { seen.push_back(p); });
    auto reqs = env.brain->Requests();
    // One request even in the failing cases: a failed cloud call is not repeated.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, c.wantBody);
    EXPECT_EQ(reqs[0].path, "/v1/plan");
    ASSERT_GE(seen.size(), 2u);
    // seen[0] is the "queued" step, so the brain step comes second, and in the skipped case the
    // notice about it comes third.
    EXPECT_EQ(seen[1].Stage, "brain");
    EXPECT_EQ(seen[1].Message, "Đang xử lý với Cloud Brain");
    if (c.wantStatus == "done") {
      ASSERT_TRUE(r.ok()) << r.err().Text();
      auto gens = env.host->Generated();
      ASSERT_EQ(gens.size(), 1u);
      if (c.fail) {
        // After a skipped failure the plugin still runs but gets no brain value at all, so it can
        // tell a skipped step from an empty answer.
        EXPECT_FALSE(gens[0].Brain.has_value());
        EXPECT_EQ(seen[2].Message, "Bỏ qua Cloud Brain: Lỗi nội bộ: dial tcp: connection refused");
        EXPECT_EQ(seen[2].Pct, -1);
      } else {
        ASSERT_TRUE(gens[0].Brain.has_value());
        std::string method = c.brain["method"];
        // The plugin gets the endpoint as an upper-case method and a path, so "post" has to arrive
        // as "POST /v1/plan".
        for (auto& ch : method) ch = static_cast<char>(toupper(ch));
        EXPECT_EQ(gens[0].Brain->Endpoint, method + " /v1/plan");
        EXPECT_EQ(gens[0].Brain->Response, (Json{{"plan", 1}}));
      }
    } else {
      ASSERT_FALSE(r.ok());
      auto e = ErrOf(r.err());
      EXPECT_EQ(e->Code, -32024);
      // A plain error is wrapped: its text follows "brain_failed: " in the message, and the user
      // text gets both the Cloud Brain and the internal-error prefix. The next test shows that an
      // error which already has a code is not wrapped again.
      EXPECT_EQ(e->Message, "brain_failed: dial tcp: connection refused");
      EXPECT_EQ(e->Data->UserMessage, "Cloud Brain lỗi: Lỗi nội bộ: dial tcp: connection refused");
      EXPECT_TRUE(e->Data->Retryable);
      EXPECT_EQ(e->Data->Stage, "brain");
      // The brain step runs before generate, so a required failure ends the job without reaching
      // the plugin.
      EXPECT_TRUE(env.host->Generated().empty());
      auto j = svc->Job(svc->StoreForTest().Ids()[0]);
      EXPECT_EQ(j->Status, "failed");
      EXPECT_EQ(j->Stage, "brain");
      EXPECT_EQ(j->Error->Data->Stage, "brain");
    }
  }
}

TEST(Pipeline, BrainErrorsAlreadyCodedPassThrough) {
  Env env;
  env.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image", {{"brain", {{"method", "POST"}, {"path", "/v1/plan"}}}})})));
  env.brain->handler = [](const FakeBrain::Req&) -> Result<Json> {
    contract::Error e = contract::NewErrorRecord(-32024, "brain_failed: network", "Mất kết nối", true);
    e.Data->Reason = "network";
    return contract::MakeError(e);
  };
  auto svc = env.Start();
  auto r = svc->Invoke(Context::Background(), "echo.image", Json::object(), nullptr);
  auto e = ErrOf(r.err());
  EXPECT_EQ(e->Message, "brain_failed: network");
  EXPECT_EQ(e->Data->UserMessage, "Mất kết nối");
  // The handler set a reason but no stage. The pipeline fills in "brain" and leaves the message
  // and user text as they were.
  EXPECT_EQ(e->Data->Stage, "brain");
  // The failed job's final record comes with the error.
  ASSERT_TRUE(r.job().has_value());
  // An outcome can carry an error and a job together. The arrow reads the job even though the
  // outcome is not ok, so job() must be checked first: after a refusal it is empty.
  EXPECT_EQ(r->Status, "failed");
  EXPECT_EQ(r->Stage, "brain");
  ASSERT_TRUE(r->Error.has_value());
  EXPECT_EQ(r->Error->Message, "brain_failed: network");
  EXPECT_EQ(svc->Job(r->ID)->Status, "failed");
  // A refusal creates no job: the error comes alone.
  auto refused = svc->Invoke(Context::Background(), "no.such", Json::object(), nullptr);
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(refused.job().has_value());
}

TEST(Pipeline, BrainStepWithoutCloudClient) {
  Env env;
  env.WritePlugin("echo", ManifestJson("echo", Json::array({
      CapJson("echo.image", {{"brain", {{"method", "POST"}, {"path", "/v1/plan"}}}}),
      CapJson("echo.soft", {{"brain", {{"method", "POST"}, {"path", "/v1/plan"}, {"optional", true}}}}),
  })));
  // The callback changes the dependencies before the service is built from them, which takes the
  // cloud client away altogether.
  auto svc = env.Start([](Deps& d) { d.Brain = nullptr; });
  auto e = ErrOf(svc->Invoke(Context::Background(), "echo.image", Json::object(), nullptr).err());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, -32024);
  // Having no client is treated as a failed brain step with its own message, so "optional" decides
  // the result here as well: echo.image fails and echo.soft runs.
  EXPECT_EQ(e->Message, "brain_failed: no_client");
  EXPECT_EQ(e->Data->Stage, "brain");
  EXPECT_TRUE(env.host->Generated().empty());
  // An optional step is skipped.
  EXPECT_TRUE(svc->Invoke(Context::Background(), "echo.soft", Json::object(), nullptr).ok());
}

// A string starting with "$.input." is replaced by the value at that path, and a key whose path
// finds nothing is dropped. So "w" becomes 512, while "seed" goes, and so does "deep", because
// input.text is a string with no members.
TEST(BrainBody, TemplatesPickInputValues) {
  Json tmpl = {{"prompt", "$.input.text"},
               {"opts", {{"w", "$.input.size.w"}, {"mode", "fast"}}},
               {"seed", "$.input.seed"},
               {"empty", ""},
               {"list", {"$.input.text"}},
               {"n", 3},
               {"deep", "$.input.text.more"},
               {"nested", {{"gone", "$.input.nothing"}}}};
  Json input = {{"text", "a cat"}, {"size", {{"w", 512}}}};
  // Further rules in this result: an empty string is dropped, strings inside a list are left
  // untouched, other constants are kept, and an object that loses its last key stays as an empty
  // object.
  Json want = {{"prompt", "a cat"},
               {"opts", {{"w", 512}, {"mode", "fast"}}},
               {"list", {"$.input.text"}},
               {"n", 3},
               {"nested", Json::object()}};
  EXPECT_EQ(BrainBody(tmpl, input), want);
  // A null template gives an empty object for a whole body but no value for a single field, so
  // callers of the two functions meet null differently.
  EXPECT_EQ(BrainBody(Json(), input), Json::object());
  EXPECT_EQ(BrainValue("$.input.size", input), std::optional<Json>(Json{{"w", 512}}));
  EXPECT_EQ(BrainValue(Json(), input), std::nullopt);
}

TEST(Pipeline, TimeoutCancelAndCloseEndJobsDifferently) {
  Env env;
  env.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image", {{"timeoutSec", 1}})})));
  env.host->OnGenerate(BlockUntilDone);
  // With no grace the job's context ends right at the 1 second timeout, which keeps the test
  // short. The plugin is still told 1000 ms.
  auto svc = env.Start([](Deps& d) { d.DeadlineGrace = 0s; });

  // The deadline (timeout + grace) passes: "failed" with engine_timeout.
  auto r = svc->Invoke(Context::Background(), "echo.image", Json::object(), nullptr);
  auto e = ErrOf(r.err());
  EXPECT_EQ(e->Code, -32005);
  EXPECT_EQ(e->Message, "engine_timeout");
  EXPECT_EQ(e->Data->UserMessage, "Hết thời gian chờ");
  EXPECT_EQ(env.host->Generated()[0].DeadlineMs, 1000);
  EXPECT_EQ(svc->Job(svc->StoreForTest().Ids()[0])->Status, "failed");
}

// Ends jobs in four ways and expects the same cancelled error from each. The cases share one
// service, and "entered" counts generate calls across them, so a new case in the middle shifts the
// numbers that later ones wait for.
TEST(Pipeline, CancellationPaths) {
  Env env;
  env.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image")})));
  std::atomic<int> entered{0};
  env.host->OnGenerate([&](const Context& ctx, const std::string& a, const contract::GenerateParams& b,
                           const contract::ProgressSink& c) {
    entered++;
    return BlockUntilDone(ctx, a, b, c);
  });
  auto svc = env.Start();

  auto CheckCancelled = [&](const contract::Job& j) {
    EXPECT_EQ(j.Status, "cancelled");
    // ASSERT_TRUE returns from this lambda only, not from the test. It protects the reads of the
    // error below, and the test body then carries on.
    ASSERT_TRUE(j.Error.has_value());
    EXPECT_EQ(j.Error->Code, -32001);
    EXPECT_EQ(j.Error->Message, "cancelled");
    EXPECT_EQ(j.Error->Data->UserMessage, "Đã huỷ");
  };

  // 1. Cancel of a submitted job.
  auto job = svc->Submit("echo.image", Json::object());
  ASSERT_TRUE(job.ok());
  auto sub = svc->Subscribe(job->ID);
  // Waits until the plugin is inside generate, so that the cancel hits a running job and not one
  // still in the queue.
  ASSERT_TRUE(Eventually([&] { return entered.load() == 1; }));
  EXPECT_FALSE(svc->Cancel(job->ID));
  auto evs = ReadEvents(*sub);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Type, "cancelled");
  CheckCancelled(WaitJob(*svc, job->ID));
  // Cancelling again (terminal) succeeds and changes nothing; unknown fails.
  EXPECT_FALSE(svc->Cancel(job->ID));
  EXPECT_EQ(ErrOf(svc->Cancel("job_nope"))->Code, -32025);

  // 2. The caller's context of Invoke ends.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // cancel comes from a structured binding, which C++17 lambdas cannot capture directly, so it is
  // copied into a capture of its own.
  std::thread t([&, cancel = cancel] {
    Eventually([&] { return entered.load() == 2; });
    cancel();
  });
  auto r = svc->Invoke(ctx, "echo.image", Json::object(), nullptr);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrOf(r.err())->Code, -32001);

  // 3. Cancel by ID of a job run by Invoke.
  std::thread t2([&] {
    Eventually([&] { return entered.load() == 3; });
    auto ids = svc->StoreForTest().Ids();
    // Invoke gives back no ID until it ends, so the thread takes it from the store. This relies on
    // Ids listing the newest job last, and on waiting for entered to reach 3 so that the job is
    // already there.
    EXPECT_FALSE(svc->Cancel(ids.back()));
  });
  r = svc->Invoke(Context::Background(), "echo.image", Json::object(), nullptr);
  t2.join();
  EXPECT_EQ(ErrOf(r.err())->Code, -32001);

  // 4. Close cancels submitted and invoked jobs and then refuses new ones.
  auto j4 = svc->Submit("echo.image", Json::object());
  ASSERT_TRUE(j4.ok());
  // Starts as an error because an outcome needs a value. The thread overwrites it, and it is read
  // only after the join.
  contract::JobOutcome r5 = Err::New("not run");
  std::thread t5([&] { r5 = svc->Invoke(Context::Background(), "echo.image", Json::object(), nullptr); });
  // Call 4 is the submitted job and call 5 the invoked one. Both must be blocked in the plugin
  // before Close, or one of them could be refused as core_closing instead of cancelled.
  ASSERT_TRUE(Eventually([&] { return entered.load() == 5; }));
  // Bounds Close at 20 seconds, so a job that ignores its cancel makes the test fail rather than
  // hang.
  auto [cctx, ccancel] = WithTimeout(Context::Background(), 20s);
  EXPECT_FALSE(svc->Close(cctx));
  ccancel();
  t5.join();
  EXPECT_EQ(ErrOf(r5.err())->Code, -32001);
  CheckCancelled(*svc->Job(j4->ID));
  EXPECT_EQ(env.host->Closes(), 1);
  auto after = svc->Submit("echo.image", Json::object());
  EXPECT_EQ(ErrOf(after.err())->Message, "core_closing");
  EXPECT_EQ(ErrOf(after.err())->Data->UserMessage, "Core đang tắt");
  EXPECT_EQ(ErrOf(after.err())->Data->Reason, "core_closing");
  EXPECT_EQ(ErrOf(svc->Invoke(Context::Background(), "echo.image", Json::object(), nullptr).err())->Message,
            "core_closing");
  // The jobs file comes to hold the final states (a job run by Invoke ends on
  // its caller's thread, and its end is written by the background saver).
  EXPECT_TRUE(Eventually([&] {
    auto file = ParseJson(*ReadFile(env.paths.JobsFile));
    // An empty list has no entry that is not cancelled, so without this check the condition would
    // hold before any job was written.
    if (!file.ok() || file->empty()) return false;
    for (auto& j : *file) {
      if (j["status"] != "cancelled") return false;
    }
    return true;
  })) << *ReadFile(env.paths.JobsFile);
}

// An error with a code from the host keeps its code and message. A plain one gets the general code
// -32099, with its text behind the internal-error prefix for the user.
TEST(Pipeline, HostErrorsPassThroughUnchanged) {
  Env env;
  env.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image")})));
  env.host->OnGenerate([](const Context&, const std::string&, const contract::GenerateParams&,
                          const contract::ProgressSink&) -> Result<contract::GenerateResult> {
    contract::Error e = contract::NewErrorRecord(-32022, "plugin_crashed", "Plugin bị dừng", true);
    e.Data->Stage = "render";
    return contract::MakeError(e);
  });
  auto svc = env.Start();
  auto r = svc->Invoke(Context::Background(), "echo.image", Json::object(), nullptr);
  auto e = ErrOf(r.err());
  EXPECT_EQ(e->Code, -32022);
  EXPECT_EQ(e->Message, "plugin_crashed");
  auto j = svc->Job(svc->StoreForTest().Ids()[0]);
  EXPECT_EQ(j->Stage, "render");  // taken from the error's stage
  EXPECT_TRUE(j->Error->Data->Retryable);

  // Replaces the handler on the running service, so the second call fails in the new way without a
  // restart.
  env.host->OnGenerate([](const Context&, const std::string&, const contract::GenerateParams&,
                          const contract::ProgressSink&) -> Result<contract::GenerateResult> {
    return Err::New("boom");
  });
  e = ErrOf(svc->Invoke(Context::Background(), "echo.image", Json::object(), nullptr).err());
  EXPECT_EQ(e->Code, -32099);
  EXPECT_EQ(e->Message, "boom");
  EXPECT_EQ(e->Data->UserMessage, "Lỗi nội bộ: boom");
}

TEST(Pipeline, AliasRunsOnTargetWithItsOwnRetry) {
  Env env;
  // The target allows one retry and the alias names none. The first call fails with -32010, so
  // success on call 2 is possible only if the target's setting is used.
  env.WritePlugin("base", ManifestJson("base", Json::array({CapJson("base.image", {{"retry", {{"max", 1}}}})})));
  env.WritePlugin("wrap", ManifestJson("wrap", Json::array({{{"id", "wrap.image"}, {"type", "image"}, {"title", "W"},
                                                             {"timeoutSec", 30},
                                                             {"alias", {{"plugin", "base"}, {"capability", "base.image"}}}}})));
  std::atomic<int> n{0};
  env.host->OnGenerate([&](const Context&, const std::string&, const contract::GenerateParams&,
                           const contract::ProgressSink&) -> Result<contract::GenerateResult> {
    if (++n == 1) return contract::NewError(-32010, "transient_failure");
    return contract::GenerateResult{};
  });
  auto svc = env.Start();
  auto r = svc->Invoke(Context::Background(), "wrap.image", Json::object(), nullptr);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(r->Capability, "wrap.image");
  // The job keeps the capability the caller asked for but names the plugin that really runs it,
  // while the host is called with the target's capability.
  EXPECT_EQ(r->Plugin, "base");
  auto gens = env.host->Generated();
  ASSERT_EQ(gens.size(), 2u);  // the target's retry applies
  EXPECT_EQ(gens[0].Capability, "base.image");
  EXPECT_EQ(gens[0].DeadlineMs, 30000);  // the alias's own timeout
}

TEST(Pipeline, OutputsFolderFailureAndNoOutputsRoot) {
  Env env;
  env.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image")})));
  auto svc = env.Start();
  // Replace the outputs root by a file: job folders cannot be created.
  ASSERT_FALSE(RemoveAll(env.paths.OutputsRoot));
  ASSERT_FALSE(WriteFileAtomic(env.paths.OutputsRoot, "x", 0644));
  auto r = svc->Submit("echo.image", Json::object());
  ASSERT_FALSE(r.ok());
  auto e = ErrOf(r.err());
  EXPECT_EQ(e->Code, -32099);
  EXPECT_TRUE(HasPrefix(e->Message, "outputs_dir: ")) << e->Message;
  EXPECT_TRUE(HasPrefix(e->Data->UserMessage, "Không tạo được thư mục kết quả: "));
  // "outputs_dir: " is 13 bytes long. The prefix of the user text holds multi-byte letters, so its
  // length is taken from size(), and what remains must be the same cause in both texts.
  EXPECT_EQ(e->Message.substr(13), e->Data->UserMessage.substr(std::string("Không tạo được thư mục kết quả: ").size()));
  EXPECT_TRUE(svc->StoreForTest().Ids().empty());

  Env env2;
  env2.WritePlugin("echo", ManifestJson("echo", Json::array({CapJson("echo.image")})));
  // Cleared before Start, so the service begins without an outputs root. Jobs then run with an
  // empty OutputDir in both the record and the plugin's parameters, and creating a folder is not
  // attempted.
  env2.paths.OutputsRoot.clear();
  auto svc2 = env2.Start();
  auto ok = svc2->Invoke(Context::Background(), "echo.image", Json::object(), nullptr);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->OutputDir, "");
  EXPECT_EQ(env2.host->Generated()[0].OutputDir, "");
}

}  // namespace
}  // namespace kavo::jobs
