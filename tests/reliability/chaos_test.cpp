// Many jobs over HTTP from concurrent clients against plugins that, at
// random, crash, hang past their deadline, write junk or oversized lines,
// leave grandchildren behind (some of them escaped into a session of their
// own), crash-loop, or ignore every polite stop. The core must end every job
// with a coded outcome, keep answering, keep its memory flat, and after its
// orderly shutdown leave nothing running that it can reach.
//
// What the core can reach: each plugin runs as the leader of its own process
// group, and a stop or an exit ends that whole group. A grandchild that moved
// itself into a new session has left the group on purpose; the core cannot
// see it and only promises not to hang on the pipes it still holds.
#include <signal.h>

#include <atomic>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "tests/reliability/lab.h"

namespace kavo::reliability {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Behaviour {
  const char* name;
  int weight;
  std::function<Json(std::mt19937_64&)> make;
};

// What a job asks its plugin to do, by weight.
const std::vector<Behaviour>& Behaviours() {
  static const std::vector<Behaviour> v = {
      {"ok", 30, [](auto&) { return Json{{"mode", "ok"}}; }},
      {"steps", 8, [](auto&) { return Json{{"mode", "ok"}, {"steps", 4}, {"stepMs", 20}}; }},
      {"sleep", 8, [](auto& r) { return Json{{"mode", "sleep"}, {"sleepMs", 50 + static_cast<int>(r() % 450)}}; }},
      {"fail-transient", 6, [](auto&) { return Json{{"mode", "fail"}}; }},
      {"fail-once", 4, [](auto&) { return Json{{"mode", "fail"}, {"times", 1}}; }},
      {"crash", 5, [](auto&) { return Json{{"mode", "crash"}}; }},
      {"hang", 2, [](auto&) { return Json{{"mode", "hang"}}; }},
      {"garbage", 6, [](auto&) { return Json{{"mode", "garbage"}, {"lines", 5}}; }},
      {"garbage-fault", 2, [](auto&) { return Json{{"mode", "garbage"}, {"lines", 25}}; }},
      {"bigline", 3, [](auto&) { return Json{{"mode", "bigline"}, {"bytes", 1048576}, {"valid", true}}; }},
      {"bigline-fault", 2, [](auto&) { return Json{{"mode", "bigline"}}; }},
      {"bad-result", 2, [](auto&) { return Json{{"mode", "bad-result"}}; }},
      {"grandchild", 4, [](auto&) { return Json{{"mode", "grandchild"}, {"sleepSec", 53}}; }},
      {"grandchild-crash", 3,
       [](auto&) { return Json{{"mode", "grandchild"}, {"sleepSec", 53}, {"exitCode", 5}}; }},
      {"grandchild-escape", 1,
       [](auto&) { return Json{{"mode", "grandchild"}, {"sleepSec", 120}, {"escape", true}}; }},
  };
  return v;
}

const Behaviour& Pick(std::mt19937_64& rng) {
  int total = 0;
  for (const auto& b : Behaviours()) total += b.weight;
  int x = static_cast<int>(rng() % static_cast<uint64_t>(total));
  for (const auto& b : Behaviours()) {
    if (x < b.weight) return b;
    x -= b.weight;
  }
  return Behaviours().front();
}

// The plugins: two that get every behaviour (one of them deaf to SIGTERM and
// to the shutdown request) and one that crash-loops on its own.
std::vector<PluginSetup> Plugins() {
  std::vector<PluginSetup> v(3);
  v[0].id = "chaos-a";
  v[0].prefix = "chaosa";
  v[0].maxConcurrent = 8;
  v[1].id = "chaos-b";
  v[1].prefix = "chaosb";
  v[1].maxConcurrent = 4;
  v[1].startBehave = Json{{"ignoreSigterm", true}, {"shutdown", "ignore"}};
  v[2].id = "chaos-c";
  v[2].prefix = "chaosc";
  v[2].maxConcurrent = 2;
  v[2].startBehave = Json{{"exitAfterMs", 1500}};
  for (auto& p : v) p.imageTimeoutSec = 1;  // a hang costs seconds, not minutes
  return v;
}

struct Plan {
  std::string cap;
  std::string behaviour;
  Json behave;
  bool cancel = false;
  int cancelAfterMs = 0;
};

struct Outcome {
  std::string status;   // terminal status, "refused" (no job) or "lost"
  int code = 0;         // error code (failed, cancelled, refused)
  std::string message;  // error message
  std::string detail;   // what was wrong, for the report
};

TEST(Chaos, EveryJobEndsCoreServesAndNothingReachableSurvivesShutdown) {
  const int jobs = EnvInt("KAVO_CHAOS_JOBS", 500);
  const int clients = 16;
  std::mt19937_64 rng(SuiteSeed("chaos"));

  Lab lab("chaos");
  for (const auto& p : Plugins()) ASSERT_FALSE(lab.Install(p)) << p.id;
  auto started = lab.StartCore();
  ASSERT_TRUE(started.ok()) << started.err().Text();
  CoreProcess& core = **started;

  std::vector<Plan> plans(jobs);
  for (auto& p : plans) {
    int target = static_cast<int>(rng() % 20);
    if (target < 2) {
      p.cap = "chaosc.image";
      p.behaviour = "crash-loop";
      p.behave = Json{{"mode", "sleep"}, {"sleepMs", 200}};
    } else {
      p.cap = target < 11 ? "chaosa.image" : "chaosb.image";
      const Behaviour& b = Pick(rng);
      p.behaviour = b.name;
      p.behave = b.make(rng);
    }
    p.cancel = rng() % 20 == 0;
    p.cancelAfterMs = static_cast<int>(rng() % 200);
  }

  // Prober: the catalogue answers all along.
  std::atomic<bool> stop{false};
  std::atomic<int> probes{0}, probeFailures{0};
  std::string firstProbeFailure;
  std::thread prober([&] {
    auto api = core.NewApi();
    while (!stop) {
      Resp r = api->Get("/api/caps", 15000);
      probes++;
      if (r.status != 200 || !r.JsonBody().is_array()) {
        if (probeFailures++ == 0) firstProbeFailure = std::to_string(r.status) + " " + r.err + r.body.substr(0, 200);
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  // Monkey: a faulted plugin is restarted, as a user would from the hub.
  std::atomic<int> restarts{0};
  std::thread monkey([&] {
    auto api = core.NewApi();
    while (!stop) {
      Json list = api->Get("/api/plugins", 15000).JsonBody();
      if (list.is_array()) {
        for (const auto& p : list) {
          if (p.value("state", "") == "FAULTED" &&
              api->Post("/api/plugins/" + p.value("id", "") + "/restart", Json::object(), 30000).status == 200) {
            restarts++;
          }
        }
      }
      std::this_thread::sleep_for(milliseconds(200));
    }
  });

  int64_t rssBase = 0;
  std::atomic<int> finished{0};
  std::atomic<int64_t> rssPeak{0};
  std::vector<Outcome> outcomes(jobs);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int c = 0; c < clients; c++) {
    workers.emplace_back([&] {
      auto api = core.NewApi();
      for (;;) {
        int i = next++;
        if (i >= jobs) return;
        const Plan& p = plans[i];
        Outcome& o = outcomes[i];
        Json body{{"cap", p.cap}, {"input", Json{{"prompt", "chaos " + std::to_string(i)}, {"behave", p.behave}}}};
        Resp r;
        // A plugin that is faulted refuses work until the monkey restarts it.
        for (int attempt = 0; attempt < 100; attempt++) {
          r = api->Post("/api/jobs", body, 30000);
          if (r.status != 503) break;
          std::this_thread::sleep_for(milliseconds(100));
        }
        if (r.status != 202) {
          Json e = r.JsonBody().value("error", Json::object());
          o.status = "refused";
          o.code = e.value("code", 0);
          o.message = e.value("message", "");
          if (o.code == 0 || o.message.empty()) o.detail = "refused without a coded error: " + std::to_string(r.status) + " " + r.body + r.err;
          finished++;
          continue;
        }
        std::string id = r.JsonBody()["jobId"].get<std::string>();
        if (p.cancel) {
          std::this_thread::sleep_for(milliseconds(p.cancelAfterMs));
          api->Post("/api/jobs/" + id + "/cancel", Json::object(), 30000);
        }
        auto j = WaitTerminal(*api, id, seconds(120));
        if (!j.ok()) {
          o.status = "lost";
          o.detail = j.err().Text();
        } else {
          o.status = (*j)["status"].get<std::string>();
          Json e = j->value("error", Json::object());
          o.code = e.is_object() ? e.value("code", 0) : 0;
          o.message = e.is_object() ? e.value("message", "") : "";
          if (o.status == "done" && !e.empty()) o.detail = "done with an error: " + Dump(*j);
          if (o.status != "done" && (o.code == 0 || o.message.empty())) o.detail = "no coded error: " + Dump(*j);
        }
        int n = ++finished;
        int64_t rss = RssKiB(core.Pid());
        if (rss > rssPeak) rssPeak = rss;
        if (n == jobs / 10) rssBase = rss;  // after the warm-up: plugins started, buffers grown
      }
    });
  }
  for (auto& t : workers) t.join();
  int64_t rssEnd = RssKiB(core.Pid());
  stop = true;
  prober.join();
  monkey.join();

  // Outcomes.
  std::map<std::string, int> byStatus, byMessage;
  std::map<std::string, std::map<std::string, int>> byBehaviour;
  int bad = 0;
  for (int i = 0; i < jobs; i++) {
    const Outcome& o = outcomes[i];
    byStatus[o.status]++;
    if (!o.message.empty()) byMessage[o.message]++;
    byBehaviour[plans[i].behaviour][o.status]++;
    if (o.status == "lost" || !o.detail.empty()) {
      if (bad++ < 5) ADD_FAILURE() << "job " << i << " (" << plans[i].behaviour << "): " << o.detail;
    }
  }
  EXPECT_EQ(bad, 0) << "jobs without a proper end";
  EXPECT_EQ(probeFailures.load(), 0) << "GET /api/caps failed " << probeFailures << " of " << probes
                                     << " times, first: " << firstProbeFailure;
  EXPECT_GT(byStatus["done"], 0);

  // Resident memory: the same after hundreds more jobs as after the warm-up,
  // within a generous margin (allocator caches, the bounded job history).
  // Not under AddressSanitizer: it holds freed memory in its quarantine
  // (256 MiB by default), so the figure says nothing about the core there.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(rssEnd, rssBase + 64 * 1024) << "RSS grew from " << rssBase << " KiB to " << rssEnd << " KiB";
#endif

  // Grandchildren that stayed in their plugin's group die with their plugin:
  // those whose plugin process has exited must be gone already.
  std::vector<JournalEvent> grand = lab.Grandchildren();
  std::vector<pid_t> orphanedInGroup;
  for (const auto& g : grand) {
    if (!g.escape && !Running(g.pid)) orphanedInGroup.push_back(g.child);
  }
  std::vector<pid_t> lingering = WaitGone(orphanedInGroup, seconds(10));
  EXPECT_TRUE(lingering.empty()) << lingering.size() << " grandchild(ren) outlived their plugin, first "
                                 << lingering[0];

  // Orderly shutdown.
  std::vector<pid_t> plugins = lab.PluginPids();
  platform::ExitStatus st;
  ASSERT_TRUE(core.Terminate(seconds(60), &st)) << "no exit within 60 s of SIGTERM; log: " << core.LogTail();
  EXPECT_TRUE(st.exited && st.code == 0) << st.Text();
  std::vector<pid_t> left = WaitGone(plugins, seconds(10));
  EXPECT_TRUE(left.empty()) << left.size() << " plugin process(es) survived the shutdown, first " << left[0];
  std::set<pid_t> groups(plugins.begin(), plugins.end());
  std::vector<ProcInfo> members = MembersOfGroups(groups);
  EXPECT_TRUE(members.empty()) << members.size() << " process(es) of plugin groups survived, first pid "
                               << members[0].pid;
  int escapedAlive = 0;
  for (const auto& g : grand) {
    if (!g.escape || !Running(g.child)) continue;
    escapedAlive++;
    auto info = ReadProc(g.child);
    EXPECT_TRUE(info.ok() && info->sid == g.child) << "escaped grandchild " << g.child << " is not in its own session";
  }

  // Figures.
  std::cerr << "[chaos] " << jobs << " jobs, " << clients << " clients, plugins started " << plugins.size()
            << " times, monkey restarts " << restarts << ", caps probes " << probes << " (failed " << probeFailures
            << ")\n[chaos] statuses:";
  for (const auto& [k, v] : byStatus) std::cerr << " " << k << "=" << v;
  std::cerr << "\n[chaos] errors:";
  for (const auto& [k, v] : byMessage) std::cerr << " " << k << "=" << v;
  std::cerr << "\n[chaos] by behaviour:";
  for (const auto& [b, m] : byBehaviour) {
    std::cerr << " " << b << "{";
    for (const auto& [k, v] : m) std::cerr << k << "=" << v << " ";
    std::cerr << "}";
  }
  std::cerr << "\n[chaos] core RSS after warm-up " << rssBase << " KiB, at the end " << rssEnd << " KiB, peak "
            << rssPeak << " KiB; grandchildren " << grand.size() << " (escaped and still running at exit "
            << escapedAlive << ")\n";
}

}  // namespace
}  // namespace kavo::reliability
