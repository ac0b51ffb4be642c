// The session against the real job service (with a scripted plugin host):
// many concurrent calls, cancellations racing completions, and an interrupt
// with calls in flight. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include "core/facade/mcp/testutil.h"
#include "core/jobs/testutil.h"

namespace kavo::mcp {
namespace {

using jobs::testing::Env;
using jobs::testing::CapJson;
using jobs::testing::ManifestJson;
using testing::FindResponse;
using testing::Notifications;
using testing::Session;

// Generates that report progress, then finish after `work` unless their
// context ends first; counts how many run at once.
struct Plant {
  Env env;
  // Held by shared pointer because the generate callback and the connector's cleanup keep their
  // own copies, so neither refers back to the Plant.
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> cleanups = std::make_shared<std::atomic<int>>(0);

  explicit Plant(Duration work) {
    Json cap = CapJson("echo.image");
    // The declared limit of 64 is above the 60 calls of the largest test here.
    env.WritePlugin("echo", ManifestJson("echo", Json::array({cap}), {{"limits", {{"maxConcurrent", 64}}}}));
    auto live = running;
    env.host->OnGenerate([live, work](const Context& ctx, const std::string&, const contract::GenerateParams& p,
                                      const contract::ProgressSink& progress) -> Result<contract::GenerateResult> {
      live->fetch_add(1);
      // Reported before the wait, so a call that is cancelled during the wait has still sent its
      // update.
      progress(contract::ProgressParams{p.JobID, "render", 50, "", 0, ""});
      // True when the context ended within `work`, false when the full time passed. The decrement
      // comes before both returns, so `running` falls back to zero either way.
      bool ended = ctx.Done().WaitFor(work);
      live->fetch_sub(1);
      if (ended) return ctx.Error();
      contract::GenerateResult r;
      r.Files.push_back(contract::FileOut{p.OutputDir + "/a.png", "image/png", 1, 0, 1, 1, {}});
      return r;
    });
    env.Start();
  }

  // Hands out the service; the cleanup closes it, as the in-process
  // connector's does.
  contract::Connector Connector() {
    auto svc = env.svc;
    auto count = cleanups;
    return [svc, count](const Context&) -> Result<contract::Connection> {
      return contract::Connection{svc, [svc, count] {
                                    count->fetch_add(1);
                                    // Starts from the background context, not the session's: after
                                    // an interrupt that one is already cancelled, and the close
                                    // still needs time to finish. The 15 s keep a stuck close from
                                    // hanging the test.
                                    auto c = WithTimeout(Context::Background(), 15s);
                                    (void)svc->Close(c.first);
                                    c.second();
                                  }};
    };
  }
};

// The id also serves as progress token and as part of the prompt. With id 7 and progress, `meta`
// is ,"_meta":{"progressToken":7} and lands inside params, after the arguments object.
std::string CallLine(int id, bool with_progress) {
  std::string meta = with_progress ? R"(,"_meta":{"progressToken":)" + std::to_string(id) + "}" : "";
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"echo_image","arguments":{"prompt":"p)" + std::to_string(id) +
         "\"}" + meta + "}}";
}

TEST(RealService, ManyConcurrentCalls) {
  Plant plant(1ms);
  Session s(plant.Connector());
  constexpr int kCalls = 60;
  // Even ids ask for progress, so 30 calls have a token and 30 have none.
  for (int i = 0; i < kCalls; i++) s.Send(CallLine(i, i % 2 == 0));
  ASSERT_TRUE(s.out.WaitFor([&](const std::vector<Json>& lines) {
    for (int i = 0; i < kCalls; i++) {
      if (FindResponse(lines, std::to_string(i)) == nullptr) return false;
    }
    return true;
  }));
  std::vector<Json> lines = s.out.Lines();
  for (int i = 0; i < kCalls; i++) {
    const Json* r = FindResponse(lines, std::to_string(i));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ((*r)["result"]["isError"], false) << *r;
    // The text item plus one resource link, as the generate returns a single file.
    EXPECT_EQ((*r)["result"]["content"].size(), 2u);
  }
  EXPECT_FALSE(Notifications(lines, "notifications/progress").empty());
  s.CloseInput();
  EXPECT_FALSE(s.Wait());
  // One cleanup for all 60 calls: they shared one connection.
  EXPECT_EQ(plant.cleanups->load(), 1);
}

TEST(RealService, CancellationsRacingCompletions) {
  Plant plant(2ms);
  Session s(plant.Connector());
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; i++) {
    s.Send(CallLine(i, true));
    // Sent right behind its call, so the cancellation may land before, during or after the 2 ms of
    // work.
    s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(i) + "}}");
  }
  s.CloseInput();
  EXPECT_FALSE(s.Wait());
  std::map<std::string, int> responses;
  for (const Json& l : s.out.Lines()) {
    // Progress notifications have no id and are skipped. A cancelled call may have no response at
    // all; the test only rejects a second one for the same id.
    if (l.contains("id")) responses[Dump(l["id"])]++;
  }
  for (const auto& [id, n] : responses) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(plant.running->load(), 0);
}

TEST(RealService, InterruptWithCallsInFlight) {
  // Far longer than the test runs, so a generate can only end through its context.
  Plant plant(60s);
  Session s(plant.Connector());
  for (int i = 0; i < 10; i++) s.Send(CallLine(i, true));
  // Without this wait the interrupt could arrive before some calls have reached the plugin.
  ASSERT_TRUE(jobs::testing::Eventually([&] { return plant.running->load() == 10; }));
  s.Interrupt();
  EXPECT_FALSE(s.Wait());
  // Every job was cancelled and no generate is left running.
  EXPECT_EQ(plant.running->load(), 0);
  EXPECT_EQ(plant.cleanups->load(), 1);
  for (const Json& l : s.out.Lines()) {
    if (l.contains("id")) {
      EXPECT_EQ(l["result"]["isError"], true) << l;
    }
  }
}

}  // namespace
}  // namespace kavo::mcp
