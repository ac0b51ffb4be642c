#include "core/jobs/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "core/base/json.h"
#include "core/base/time.h"
#include "core/contract/errors.h"
#include "core/jobs/store_testutil.h"

namespace kavo::jobs {
namespace {

using namespace store_testing;


TEST(Store, RetentionKeeps200FinishedBesideEveryUnfinished) {
  struct Case {
    const char* name;
    int finished;    // finished jobs created first
    int unfinished;  // then unfinished ones
    size_t wantSize;
    std::string wantFirst;
  };
  const Case cases[] = {
      {"201 finished", 201, 0, 200, JobId(1)},
      {"all unfinished beyond the bound", 0, 205, 205, JobId(0)},
      {"200 finished beside a long queue", 200, 300, 500, JobId(0)},
      {"201 finished beside a long queue", 201, 300, 500, JobId(1)},
      {"unfinished oldest keep their place", 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s("", Logger());
    int n = 0;
    for (int i = 0; i < c.finished; ++i) AddJob(s, MakeJob(JobId(n++), contract::kJobDone));
    for (int i = 0; i < c.unfinished; ++i) AddJob(s, MakeJob(JobId(n++), contract::kJobRunning));
    auto ids = s.Ids();
    EXPECT_EQ(ids.size(), c.wantSize);
    if (!ids.empty()) {
      EXPECT_EQ(ids.front(), c.wantFirst);
    }
  }

  // Two unfinished jobs at the head survive; the finished ones behind them
  // count on their own.
  Store s("", Logger());
  AddJob(s, MakeJob("job_a", contract::kJobRunning));
  AddJob(s, MakeJob("job_b", contract::kJobQueued));
  for (int i = 0; i < 201; ++i) AddJob(s, MakeJob(JobId(i), contract::kJobFailed));
  auto ids = s.Ids();
  ASSERT_EQ(ids.size(), 202u);
  EXPECT_EQ(ids[0], "job_a");
  EXPECT_EQ(ids[1], "job_b");
  EXPECT_EQ(ids[2], JobId(1));
  EXPECT_FALSE(s.Get(JobId(0)).ok());
}

// Under load (far more queued jobs than the bound) a job that finishes is
// still there for its client: the 200 most recently finished are kept,
// whatever their age.
TEST(Store, FinishedJobsOutlastALongQueue) {
  Store s("", Logger());
  for (int i = 0; i < 600; ++i) AddJob(s, MakeJob(JobId(i), contract::kJobQueued));
  auto Finish = [&](int i) {
    s.UpdateJob(JobId(i), "done", std::nullopt, [](contract::Job& j) { j.Status = contract::kJobDone; });
  };
  for (int i = 0; i < 250; ++i) {
    Finish(i);
    AddJob(s, MakeJob("job_new_" + std::to_string(i), contract::kJobQueued));
  }
  EXPECT_EQ(s.Ids().size(), 600u + 250u - 50u);
  EXPECT_FALSE(s.Get(JobId(49)).ok());
  EXPECT_TRUE(s.Get(JobId(50)).ok());
  EXPECT_EQ(s.Get(JobId(249))->Status, "done");
  // The oldest queued job, finishing last, outlives those that finished before it.
  Finish(599);
  EXPECT_TRUE(s.Get(JobId(599)).ok());
  EXPECT_FALSE(s.Get(JobId(50)).ok());
}

TEST(Store, GetCancelAndUpdate) {
  Store s("", Logger());
  auto missing = s.Get("job_x");
  ASSERT_FALSE(missing.ok());
  auto e = contract::AsError(missing.err());
  EXPECT_EQ(e->Code, -32025);
  EXPECT_EQ(e->Message, "job_not_found");
  EXPECT_EQ(e->Data->UserMessage, "Không tìm thấy job job_x");
  EXPECT_EQ(contract::AsError(s.Cancel("job_x"))->Code, -32025);

  std::atomic<int> cancels{0};
  AddJob(s, MakeJob("job_run", contract::kJobRunning), [&] { cancels++; });
  AddJob(s, MakeJob("job_done", contract::kJobDone), [&] { cancels += 100; });
  AddJob(s, MakeJob("job_loaded", contract::kJobRunning), nullptr);
  EXPECT_FALSE(s.Cancel("job_run"));
  EXPECT_FALSE(s.Cancel("job_done"));
  EXPECT_FALSE(s.Cancel("job_loaded"));
  EXPECT_EQ(cancels.load(), 1);

  // The returned record is a copy.
  auto got = s.Get("job_run");
  ASSERT_TRUE(got.ok());
  got->Status = contract::kJobDone;
  EXPECT_EQ(s.Get("job_run")->Status, contract::kJobRunning);

  auto unknown = s.UpdateJob("job_nope", "progress", std::nullopt, [](contract::Job& j) { j.Pct = 5; });
  EXPECT_EQ(unknown.ID, "job_nope");
  EXPECT_EQ(unknown.Pct, 0);
}

// Reads everything from a subscription until its end, with a deadline.
std::vector<contract::JobEvent> ReadAll(const contract::Subscription& sub) {
  std::vector<contract::JobEvent> out;
  Signal never;
  for (;;) {
    auto ev = sub.events->PopUntil(Clock::now() + std::chrono::seconds(10), never);
    if (!ev) break;
    out.push_back(**ev);
  }
  EXPECT_TRUE(sub.events->Closed()) << "stream did not end";
  return out;
}

TEST(Store, SubscribeToFinishedJobYieldsItsTerminalEvent) {
  Store s("", Logger());
  for (auto [status, want] : {std::pair{"done", "done"}, {"cancelled", "cancelled"}, {"failed", "failed"}}) {
    AddJob(s, MakeJob(std::string("job_") + status, status));
    auto sub = s.Subscribe(std::string("job_") + status);
    ASSERT_TRUE(sub.ok());
    auto evs = ReadAll(*sub);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].Type, want);
    EXPECT_EQ(evs[0].Job.Status, status);
    EXPECT_FALSE(evs[0].Progress.has_value());
    sub->unsubscribe();
  }
  auto bad = s.Subscribe("job_unknown");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(contract::AsError(bad.err())->Message, "job_not_found");
}

TEST(Store, SlowSubscriberGetsNewest64EndingWithTerminal) {
  Store s("", Logger());
  AddJob(s, MakeJob("job_1", contract::kJobQueued));
  auto sub = s.Subscribe("job_1");
  ASSERT_TRUE(sub.ok());
  auto other = s.Subscribe("job_1");
  ASSERT_TRUE(other.ok());
  other->unsubscribe();
  other->unsubscribe();  // harmless twice
  EXPECT_TRUE(other->events->Closed());

  for (int i = 0; i < 100; ++i) {
    contract::ProgressParams p;
    p.JobID = "job_1";
    p.Pct = i;
    s.UpdateJob("job_1", "progress", p, [i](contract::Job& j) {
      j.Status = contract::kJobRunning;
      j.Pct = i;
    });
  }
  s.UpdateJob("job_1", "done", std::nullopt, [](contract::Job& j) { j.Status = contract::kJobDone; });
  EXPECT_EQ(s.SubscriberCount("job_1"), 0u);

  auto evs = ReadAll(*sub);
  ASSERT_EQ(evs.size(), 64u);
  EXPECT_EQ(evs.back().Type, "done");
  EXPECT_EQ(evs.front().Type, "progress");
  EXPECT_EQ(evs.front().Progress->Pct, 37);  // 100 + 1 events, newest 64 kept
  EXPECT_EQ(evs[62].Progress->Pct, 99);
  sub->unsubscribe();  // after the terminal event: harmless
}

TEST(Store, UnsubscribeOutlivesStore) {
  contract::Subscription sub;
  {
    Store s("", Logger());
    AddJob(s, MakeJob("job_1", contract::kJobRunning));
    auto r = s.Subscribe("job_1");
    ASSERT_TRUE(r.ok());
    sub = *r;
  }
  sub.unsubscribe();
}

TEST(Store, SaveWritesCompactArrayOldestFirst) {
  TempDir d;
  std::string file = JoinPath(d.Path(), "sub/jobs.json");
  Store s(file, Logger());
  AddJob(s, MakeJob("job_b", contract::kJobDone));
  AddJob(s, MakeJob("job_a", contract::kJobRunning));
  s.Save();
  auto text = ReadFile(file);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find('\n'), std::string::npos);
  EXPECT_EQ(text->find(": "), std::string::npos);
  Json arr = ReadJsonFile(file);
  ASSERT_TRUE(arr.is_array());
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0]["id"], "job_b");
  EXPECT_EQ(arr[1]["id"], "job_a");
  EXPECT_EQ(arr[1]["pct"], 0);
  EXPECT_TRUE(arr[1].contains("createdAt"));
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary file is left behind.
  EXPECT_EQ(ReadDirNames(JoinPath(d.Path(), "sub"))->size(), 1u);
}

TEST(Store, ConcurrentSavesAreCoalesced) {
  TempDir d;
  std::string file = JoinPath(d.Path(), "jobs.json");
  Store s(file, Logger());
  constexpr int kThreads = 40;
  // Hold the first write until every other thread has asked for a save, so
  // all of them must be served by a single later write.
  std::atomic<bool> first{true};
  s.SetBeforeWriteForTest([&] {
    if (!first.exchange(false)) return;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (s.SaveRequests() < kThreads && Clock::now() < deadline) std::this_thread::yield();
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      AddJob(s, MakeJob(JobId(i), contract::kJobDone));
      s.Save();
      // When save returns, the file holds this job.
      Json arr = ReadJsonFile(file);
      bool found = false;
      for (auto& j : arr) found = found || j["id"] == JobId(i);
      EXPECT_TRUE(found) << JobId(i);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(s.SaveRequests(), uint64_t{kThreads});
  // The first write copied every job; the pass made for the requests that
  // waited behind it finds nothing new and leaves the file alone.
  EXPECT_EQ(s.Writes(), 1u);
  EXPECT_EQ(ReadJsonFile(file).size(), size_t{kThreads});
}

TEST(Store, LaterSavesShowLaterChanges) {
  // Each save re-encodes only what changed since the previous one; a change
  // must never be hidden behind the text kept from an earlier save.
  TempDir d;
  std::string file = JoinPath(d.Path(), "jobs.json");
  Store s(file, Logger());
  AddJob(s, MakeJob("job_a", contract::kJobRunning));
  AddJob(s, MakeJob("job_b", contract::kJobRunning));
  s.Save();
  EXPECT_EQ(ReadJsonFile(file)[0]["status"], "running");
  s.UpdateJob("job_a", "done", std::nullopt, [](contract::Job& j) { j.Status = contract::kJobDone; });
  s.Save();
  Json arr = ReadJsonFile(file);
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0]["status"], "done");
  EXPECT_EQ(arr[1]["status"], "running");
  // A record dropped by retention leaves the file at the next save.
  for (int i = 0; i < 200; ++i) AddJob(s, MakeJob(JobId(i), contract::kJobDone));
  s.Save();
  arr = ReadJsonFile(file);
  ASSERT_EQ(arr.size(), 201u);
  EXPECT_EQ(arr[0]["id"], "job_b");  // unfinished: kept in front
  EXPECT_EQ(arr[1]["id"], JobId(0));   // job_a was the first to finish
}

TEST(Store, EverySaveMirrorsMemoryWhateverHappenedBetweenSaves) {
  // A save copies only what changed since the previous one and keeps the
  // rest as text: after any mix of creations, replacements of an ID,
  // changes and retention drops, the file must be exactly the records in
  // memory, in order, as they are now.
  TempDir d;
  std::string file = JoinPath(d.Path(), "jobs.json");
  Store s(file, Logger());
  std::mt19937 rng(21);
  int next = 0;
  std::vector<std::string> live;  // IDs that may still be in memory
  auto Check = [&](int step) {
    s.Save();
    Json arr = ReadJsonFile(file);
    auto ids = s.Ids();
    ASSERT_EQ(arr.size(), ids.size()) << "step " << step;
    for (size_t i = 0; i < ids.size(); ++i) {
      auto rec = s.Get(ids[i]);
      ASSERT_TRUE(rec.ok());
      EXPECT_EQ(arr[i], rec->ToJson()) << "step " << step << ", record " << i;
    }
  };
  for (int step = 0; step < 600; ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 5 || live.empty()) {  // a new job, mostly finished ones
      live.push_back(JobId(next++));
      AddJob(s, MakeJob(live.back(), rng() % 4 ? contract::kJobDone : contract::kJobQueued));
    } else if (op < 8) {  // a change: progress, or the end of the job
      const std::string& id = live[rng() % live.size()];
      const bool end = rng() % 2;
      s.UpdateJob(id, end ? "done" : "progress", std::nullopt, [&](contract::Job& j) {
        j.Status = end ? contract::kJobDone : contract::kJobRunning;
        j.Message = "step " + std::to_string(step);
      });
    } else if (op < 9) {  // the same ID stored again replaces the record
      AddJob(s, MakeJob(live[rng() % live.size()], contract::kJobRunning, "again"));
    } else {
      Check(step);
    }
  }
  Check(600);
  EXPECT_LT(s.Ids().size(), live.size());  // retention dropped records on the way
}

TEST(Store, RetentionFollowsTheOrderOfFinishingNotOfCreation) {
  Store s("", Logger());
  AddJob(s, MakeJob("job_a", contract::kJobRunning));
  for (int i = 0; i < 200; ++i) AddJob(s, MakeJob(JobId(i), contract::kJobDone));
  EXPECT_EQ(s.Ids().size(), 201u);
  s.UpdateJob("job_a", "failed", std::nullopt, [](contract::Job& j) { j.Status = contract::kJobFailed; });
  auto ids = s.Ids();
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), "job_a");  // finished last: kept
  EXPECT_FALSE(s.Get(JobId(0)).ok());
}

TEST(Store, BackgroundSavesGatherAndAreWrittenBeforeTheStoreGoes) {
  TempDir d;
  std::string file = JoinPath(d.Path(), "jobs.json");
  {
    // A gap far longer than the test: requests gather and nothing is
    // written until the store goes, which must still write them.
    Store s(file, Logger(), std::chrono::hours(1));
    s.Save();  // the first write opens the gap
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&, i] {
        AddJob(s, MakeJob(JobId(i), contract::kJobRunning));
        s.SaveSoon();
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(s.Writes(), 1u);
    EXPECT_EQ(ReadJsonFile(file).size(), 0u);
  }
  EXPECT_EQ(ReadJsonFile(file).size(), 8u);

  // With a short gap the writer catches up by itself.
  Store s(file, Logger(), std::chrono::milliseconds(1));
  AddJob(s, MakeJob("job_x", contract::kJobDone));
  s.SaveSoon();
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (ReadJsonFile(file).size() != 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ReadJsonFile(file).size(), 1u);
}

TEST(Store, SaveFailureIsLoggedOnly) {
  TempDir d;
  std::string blocker = JoinPath(d.Path(), "file");
  WriteText(blocker, "x");
  LogCapture logs;
  Store s(JoinPath(blocker, "jobs.json"), logs.MakeLogger());  // parent is a file
  AddJob(s, MakeJob("job_1", contract::kJobDone));
  s.Save();
  EXPECT_NE(logs.Text().find("jobs save failed"), std::string::npos) << logs.Text();
  EXPECT_TRUE(s.Get("job_1").ok());
}

TEST(Store, LoadMarksUnfinishedFailedKeepsFirstDuplicateAndRewrites) {
  TempDir d;
  std::string file = JoinPath(d.Path(), "jobs.json");
  Json arr = Json::array();
  auto running = MakeJob("job_r", contract::kJobRunning, "submit");
  arr.push_back(running.ToJson());
  auto done = MakeJob("job_d", contract::kJobDone, "done");
  done.Message = "first";
  arr.push_back(done.ToJson());
  done.Message = "second";
  arr.push_back(done.ToJson());
  auto queued = MakeJob("job_q", contract::kJobQueued, "queued");
  arr.push_back(queued.ToJson());
  auto weird = MakeJob("job_w", "paused");
  arr.push_back(weird.ToJson());
  arr.push_back(MakeJob("", contract::kJobDone).ToJson());
  WriteText(file, Dump(arr));

  LogCapture logs;
  Store s(file, logs.MakeLogger());
  s.LoadJobs();
  EXPECT_EQ(s.Ids(), (std::vector<std::string>{"job_r", "job_d", "job_q", "job_w"}));
  EXPECT_EQ(s.Get("job_d")->Message, "first");
  for (const char* id : {"job_r", "job_q", "job_w"}) {
    auto j = s.Get(id);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(j->Status, "failed");
    ASSERT_TRUE(j->Error.has_value());
    EXPECT_EQ(j->Error->Code, -32099);
    EXPECT_EQ(j->Error->Message, "core_restarted");
    EXPECT_EQ(j->Error->Data->UserMessage, "Core đã khởi động lại khi job đang chạy");
    EXPECT_TRUE(j->Error->Data->Retryable);
    EXPECT_EQ(j->Error->Data->Reason, "core_restarted");
  }
  EXPECT_EQ(s.Get("job_r")->Error->Data->Stage, "submit");
  EXPECT_EQ(s.Get("job_r")->Stage, "submit");
  EXPECT_EQ(s.Writes(), 1u);
  Json saved = ReadJsonFile(file);
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved[0]["status"], "failed");
  EXPECT_EQ(saved[0]["error"]["message"], "core_restarted");
  // Loaded jobs have no cancel function: Cancel is a no-op success.
  EXPECT_FALSE(s.Cancel("job_d"));
}

TEST(Store, DamagedOrMissingFilesNeverStopLoading) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* wantLog;  // "" = no warning
  };
  const Case cases[] = {
      {"missing", nullptr, ""},
      {"not json", "{{{", "jobs file corrupt, ignoring"},
      {"an object", "{\"id\":\"job_1\"}", "jobs file corrupt, ignoring"},
      {"array of numbers", "[1,2]", "jobs file corrupt, ignoring"},
      {"truncated", "[{\"id\":\"job_1\",\"status\":\"do", "jobs file corrupt, ignoring"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string file = JoinPath(d.Path(), "jobs.json");
    if (c.content) WriteText(file, c.content);
    LogCapture logs;
    Store s(file, logs.MakeLogger());
    s.LoadJobs();
    EXPECT_TRUE(s.Ids().empty());
    if (*c.wantLog) {
      EXPECT_NE(logs.Text().find(c.wantLog), std::string::npos) << logs.Text();
      EXPECT_EQ(*ReadFile(file), c.content);  // left alone until the next save
    } else {
      EXPECT_EQ(logs.Text(), "");
    }
    AddJob(s, MakeJob("job_new", contract::kJobDone));
    s.Save();
    EXPECT_EQ(ReadJsonFile(file).size(), 1u);
  }

  // An unreadable path (a folder) is a warning too.
  TempDir d;
  LogCapture logs;
  Store s(d.Path(), logs.MakeLogger());
  s.LoadJobs();
  EXPECT_NE(logs.Text().find("jobs file unreadable"), std::string::npos) << logs.Text();
}

TEST(Store, LoadAppliesRetention) {
  TempDir d;
  std::string file = JoinPath(d.Path(), "jobs.json");
  Json arr = Json::array();
  for (int i = 0; i < 210; ++i) arr.push_back(MakeJob(JobId(i), contract::kJobDone).ToJson());
  WriteText(file, Dump(arr));
  Store s(file, Logger());
  s.LoadJobs();
  auto ids = s.Ids();
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), JobId(10));
  EXPECT_EQ(s.Writes(), 0u);  // nothing changed: no rewrite
}

// A save right after loading (a command run without a server saves once
// when it closes) leaves the file alone when it would write the very bytes
// the file holds; anything else is rewritten: another layout, a journal
// segment to take in, a record dropped by retention, a change made since.
TEST(Store, SaveAfterLoadRewritesOnlyWhatDiffers) {
  Json done = Json::array();
  for (int i = 0; i < 3; ++i) done.push_back(MakeJob(JobId(i), contract::kJobDone).ToJson());
  Json many = Json::array();
  for (int i = 0; i < 201; ++i) many.push_back(MakeJob(JobId(i), contract::kJobDone).ToJson());
  struct Case {
    const char* name;
    std::string file;
    std::string segment;  // "jobs.json.journal.1", when not empty
    bool change;          // a record changes after the load
    bool rewritten;
  };
  const Case cases[] = {
      {"the same bytes", Dump(done), "", false, false},
      {"another layout", done.dump(1), "", false, true},
      {"a journal segment", Dump(done), Dump(done[0]) + "\n", false, true},
      {"a record dropped at load", Dump(many), "", false, true},
      {"a change after the load", Dump(done), "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string file = JoinPath(d.Path(), "jobs.json");
    WriteText(file, c.file);
    if (!c.segment.empty()) WriteText(file + ".journal.1", c.segment);
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    Store s(file, Logger());
    s.LoadJobs();
    if (c.change) s.UpdateJob(JobId(1), "done", std::nullopt, [](contract::Job& j) { j.Stage = "again"; });
    s.Save();
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten);  // a write replaces the file
    EXPECT_EQ(s.Writes(), c.rewritten ? 1u : 0u);
    EXPECT_TRUE(JournalSegments(d.Path()).empty());
    // Later saves write what changed.
    s.UpdateJob(JobId(2), "done", std::nullopt, [](contract::Job& j) { j.Stage = "later"; });
    s.Save();
    EXPECT_NE(Dump(ReadJsonFile(file)).find(R"("stage":"later")"), std::string::npos);
  }
}

TEST(Store, NoFileMeansNoDiskButEventsWork) {
  Store s("", Logger());
  s.LoadJobs();
  AddJob(s, MakeJob("job_1", contract::kJobRunning));
  auto sub = s.Subscribe("job_1");
  ASSERT_TRUE(sub.ok());
  s.UpdateJob("job_1", "failed", std::nullopt, [](contract::Job& j) { j.Status = contract::kJobFailed; });
  s.Save();
  EXPECT_EQ(s.Writes(), 0u);
  auto evs = ReadAll(*sub);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Type, "failed");
}

}  // namespace
}  // namespace kavo::jobs
