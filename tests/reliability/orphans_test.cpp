// The core killed with SIGKILL (no chance to stop anything) while plugins
// work and while they sit idle: no plugin process may outlive it, whatever
// the plugin does with polite signals, and nobody but the core may hold the
// write end of a plugin's standard input (else the plugin would never see
// the end of its input once the core is gone).
#include <signal.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "tests/reliability/lab.h"

namespace kavo::reliability {
namespace {

using std::chrono::seconds;

// One plugin per situation the core can be in when it dies.
struct Situation {
  std::string id;
  Json startBehave;   // start-up switches
  Json jobBehave;     // behaviour of the job left running (null: the plugin is idle)
  bool waitFinished;  // idle plugins: the job ends before the kill
};

const std::vector<Situation>& Situations() {
  static const std::vector<Situation> v = {
      {"orph-idle", Json::object(), Json{{"mode", "ok"}}, true},
      {"orph-busy", Json::object(), Json{{"mode", "sleep"}, {"sleepMs", 120000}}, false},
      // Ignores SIGTERM and the shutdown request: only SIGKILL ends it.
      {"orph-stubborn", Json{{"ignoreSigterm", true}, {"shutdown", "ignore"}},
       Json{{"mode", "sleep"}, {"sleepMs", 120000}}, false},
      // Busy past its own deadline and deaf to cancel.
      {"orph-hung", Json::object(), Json{{"mode", "hang"}}, false},
      // Answered, leaving a grandchild in its own process group.
      {"orph-tree", Json::object(), Json{{"mode", "grandchild"}, {"sleepSec", 97}}, true},
  };
  return v;
}

std::string Prefix(const std::string& id) { return ReplaceAll(id, "-", ""); }

TEST(Orphans, CoreKilledWhilePluginsBusyAndIdleLeavesNoPluginBehind) {
  Lab lab("orphans");
  for (const auto& s : Situations()) {
    PluginSetup p;
    p.id = s.id;
    p.prefix = Prefix(s.id);
    p.startBehave = s.startBehave;
    ASSERT_FALSE(lab.Install(p)) << s.id;
  }
  auto core = lab.StartCore();
  ASSERT_TRUE(core.ok()) << core.err().Text();
  auto api = (*core)->NewApi();

  std::map<std::string, std::string> jobOf;
  for (const auto& s : Situations()) {
    Resp r = api->Post("/api/jobs", Json{{"cap", Prefix(s.id) + ".image"},
                                         {"input", Json{{"prompt", "orphan"}, {"behave", s.jobBehave}}}});
    ASSERT_EQ(r.status, 202) << s.id << " " << r.body << r.err;
    jobOf[s.id] = r.JsonBody()["jobId"].get<std::string>();
  }
  // Idle ones have finished their job; busy ones have received theirs.
  for (const auto& s : Situations()) {
    const std::string job = jobOf[s.id];
    if (s.waitFinished) {
      auto j = WaitTerminal(*api, job, seconds(60));
      ASSERT_TRUE(j.ok()) << j.err().Text();
      EXPECT_EQ((*j)["status"], "done") << s.id << " " << Dump(*j);
    } else {
      bool received = WaitFor(
          [&] {
            for (const auto& ev : ReadJournal(lab.Home(), s.id)) {
              if (ev.event == "recv" && ev.method == "generate" && ev.jobId == job) return true;
            }
            return false;
          },
          seconds(60));
      ASSERT_TRUE(received) << s.id << " never received its job";
    }
  }

  // Every plugin runs now, once each; only the core writes to its stdin.
  std::vector<pid_t> plugins = lab.PluginPids();
  ASSERT_EQ(plugins.size(), Situations().size());
  const pid_t corePid = (*core)->Pid();
  for (pid_t p : plugins) {
    ASSERT_TRUE(Running(p)) << "plugin " << p << " is not running before the kill";
    uint64_t in = PipeInode(p, 0);
    ASSERT_NE(in, 0u) << "plugin " << p << " stdin is not a pipe";
    EXPECT_EQ(PipeWriters(in), std::vector<pid_t>{corePid}) << "writers of plugin " << p << "'s stdin";
  }
  std::vector<JournalEvent> grand = lab.Grandchildren();
  ASSERT_EQ(grand.size(), 1u);
  ASSERT_TRUE(Running(grand[0].child));

  // Whatever else the core started itself (its helper processes) counts too.
  std::vector<pid_t> started = plugins;
  for (const auto& c : ChildrenOf(corePid)) {
    if (std::find(started.begin(), started.end(), c.pid) == started.end()) started.push_back(c.pid);
  }

  (*core)->Kill();

  std::vector<pid_t> left = WaitGone(started, seconds(10));
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) started by the core survived its SIGKILL, first "
                            << left[0];
  // The plugins' own process groups are empty too: a grandchild that stayed
  // in its plugin's group goes down with the core as the plugin would.
  std::set<pid_t> groups(plugins.begin(), plugins.end());
  std::vector<ProcInfo> members;
  WaitFor(
      [&] {
        members = MembersOfGroups(groups);
        return members.empty();
      },
      seconds(10));
  EXPECT_TRUE(members.empty()) << "pid " << members[0].pid << " (group " << members[0].pgid
                               << ") survived the core's SIGKILL";
}

}  // namespace
}  // namespace kavo::reliability
