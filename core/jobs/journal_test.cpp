#include "core/jobs/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/jobs/store.h"
#include "core/jobs/store_testutil.h"
#include "core/platform/fs.h"

namespace kavo::jobs {
namespace {

using namespace store_testing;

// The IDs of a segment's lines that parse, in file order.
std::vector<std::string> LineIds(const std::string& path) {
  std::vector<std::string> ids;
  auto text = ReadFile(path);
  if (!text.ok()) return ids;
  for (const auto& line : Split(*text, "\n")) {
    auto j = ParseJson(line);
    if (j.ok() && j->is_object()) ids.push_back((*j)["id"].get<std::string>());
  }
  return ids;
}

std::vector<std::string> Replayed(Journal& j) {
  std::vector<std::string> ids;
  j.Replay([&](contract::Job job) { ids.push_back(job.ID); });
  return ids;
}

// Every caller of AppendDurable finds its line in the segment when it
// returns, whole and in append order, however many append together.
TEST(Journal, ConcurrentDurableAppendsAreWholeLines) {
  TempDir d;
  const std::string file = JoinPath(d.Path(), "jobs.json");
  Journal j(file, Logger());
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 25; ++k) {
        const std::string id = JobId(i * 100 + k);
        ASSERT_FALSE(j.AppendDurable(MakeJob(id, contract::kJobQueued, "queued")));
        auto ids = LineIds(file + ".journal.1");
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
      }
    });
  }
  for (auto& t : ts) t.join();
  auto ids = LineIds(file + ".journal.1");
  EXPECT_EQ(ids.size(), 200u);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(JournalSegments(d.Path()), (std::vector<std::string>{"jobs.json.journal.1"}));
}

// Rotation closes the open segment; closed segments stay listed until
// dropped, and a new segment opens only for the next line.
TEST(Journal, RotateListsClosedSegmentsUntilDropped) {
  TempDir d;
  const std::string file = JoinPath(d.Path(), "jobs.json");
  const std::string one = file + ".journal.1", two = file + ".journal.2";
  Journal j(file, Logger());
  EXPECT_TRUE(j.Rotate().empty());
  ASSERT_FALSE(j.AppendDurable(MakeJob("job_a", contract::kJobQueued)));
  EXPECT_EQ(j.Rotate(), (std::vector<std::string>{one}));
  EXPECT_EQ(j.Rotate(), (std::vector<std::string>{one}));  // nothing new opened
  ASSERT_FALSE(j.AppendDurable(MakeJob("job_b", contract::kJobQueued)));
  EXPECT_EQ(LineIds(two), (std::vector<std::string>{"job_b"}));
  EXPECT_EQ(j.Rotate(), (std::vector<std::string>{one, two}));
  j.Drop({one});
  EXPECT_EQ(JournalSegments(d.Path()), (std::vector<std::string>{"jobs.json.journal.2"}));
  EXPECT_EQ(j.Rotate(), (std::vector<std::string>{two}));
  j.Drop({two, two});  // already gone: not an error
  EXPECT_TRUE(j.Rotate().empty());
  EXPECT_TRUE(JournalSegments(d.Path()).empty());
}

// What a crash leaves: a last line cut short. Replay hands over every
// whole line, oldest segment first, logs the torn one, and the journal goes
// on in a segment numbered after every one found.
TEST(Journal, ReplayAfterACrashMidLine) {
  TempDir d;
  const std::string file = JoinPath(d.Path(), "jobs.json");
  {
    Journal j(file, Logger());
    ASSERT_FALSE(j.AppendDurable(MakeJob("job_a", contract::kJobQueued)));
    j.Rotate();
    ASSERT_FALSE(j.AppendDurable(MakeJob("job_b", contract::kJobQueued)));
    ASSERT_FALSE(j.AppendDurable(MakeJob("job_c", contract::kJobDone)));
  }
  auto torn = ReadFile(file + ".journal.2");
  ASSERT_TRUE(torn.ok());
  WriteText(file + ".journal.2", torn->substr(0, torn->size() - 9));  // job_c's line loses its end

  LogCapture logs;
  Journal j(file, logs.MakeLogger());
  EXPECT_EQ(Replayed(j), (std::vector<std::string>{"job_a", "job_b"}));
  EXPECT_NE(logs.Text().find("jobs journal lines skipped"), std::string::npos) << logs.Text();
  ASSERT_FALSE(j.AppendDurable(MakeJob("job_d", contract::kJobQueued)));
  EXPECT_EQ(LineIds(file + ".journal.3"), (std::vector<std::string>{"job_d"}));
  EXPECT_EQ(j.Rotate(), (std::vector<std::string>{file + ".journal.1", file + ".journal.2", file + ".journal.3"}));
}

// A line that cannot be made durable is reported to its caller and logged;
// the journal then starts a fresh segment, so a torn line never sits before
// a good one. The segment is made to fail by pointing its name at a device.
TEST(Journal, FailedAppendsAreReportedAndTheNextLineStartsAFreshSegment) {
  struct Case {
    const char* name;
    const char* target;  // what "jobs.json.journal.1" points at
    const char* logged;
  };
  const Case cases[] = {
      {"the write fails", "/dev/full", "jobs journal write failed"},
      {"the flush fails", "/dev/null", "jobs journal flush failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string file = JoinPath(d.Path(), "jobs.json");
    ASSERT_EQ(symlink(c.target, (file + ".journal.1").c_str()), 0);
    LogCapture logs;
    Journal j(file, logs.MakeLogger());
    EXPECT_TRUE(j.AppendDurable(MakeJob("job_a", contract::kJobQueued)));
    EXPECT_NE(logs.Text().find(c.logged), std::string::npos) << logs.Text();
    ASSERT_FALSE(j.AppendDurable(MakeJob("job_b", contract::kJobQueued)));
    EXPECT_EQ(LineIds(file + ".journal.2"), (std::vector<std::string>{"job_b"}));
    EXPECT_EQ(j.Rotate(), (std::vector<std::string>{file + ".journal.1", file + ".journal.2"}));
  }

  SCOPED_TRACE("no segment can be opened");
  TempDir d;
  LogCapture logs;
  Journal j(JoinPath(d.Path(), "missing/jobs.json"), logs.MakeLogger());
  EXPECT_TRUE(j.AppendDurable(MakeJob("job_a", contract::kJobQueued)));
  EXPECT_NE(logs.Text().find("jobs journal unavailable"), std::string::npos) << logs.Text();
  EXPECT_TRUE(j.Rotate().empty());
}

// When the journal fails, a creation is still on disk before it is
// acknowledged: the store writes the whole jobs file at once.
TEST(Journal, StoreFallsBackToAFullWriteWhenTheJournalFails) {
  TempDir d;
  const std::string file = JoinPath(d.Path(), "jobs.json");
  ASSERT_EQ(symlink("/dev/full", (file + ".journal.1").c_str()), 0);
  Store s(file, Logger(), std::chrono::hours(1));
  auto job = MakeJob("job_a", contract::kJobQueued, "queued");
  AddJob(s, job);
  s.RecordCreation(job);
  EXPECT_EQ(s.Writes(), 1u);
  auto saved = ReadJsonFile(file);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["id"], "job_a");
}

// A rotation of a segment in use opens the next one at once (the first line
// after it creates no file); an empty open segment is neither closed nor
// followed by another, and DropEmptySegment removes it.
TEST(Journal, RotationOpensTheNextSegmentAheadWhileLinesCome) {
  TempDir d;
  const std::string file = JoinPath(d.Path(), "jobs.json");
  Journal j(file, Logger());
  EXPECT_TRUE(j.Rotate(true).empty());  // nothing written yet: no file either
  EXPECT_TRUE(JournalSegments(d.Path()).empty());
  ASSERT_FALSE(j.AppendDurable(MakeJob("job_a", contract::kJobQueued)));
  EXPECT_EQ(j.Rotate(true), (std::vector<std::string>{file + ".journal.1"}));
  EXPECT_EQ(JournalSegments(d.Path()), (std::vector<std::string>{"jobs.json.journal.1", "jobs.json.journal.2"}));
  EXPECT_EQ(j.Rotate(true), (std::vector<std::string>{file + ".journal.1"}));  // .2 is empty: kept open
  j.Drop({file + ".journal.1"});
  ASSERT_FALSE(j.AppendDurable(MakeJob("job_b", contract::kJobQueued)));
  EXPECT_EQ(LineIds(file + ".journal.2"), (std::vector<std::string>{"job_b"}));
  EXPECT_EQ(j.Rotate(true), (std::vector<std::string>{file + ".journal.2"}));
  j.Drop({file + ".journal.2"});
  j.DropEmptySegment();  // .3, opened ahead
  EXPECT_TRUE(JournalSegments(d.Path()).empty());
  ASSERT_FALSE(j.AppendDurable(MakeJob("job_c", contract::kJobQueued)));
  EXPECT_EQ(LineIds(file + ".journal.4"), (std::vector<std::string>{"job_c"}));
}

// Lines appended without a flush are in the segment when the call returns,
// in order with the durable ones.
TEST(Journal, AppendSoonIsInTheSegmentAtOnceInOrder) {
  TempDir d;
  const std::string file = JoinPath(d.Path(), "jobs.json");
  const std::string seg = file + ".journal.1";
  Journal j(file, Logger());
  j.AppendSoon(MakeJob("job_a", contract::kJobDone));
  ASSERT_FALSE(j.AppendDurable(MakeJob("job_b", contract::kJobQueued)));
  j.AppendSoon(MakeJob("job_c", contract::kJobDone));
  EXPECT_EQ(LineIds(seg), (std::vector<std::string>{"job_a", "job_b", "job_c"}));
}

// The journal as the store uses it.
// An acknowledged creation is on disk before the jobs file holds it: a copy
// of the folder taken at that moment (what a kill leaves) loads it back.
TEST(Store, CreationsSurviveAKillBeforeTheJobsFileIsWritten) {
  TempDir d, image;
  std::string file = JoinPath(d.Path(), "jobs.json");
  Store s(file, Logger(), std::chrono::hours(1));
  s.Save();  // the first write opens the gap: the file stays "[]"
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&, i] {
      auto j = MakeJob(JobId(i), contract::kJobQueued, "queued");
      AddJob(s, j);
      s.RecordCreation(j);
    });
  }
  for (auto& t : ts) t.join();
  s.UpdateJob(JobId(0), "status", std::nullopt, [](contract::Job& j) { j.Status = contract::kJobDone; });
  EXPECT_EQ(ReadJsonFile(file).size(), 0u);
  EXPECT_EQ(s.Writes(), 1u);
  auto names = ReadDirNames(d.Path());
  for (const auto& n : names.value()) {
    ASSERT_FALSE(WriteFileAtomic(JoinPath(image.Path(), n), *ReadFile(JoinPath(d.Path(), n)), 0644));
  }

  Store r(JoinPath(image.Path(), "jobs.json"), Logger());
  r.LoadJobs();
  auto ids = r.Ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{JobId(0), JobId(1), JobId(2), JobId(3), JobId(4), JobId(5)}));
  for (const auto& id : ids) {
    EXPECT_EQ(r.Get(id)->Status, "failed") << id;
    EXPECT_EQ(r.Get(id)->Error->Message, "core_restarted") << id;
  }
  EXPECT_EQ(ReadJsonFile(JoinPath(image.Path(), "jobs.json")).size(), 6u);
  EXPECT_TRUE(JournalSegments(image.Path()).empty());

  // The next write of the jobs file takes the creations in and their segment
  // goes; the next one, opened ahead, stays empty until a stop removes it.
  EXPECT_FALSE(JournalSegments(d.Path()).empty());
  s.Save();
  EXPECT_EQ(ReadJsonFile(file).size(), 6u);
  EXPECT_EQ(JournalSegments(d.Path()), (std::vector<std::string>{"jobs.json.journal.2"}));
  EXPECT_EQ(ReadFile(JoinPath(d.Path(), "jobs.json.journal.2")).value(), "");
  s.StopWriter();
  EXPECT_TRUE(JournalSegments(d.Path()).empty());
}

TEST(Store, JournalReplayRules) {
  TempDir d;
  std::string file = JoinPath(d.Path(), "jobs.json");
  auto done = MakeJob("job_a", contract::kJobDone, "done");
  WriteText(file, Dump(Json::array({done.ToJson()})));
  auto Line = [](const contract::Job& j) { return Dump(j.ToJson()) + "\n"; };
  // Segments are replayed in number order (3 before 10); the jobs file's
  // record of a job wins over its creation line; a torn line is skipped.
  WriteText(JoinPath(d.Path(), "jobs.json.journal.10"), Line(MakeJob("job_d", contract::kJobQueued, "queued")));
  WriteText(JoinPath(d.Path(), "jobs.json.journal.3"),
            Line(MakeJob("job_a", contract::kJobQueued, "queued")) +
                Line(MakeJob("job_b", contract::kJobQueued, "queued")) + R"({"id":"job_c","sta)");
  WriteText(JoinPath(d.Path(), "jobs.json.journal.x"), "not a segment");

  LogCapture logs;
  Store s(file, logs.MakeLogger(), std::chrono::hours(1));
  s.LoadJobs();
  EXPECT_EQ(s.Ids(), (std::vector<std::string>{"job_a", "job_b", "job_d"}));
  EXPECT_EQ(s.Get("job_a")->Status, "done");
  EXPECT_EQ(s.Get("job_b")->Error->Message, "core_restarted");
  EXPECT_EQ(s.Get("job_d")->Error->Message, "core_restarted");
  EXPECT_NE(logs.Text().find("jobs journal lines skipped"), std::string::npos) << logs.Text();
  EXPECT_EQ(ReadJsonFile(file).size(), 3u);
  EXPECT_EQ(JournalSegments(d.Path()), (std::vector<std::string>{"jobs.json.journal.x"}));

  // New segments are numbered after every one seen at start.
  auto e = MakeJob("job_e", contract::kJobQueued, "queued");
  AddJob(s, e);
  s.RecordCreation(e);
  EXPECT_EQ(JournalSegments(d.Path()), (std::vector<std::string>{"jobs.json.journal.11", "jobs.json.journal.x"}));
}

// A job's end reaches the journal without waiting for a write of the jobs
// file, and replay applies it: an end line finishes the job's unfinished
// record (from the file or a creation line); a finished record is never
// replaced; creation lines alone load as before.
TEST(Store, EndsAreJournaledAndReplayed) {
  TempDir d, image;
  std::string file = JoinPath(d.Path(), "jobs.json");
  {
    Store s(file, Logger(), std::chrono::hours(1));
    s.Save();  // the first write opens the gap: no write comes during the test
    for (const char* id : {"job_a", "job_b"}) {
      auto j = MakeJob(id, contract::kJobQueued, "queued");
      AddJob(s, j);
      s.RecordCreation(j);
    }
    auto done = s.UpdateJob("job_a", "done", std::nullopt, [](contract::Job& j) {
      j.Status = contract::kJobDone;
      j.Stage = "done";
    });
    s.RecordEnd(done);
    bool journaled = false;  // at once: the end is appended on the caller
    for (const auto& n : JournalSegments(d.Path())) {
      journaled |= ReadFile(JoinPath(d.Path(), n))->find(R"("status":"done")") != std::string::npos;
    }
    EXPECT_TRUE(journaled);
    EXPECT_EQ(ReadJsonFile(file).size(), 0u);
    auto names = ReadDirNames(d.Path());
    ASSERT_TRUE(names.ok());
    for (const auto& n : *names) {
      ASSERT_FALSE(WriteFileAtomic(JoinPath(image.Path(), n), *ReadFile(JoinPath(d.Path(), n)), 0644));
    }
  }
  Store r(JoinPath(image.Path(), "jobs.json"), Logger());
  r.LoadJobs();
  EXPECT_EQ(r.Ids(), (std::vector<std::string>{"job_a", "job_b"}));
  EXPECT_EQ(r.Get("job_a")->Status, "done");
  EXPECT_EQ(r.Get("job_b")->Error->Message, "core_restarted");

  auto Line = [](const contract::Job& j) { return Dump(j.ToJson()) + "\n"; };
  struct Case {
    const char* name;
    std::string fileStatus;             // "" = not in the file
    std::vector<std::string> journal;  // statuses of its lines, in order
    std::string want;
  };
  const Case cases[] = {
      {"end over an unfinished file record", "running", {"cancelled"}, "cancelled"},
      {"end after its creation line", "", {"queued", "failed"}, "failed"},
      {"a finished file record stays", "done", {"failed"}, "done"},
      {"the first end wins", "", {"queued", "done", "failed"}, "done"},
      {"creation lines alone", "", {"queued", "queued"}, "failed"},
      {"an unfinished line never undoes an end", "", {"done", "queued"}, "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir h;
    std::string f = JoinPath(h.Path(), "jobs.json");
    Json arr = Json::array();
    if (!c.fileStatus.empty()) arr.push_back(MakeJob("job_x", c.fileStatus).ToJson());
    WriteText(f, Dump(arr));
    std::string lines;
    for (const auto& st : c.journal) lines += Line(MakeJob("job_x", st));
    WriteText(JoinPath(h.Path(), "jobs.json.journal.1"), lines);
    Store s(f, Logger());
    s.LoadJobs();
    ASSERT_EQ(s.Ids(), (std::vector<std::string>{"job_x"}));
    EXPECT_EQ(s.Get("job_x")->Status, c.want);
    EXPECT_EQ(ReadJsonFile(f)[0]["status"], c.want);
    EXPECT_TRUE(JournalSegments(h.Path()).empty());
  }
}

}  // namespace
}  // namespace kavo::jobs
