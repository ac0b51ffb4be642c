// A plugin that floods its output with one line over the 8 MiB limit: the
// job ends failed with the fault's code, the plugin is cut off, and the
// program keeps answering throughout.
#include <atomic>
#include <thread>

#include "core/base/sync.h"
#include "tests/security/suite.h"

namespace kavo::e2e {
namespace {

class Plugin : public SecurityTest {
 protected:
  // Polls the job until it is terminal; returns its record.
  Json WaitTerminal(const std::string& id, Duration limit) {
    const TimePoint deadline = Clock::now() + limit;
    Json job;
    while (Clock::now() < deadline) {
      RawResponse r = Send("GET", "/api/jobs/" + id, Auth());
      EXPECT_EQ(r.status, 200) << r.body;
      job = r.JsonBody();
      std::string st = job.value("status", "");
      if (st == "done" || st == "failed" || st == "cancelled") return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "job " << id << " not terminal in time: " << Dump(job);
    return job;
  }
};

TEST_F(Plugin, OversizedLineFaultsThePluginNotTheCore) {
  // Health is asked all along; every answer must come.
  std::atomic<int> asked{0}, failed{0};
  Signal stop;
  std::thread watcher([&] {
    while (!stop.WaitFor(std::chrono::milliseconds(50))) {
      auto r = Exchange(Core().Port(), RawRequest{BuildRequest("GET", "/api/health", {{"Host", Host()}})},
                        std::chrono::seconds(10));
      ++asked;
      if (!r.ok() || r->status != 200) ++failed;
    }
  });

  struct Case {
    const char* name;
    const char* plugin;
    const char* cap;
    Json behave;
  } cases[] = {
      {"raw bytes", "bigline-a", "biglinea.image", {{"mode", "bigline"}}},
      {"well-formed message padded over the limit", "bigline-b", "biglineb.image",
       {{"mode", "bigline"}, {"valid", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json submit = {{"cap", c.cap}, {"input", {{"prompt", "x"}, {"behave", c.behave}}}};
    RawResponse r = Send("POST", "/api/jobs", Auth({{"Content-Type", "application/json"}}), Dump(submit));
    ASSERT_EQ(r.status, 202) << r.body;
    std::string id = r.JsonBody().value("jobId", "");
    ASSERT_FALSE(id.empty()) << r.body;

    Json job = WaitTerminal(id, std::chrono::seconds(120));
    EXPECT_EQ(job.value("status", ""), "failed") << Dump(job);
    ASSERT_TRUE(job.contains("error")) << Dump(job);
    const Json& e = job["error"];
    EXPECT_EQ(e.value("code", 0), -32022) << Dump(e);
    EXPECT_EQ(e.value("message", ""), "plugin_faulted") << Dump(e);
    ASSERT_TRUE(e.contains("data")) << Dump(e);
    EXPECT_EQ(e["data"].value("reason", ""), "line_too_long") << Dump(e);
    EXPECT_EQ(e["data"].value("userMessage", ""),
              std::string("Plugin ") + c.plugin + " bị dừng do lỗi giao tiếp (line_too_long).");
    EXPECT_FALSE(e["data"].value("retryable", true));
  }

  stop.Fire();
  watcher.join();
  EXPECT_GT(asked.load(), 0);
  EXPECT_EQ(failed.load(), 0) << "health went unanswered while the plugin flooded";
  EXPECT_TRUE(Core().Alive());
  EXPECT_EQ(Send("GET", "/api/caps", Auth()).status, 200);
  // The other plugins still work.
  Json ok = {{"cap", "binecho.image"}, {"input", {{"prompt", "x"}}}};
  RawResponse r = Send("POST", "/api/jobs", Auth({{"Content-Type", "application/json"}}), Dump(ok));
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(WaitTerminal(r.JsonBody().value("jobId", ""), std::chrono::seconds(60)).value("status", ""), "done");
}

// A plugin line nested far deeper than any real message (here a "log"
// notification whose params are 400 000 arrays deep) is a garbage line: the
// plugin's job goes on to its answer and the program never falls over.
TEST_F(Plugin, DeeplyNestedLineIsGarbageNotACrash) {
  const int depth = 400000;
  std::string line = R"({"jsonrpc":"2.0","method":"log","params":)" + std::string(depth, '[') +
                     std::string(depth, ']') + "}";
  Json submit = {{"cap", "binecho.image"},
                 {"input", {{"prompt", "x"}, {"behave", {{"mode", "garbage"}, {"lines", 1}, {"text", line}}}}}};
  RawResponse r = Send("POST", "/api/jobs", Auth({{"Content-Type", "application/json"}}), Dump(submit));
  ASSERT_EQ(r.status, 202) << r.body.substr(0, 400);
  Json job = WaitTerminal(r.JsonBody().value("jobId", ""), std::chrono::seconds(60));
  EXPECT_EQ(job.value("status", ""), "done") << Dump(job).substr(0, 400);
  ASSERT_TRUE(Core().Alive()) << Core().Output();
  EXPECT_EQ(Send("GET", "/api/health", Auth()).status, 200);
}

}  // namespace
}  // namespace kavo::e2e
