// The core killed with SIGKILL at random moments while jobs are submitted,
// run and finish, and while a plugin is enabled and disabled over and over;
// restarted on the same data home every round. What a kill may never do:
// leave jobs.json or plugins_state.json unreadable, lose a job whose
// submission was answered, leave an interrupted job in a non-final state
// after the restart, or leave temporary files of atomic writes behind.
#include <signal.h>

#include <atomic>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/platform/fs.h"
#include "tests/reliability/lab.h"

namespace kavo::reliability {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kWorker = "crash-work";
constexpr const char* kToggled = "crash-toggle";

// Reads a JSON file the dead core left; ok() false when it does not parse.
Result<Json> ParseFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.err();
  auto j = ParseJson(*text);
  if (!j.ok()) return Wrap(j.err(), path + " (" + std::to_string(text->size()) + " bytes)");
  return *j;
}

// Leftovers of atomic replacement anywhere under the data home.
std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> out;
  auto names = ReadDirNames(dir);
  if (!names.ok()) return out;
  for (const auto& n : *names) {
    std::string p = JoinPath(dir, n);
    if (n == "plugins-data") continue;  // the plugins' own folders
    if (IsDir(p)) {
      for (auto& q : TempFiles(p)) out.push_back(std::move(q));
    } else if (n.find(".tmp") != std::string::npos || n.find(".journal.") != std::string::npos) {
      out.push_back(p);
    }
  }
  return out;
}

// The jobs file's journal segments, oldest first, applied to `records` (by
// job ID) the way a restart applies them: a creation line adds a job the
// file does not hold yet, an end line (a finished record) replaces an
// unfinished one. A line torn by the kill does not parse and is left out.
void ApplyJournal(const std::string& jobsFile, std::map<std::string, Json>* records) {
  auto names = ReadDirNames(DirName(jobsFile));
  if (!names.ok()) return;
  const std::string prefix = BaseName(jobsFile) + ".journal.";
  std::map<uint64_t, std::string> segments;
  for (const auto& n : *names) {
    const std::string num = n.rfind(prefix, 0) == 0 ? n.substr(prefix.size()) : "";
    if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos) continue;  // not a segment
    segments.emplace(std::stoull(num), JoinPath(DirName(jobsFile), n));
  }
  for (const auto& [num, path] : segments) {
    auto text = ReadFile(path);
    if (!text.ok()) continue;
    for (const auto& line : Split(*text, "\n")) {
      auto j = ParseJson(line);
      if (!j.ok() || !j->is_object()) continue;
      auto [it, added] = records->emplace((*j)["id"].get<std::string>(), *j);
      if (!added && !IsTerminalStatus(it->second["status"].get<std::string>()) &&
          IsTerminalStatus((*j)["status"].get<std::string>())) {
        it->second = *j;
      }
    }
  }
}

// The behaviour of the i-th job: mostly quick, some running long enough to
// be caught by the kill, some failing.
Json JobBehave(std::mt19937_64& rng) {
  int pick = static_cast<int>(rng() % 10);
  if (pick < 4) return Json{{"mode", "ok"}};
  if (pick < 7) return Json{{"mode", "sleep"}, {"sleepMs", 20 + static_cast<int>(rng() % 400)}};
  if (pick < 8) return Json{{"mode", "ok"}, {"steps", 5}, {"stepMs", 30}};
  if (pick < 9) return Json{{"mode", "fail"}, {"code", -32000}, {"message", "permanent"}};
  return Json{{"mode", "fail"}, {"times", 1}};  // retried, then done
}

struct Round {
  std::vector<std::string> accepted;  // ids whose submission was answered 202
  int toggles = 0;
};

// Submits `jobs` jobs from several clients and toggles a plugin until the
// core is killed at a random moment of that work.
Round RunAndKill(CoreProcess& core, int jobs, std::mt19937_64& rng) {
  Round round;
  std::mutex mu;
  std::atomic<int> next{0};
  std::atomic<int> acceptedCount{0};
  std::atomic<bool> dead{false};
  const int killAfter = 1 + static_cast<int>(rng() % static_cast<uint64_t>(jobs));
  const int extraMs = static_cast<int>(rng() % 300);
  std::vector<Json> behaves;
  for (int i = 0; i < jobs; i++) behaves.push_back(JobBehave(rng));

  std::vector<std::thread> clients;
  for (int c = 0; c < 4; c++) {
    clients.emplace_back([&] {
      auto api = core.NewApi();
      for (;;) {
        int i = next++;
        if (i >= jobs || dead) return;
        Resp r = api->Post("/api/jobs", Json{{"cap", "crashwork.image"},
                                             {"input", Json{{"prompt", "job " + std::to_string(i)},
                                                            {"behave", behaves[i]}}}},
                           10000);
        if (r.status == 202) {
          std::lock_guard<std::mutex> l(mu);
          round.accepted.push_back(r.JsonBody()["jobId"].get<std::string>());
          acceptedCount++;
        } else if (r.status == 0) {
          return;  // the core is gone
        }
      }
    });
  }
  std::thread toggler([&] {
    auto api = core.NewApi();
    bool enable = false;
    while (!dead) {
      Resp r = api->Post(std::string("/api/plugins/") + kToggled + (enable ? "/enable" : "/disable"),
                         Json::object(), 10000);
      if (r.status == 0) return;
      if (r.status == 200) round.toggles++;
      enable = !enable;
    }
  });
  WaitFor([&] { return acceptedCount >= killAfter; }, seconds(60));
  std::this_thread::sleep_for(milliseconds(extraMs));
  core.Kill();
  dead = true;
  for (auto& t : clients) t.join();
  toggler.join();
  return round;
}

TEST(CrashSafety, KilledAtRandomMomentsJobsAndStateSurvive) {
  const int rounds = EnvInt("KAVO_CRASH_ROUNDS", 20);
  const int jobs = EnvInt("KAVO_CRASH_JOBS", 200);
  ASSERT_LE(jobs, 200) << "a round must fit the 200 finished jobs the history keeps";
  std::mt19937_64 rng(SuiteSeed("crash_safety"));

  Lab lab("crash");
  PluginSetup work;
  work.id = kWorker;
  work.prefix = "crashwork";
  work.maxConcurrent = 4;
  ASSERT_FALSE(lab.Install(work));
  PluginSetup toggled;
  toggled.id = kToggled;
  toggled.prefix = "crashtoggle";
  ASSERT_FALSE(lab.Install(toggled));
  const std::string jobsFile = lab.Home() + "/jobs.json";
  const std::string StateFile = lab.Home() + "/plugins_state.json";

  int interrupted = 0, totalAccepted = 0, totalToggles = 0, totalLost = 0;
  auto core = lab.StartCore();
  ASSERT_TRUE(core.ok()) << core.err().Text();
  for (int r = 0; r < rounds; r++) {
    SCOPED_TRACE("round " + std::to_string(r + 1));
    Round round = RunAndKill(**core, jobs, rng);
    totalAccepted += static_cast<int>(round.accepted.size());
    totalToggles += round.toggles;

    // What the dead core left on disk.
    auto before = ParseFile(jobsFile);
    ASSERT_TRUE(before.ok()) << before.err().Text();
    ASSERT_TRUE(before->is_array());
    if (PathExists(StateFile)) {
      auto state = ParseFile(StateFile);
      ASSERT_TRUE(state.ok()) << state.err().Text();
    }
    // Each accepted job is in the jobs file or, when no write took it in
    // yet, in the journal beside it (which may also hold its end).
    std::map<std::string, Json> onDisk;
    for (const auto& j : *before) onDisk.emplace(j["id"].get<std::string>(), j);
    ApplyJournal(jobsFile, &onDisk);
    std::vector<std::string> lost;
    for (const auto& id : round.accepted) {
      if (!onDisk.count(id)) lost.push_back(id);
    }
    totalLost += static_cast<int>(lost.size());
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << round.accepted.size()
                              << " accepted jobs are neither in jobs.json nor in its journal, first " << lost[0];

    core = lab.StartCore();
    ASSERT_TRUE(core.ok()) << core.err().Text();
    EXPECT_EQ(TempFiles(lab.Home()), std::vector<std::string>{}) << "temporary files or journal segments left after the restart";

    // Loading rewrote the file: nothing is left unfinished, interrupted jobs
    // are failed as such, finished ones are untouched.
    auto after = ParseFile(jobsFile);
    ASSERT_TRUE(after.ok()) << after.err().Text();
    std::map<std::string, Json> reloaded;
    for (const auto& j : *after) reloaded[j["id"].get<std::string>()] = j;
    for (const auto& [id, was] : onDisk) {
      const std::string status = was["status"].get<std::string>();
      if (IsTerminalStatus(status)) {
        if (reloaded.count(id)) {
          EXPECT_EQ(reloaded[id]["status"], status) << id;
        }
        continue;
      }
      interrupted++;
      ASSERT_TRUE(reloaded.count(id)) << id << " (" << status << " at the kill) vanished at the restart";
      const Json& j = reloaded[id];
      EXPECT_EQ(j["status"], "failed") << Dump(j);
      const Json& e = j.value("error", Json::object());
      EXPECT_EQ(e.value("code", 0), -32099) << Dump(j);
      EXPECT_EQ(e.value("message", ""), "core_restarted") << Dump(j);
      const Json& data = e.value("data", Json::object());
      EXPECT_EQ(data.value("reason", ""), "core_restarted") << Dump(j);
      EXPECT_EQ(data.value("retryable", false), true) << Dump(j);
      EXPECT_EQ(data.value("userMessage", ""), "Core đã khởi động lại khi job đang chạy") << Dump(j);
      EXPECT_EQ(data.value("stage", ""), was.value("stage", "")) << Dump(j);
    }
    for (const auto& [id, j] : reloaded) {
      EXPECT_TRUE(IsTerminalStatus(j["status"].get<std::string>())) << "after the restart: " << Dump(j);
    }
    // The API serves the same view.
    auto api = (*core)->NewApi();
    int checked = 0;
    for (const auto& [id, j] : reloaded) {
      if (checked++ >= 5) break;
      Resp g = api->Get("/api/jobs/" + id);
      ASSERT_EQ(g.status, 200) << g.body << g.err;
      EXPECT_EQ(g.JsonBody()["status"], j["status"]) << id;
    }
    if (HasFatalFailure()) break;
  }
  platform::ExitStatus st;
  EXPECT_TRUE((*core)->Terminate(seconds(60), &st));
  std::cerr << "[crash_safety] " << rounds << " rounds, " << totalAccepted << " jobs accepted, " << interrupted
            << " interrupted by the kill and failed at the restart, " << totalLost
            << " accepted but lost, " << totalToggles << " enable/disable\n";
}

}  // namespace
}  // namespace kavo::reliability
