// Fixtures of the jobs store and journal tests: a temporary folder, a log
// capture, job records and the files they leave.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/jobs/store.h"
#include "core/platform/fs.h"

namespace kavo::jobs::store_testing {

// Owns a fresh folder for one test and deletes it with its contents at the end. Declare it before
// the Store that writes there: locals are destroyed in reverse order, and the store's destructor
// may still write the jobs file.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/jobs_store_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { RemoveAll(path_).IgnoreError(); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Captures warnings so tests can check what was logged.
struct LogCapture {
  // Shared with the sink, so a logger may outlive this capture; the lock matters because the
  // store's writer thread can log too.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  Logger MakeLogger() {
    auto m = mu;
    auto t = text;
    return Logger::ToSink([m, t](std::string_view line) {
      std::lock_guard<std::mutex> l(*m);
      t->append(line);
    }, LogLevel::kDebug);
  }
  std::string Text() {
    std::lock_guard<std::mutex> l(*mu);
    return *text;
  }
};

inline contract::Job MakeJob(const std::string& id, const std::string& status, const std::string& stage = "") {
  contract::Job j;
  j.ID = id;
  j.Capability = "demo.echo";
  j.Plugin = "demo";
  j.Input = Json::object();
  j.Status = status;
  j.Stage = stage;
  j.CreatedAt = Now();
  j.UpdatedAt = j.CreatedAt;
  return j;
}

inline void AddJob(Store& s, contract::Job j, CancelFunc cancel = nullptr) {
  // The remaining fields keep their defaults; a null `cancel` makes the job look like one loaded
  // from disk.
  s.Add(JobRecord{std::move(j), std::move(cancel)});
}

inline Json ReadJsonFile(const std::string& path) {
  auto t = ReadFile(path);
  EXPECT_TRUE(t.ok()) << t.err().Text();
  // An unreadable file fails the test but parses as "null", so the caller gets an empty value of
  // size 0.
  auto j = ParseJson(t.ok() ? *t : "null");
  EXPECT_TRUE(j.ok());
  return j.ok() ? *j : Json();
}

inline void WriteText(const std::string& path, const std::string& text) {
  // A failure here returns from this helper only; the calling test runs on.
  ASSERT_FALSE(WriteFileAtomic(path, text, 0644));
}

inline std::string JobId(int i) { return Sprintf("job_%04d", i); }

inline std::vector<std::string> JournalSegments(const std::string& dir) {
  std::vector<std::string> out;
  auto names = ReadDirNames(dir);
  for (const auto& n : names.value()) {
    // Matches at position 0 only: "jobs.json.journal.1" counts, "jobs.json" does not.
    if (n.rfind("jobs.json.journal.", 0) == 0) out.push_back(n);
  }
  return out;
}

}  // namespace kavo::jobs::store_testing
