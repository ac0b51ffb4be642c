// Test doubles and fixtures of the job service tests: a scripted plugin host,
// a scripted cloud client, manifests written into a temporary plugins folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/contract/errors.h"
#include "core/contract/interfaces.h"
#include "core/jobs/internal.h"
#include "core/platform/fs.h"
#include "core/registry/checksum.h"

namespace kavo::jobs::testing {

using namespace std::chrono_literals;

// Owns one scratch folder: the constructor creates it and the destructor removes it with its
// contents. Use one object per folder, because a copy would hold the same path and the first
// destructor to run would remove it for both.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kavo-jobs-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and why the path is read back from it. The check is an EXPECT because gtest's ASSERT macros
    // cannot be used in a constructor.
    char* p = mkdtemp(tmpl);
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  // A destructor has no caller to report to, so a failed removal is dropped rather than failing
  // the test.
  ~TempDir() { RemoveAll(path_).IgnoreError(); }
  const std::string& Path() const { return path_; }
  // Lets a test write dir / "logs" for a path below the folder; nothing is created on disk.
  std::string operator/(const std::string& rel) const { return JoinPath(path_, rel); }

 private:
  std::string path_;
};

// Collects log lines for assertions.
class LogCapture {
 public:
  Logger MakeLogger() {
    // The sink holds its own reference to the state, so a logger still used by a service thread
    // may outlive the LogCapture. Lines are appended as they arrive, with no separator added.
    auto st = st_;
    return Logger::ToSink([st](std::string_view line) {
      std::lock_guard<std::mutex> l(st->mu);
      st->text.append(line);
    }, LogLevel::kDebug);
  }
  std::string Text() const {
    std::lock_guard<std::mutex> l(st_->mu);
    return st_->text;
  }
  // Searches a copy of the text taken at this moment. For a line that another thread is still to
  // write, poll with Eventually instead of checking once.
  bool Has(const std::string& s) const { return Text().find(s) != std::string::npos; }

 private:
  struct State {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Waits for a condition with a deadline.
inline bool Eventually(const std::function<bool()>& cond, Duration limit = 20s) {
  // The condition runs on the calling thread and is tried before the first sleep, so one that
  // already holds costs no delay. It must return promptly, since the deadline is looked at only
  // between tries.
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last try after the deadline catches a condition that came true during the final sleep. It
  // also means a limit of zero still tests the condition once.
  return cond();
}

// A scripted plugin host. Handlers run outside its lock; everything it is
// asked is recorded.
class FakeHost : public contract::PluginHost {
 public:
  using GenerateFn = std::function<Result<contract::GenerateResult>(
      const Context&, const std::string&, const contract::GenerateParams&, const contract::ProgressSink&)>;
  using CallFn = std::function<Result<Json>(const Context&, const std::string&, const std::string&, const Json&)>;

  // Replaces the script for later calls; a Generate already running keeps the copy it took.
  void OnGenerate(GenerateFn fn) {
    std::lock_guard<std::mutex> l(mu_);
    gen_ = std::move(fn);
  }
  void OnCall(CallFn fn) {
    std::lock_guard<std::mutex> l(mu_);
    call_ = std::move(fn);
  }
  // The id argument overwrites the one in the status, so record and map key agree. This scripts
  // only what Status and List report: Restart, Stop and Unregister still treat the plugin as
  // unknown until Register succeeds.
  void SetStatus(const std::string& id, contract::PluginStatus st) {
    std::lock_guard<std::mutex> l(mu_);
    st.ID = id;
    status_[id] = std::move(st);
  }
  // The error stays in force for each later Register of this id, and Unregister does not clear it.
  void FailRegister(const std::string& id, Err e) {
    std::lock_guard<std::mutex> l(mu_);
    register_error_[id] = std::move(e);
  }
  void FailStart(const std::string& id, Err e) {
    std::lock_guard<std::mutex> l(mu_);
    start_error_[id] = std::move(e);
  }
  // The hook runs before the attempt is recorded and outside the lock, so it may block or call
  // back into the host.
  void OnRegister(std::function<void(const contract::PluginSpec&)> fn) {
    std::lock_guard<std::mutex> l(mu_);
    on_register_ = std::move(fn);
  }
  // Runs at the start of Stop, outside the host's lock.
  void OnStop(std::function<void(const std::string&)> fn) {
    std::lock_guard<std::mutex> l(mu_);
    on_stop_ = std::move(fn);
  }

  Result<Json> Call(const Context& ctx, const std::string& id, const std::string& method,
                    const Json& params) override {
    // The handler is copied under the lock and called after it is released. Holding the lock would
    // deadlock a handler that calls back into the host, and would make parallel calls wait for
    // each other.
    CallFn fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back({id, method, params});
      fn = call_;
    }
    if (fn) return fn(ctx, id, method, params);
    // Without a script every method is unknown. Service::ProbeLogin, for one, then gets an error
    // from "auth.status" and returns false.
    return contract::NewError(-32601, "method not found: " + method);
  }
  Err Close(const Context&) override {
    // Only counts; the host goes on answering calls after Close.
    closes_++;
    return Err();
  }
  Result<contract::GenerateResult> Generate(const Context& ctx, const std::string& id,
                                            const contract::GenerateParams& params,
                                            contract::ProgressSink progress) override {
    GenerateFn fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Recorded before the handler runs, so a test can see the request in Generated() while its
      // handler is still blocking.
      generated_.push_back(params);
      fn = gen_;
    }
    if (fn) return fn(ctx, id, params, progress);
    // The default run reports progress once and then succeeds with one image. The file is only
    // described in the result, not written to OutputDir, so a test that needs its bytes must write
    // them from an OnGenerate handler.
    contract::ProgressParams pp;
    pp.JobID = params.JobID;
    pp.Stage = "render";
    pp.Pct = 50;
    pp.Message = "Đang vẽ";
    progress(pp);
    contract::GenerateResult r;
    r.Files.push_back(contract::FileOut{JoinPath(params.OutputDir, "a.png"), "image/png", 10, 0, 8, 8, {}});
    return r;
  }
  // Lists only statuses set with SetStatus, in id order. A plugin that was merely registered is
  // missing here although Status answers for it.
  std::vector<contract::PluginStatus> List() override {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<contract::PluginStatus> out;
    for (auto& [k, v] : status_) out.push_back(v);
    return out;
  }
  // Each attempt is recorded, including rejected and repeated ones, but only an accepted id
  // becomes known.
  Err Register(const contract::PluginSpec& spec) override {
    std::function<void(const contract::PluginSpec&)> hook;
    {
      std::lock_guard<std::mutex> l(mu_);
      hook = on_register_;
    }
    if (hook) hook(spec);
    // The lock is taken again after the hook, so a FailRegister made inside the hook already
    // applies to this attempt.
    std::lock_guard<std::mutex> l(mu_);
    std::string id = spec.Manifest ? spec.Manifest->ID : "";
    registers_.push_back(spec);
    auto it = register_error_.find(id);
    if (it != register_error_.end()) return it->second;
    known_.insert(id);
    return Err();
  }
  // The request is recorded even when the id is unknown and the call fails.
  Err Restart(const Context&, const std::string& id) override {
    std::lock_guard<std::mutex> l(mu_);
    restarts_.push_back(id);
    return known_.count(id) ? Err() : NotRegistered(id);
  }
  // Fails only through FailStart: it neither requires an earlier Register nor changes what Status
  // reports.
  Err Start(const Context&, const std::string& id) override {
    std::lock_guard<std::mutex> l(mu_);
    starts_.push_back(id);
    auto it = start_error_.find(id);
    if (it != start_error_.end()) return it->second;
    return Err();
  }
  // A scripted status wins; next, a registered id reports the plain installed state; otherwise
  // there is no status at all, which Service::CapState treats as ready.
  std::optional<contract::PluginStatus> Status(const std::string& id) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = status_.find(id);
    if (it != status_.end()) return it->second;
    if (known_.count(id)) {
      contract::PluginStatus st;
      st.ID = id;
      st.State = contract::kStateInstalled;
      return st;
    }
    return std::nullopt;
  }
  // The record carries the flag as a suffix: stopping "p1" with disable set is logged as
  // "p1:disable", without it as "p1". The id stays known afterwards, so only Unregister removes
  // it.
  Err Stop(const Context&, const std::string& id, bool disable) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> l(mu_);
      hook = on_stop_;
    }
    if (hook) hook(id);
    std::lock_guard<std::mutex> l(mu_);
    stops_.push_back(id + (disable ? ":disable" : ""));
    return known_.count(id) ? Err() : NotRegistered(id);
  }
  Err Unregister(const Context&, const std::string& id) override {
    std::lock_guard<std::mutex> l(mu_);
    unregisters_.push_back(id);
    // An unknown id fails here before its scripted status is touched. On success both the known id
    // and the scripted status go, so Status then returns nothing.
    if (!known_.erase(id)) return contract::NewError(-32025, "plugin_not_found");
    status_.erase(id);
    return Err();
  }

  struct CallRec {
    std::string plugin, method;
    Json params;
  };
  // This and the getters below return copies made under the lock, so a test can walk the result
  // while service threads go on adding records.
  std::vector<contract::GenerateParams> Generated() const {
    std::lock_guard<std::mutex> l(mu_);
    return generated_;
  }
  std::vector<CallRec> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  std::vector<std::string> RegisteredIDs() const {
    // Ids appear in call order with repeats and rejected attempts; a spec without a manifest shows
    // up as an empty string.
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (auto& s : registers_) out.push_back(s.Manifest ? s.Manifest->ID : "");
    return out;
  }
  std::vector<contract::PluginSpec> Registered() const {
    std::lock_guard<std::mutex> l(mu_);
    return registers_;
  }
  std::vector<std::string> Starts() const {
    std::lock_guard<std::mutex> l(mu_);
    return starts_;
  }
  std::vector<std::string> Stops() const {
    std::lock_guard<std::mutex> l(mu_);
    return stops_;
  }
  std::vector<std::string> Unregisters() const {
    std::lock_guard<std::mutex> l(mu_);
    return unregisters_;
  }
  std::vector<std::string> Restarts() const {
    std::lock_guard<std::mutex> l(mu_);
    return restarts_;
  }
  int Closes() const { return closes_.load(); }

 private:
  static Err NotRegistered(const std::string& id) {
    return contract::NewError(-32021, "plugin_not_found", "Không tìm thấy plugin \"" + id + "\".");
  }
  // Guards all members below except closes_, which is atomic. It is mutable so that the const
  // getters can lock it.
  mutable std::mutex mu_;
  GenerateFn gen_;
  CallFn call_;
  std::function<void(const contract::PluginSpec&)> on_register_;
  std::function<void(const std::string&)> on_stop_;
  std::map<std::string, contract::PluginStatus> status_;
  std::map<std::string, Err> register_error_, start_error_;
  // Ids accepted by Register and not yet unregistered, kept apart from status_ so that a test can
  // script a status without registering.
  std::set<std::string> known_;
  std::vector<contract::GenerateParams> generated_;
  std::vector<CallRec> calls_;
  std::vector<contract::PluginSpec> registers_;
  std::vector<std::string> starts_, stops_, unregisters_, restarts_;
  std::atomic<int> closes_{0};
};

// A scripted cloud client.
class FakeBrain : public contract::BrainDoer, public contract::RegistryDownloader {
 public:
  struct Req {
    std::string method, path;
    Json body;
  };
  // These three fields are read without the lock, so set them before the service can make requests
  // from other threads.
  std::function<Result<Json>(const Req&)> handler;
  std::function<Result<std::string>(const std::string&)> download;
  std::vector<contract::RegistryPlugin> catalogue;

  Result<Json> Do(const Context&, const std::string& method, const std::string& path,
                  const Json& body) override {
    // The request is stored before the handler runs and the handler is called unlocked, so it may
    // call Requests() and will find its own request there.
    Req r{method, path, body};
    {
      std::lock_guard<std::mutex> l(mu_);
      reqs_.push_back(r);
    }
    if (handler) return handler(r);
    return Json{{"plan", "ok"}};
  }
  Result<std::string> DownloadBundle(const Context&, const std::string& id) override {
    // Downloads are not added to Requests(); a test that counts them must do so in its own
    // callback.
    if (download) return download(id);
    return Err::New("no download");
  }
  Result<std::vector<contract::RegistryPlugin>> ListRegistry(const Context&) override { return catalogue; }
  std::vector<Req> Requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return reqs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Req> reqs_;
};

// A capability declaration with a small schema; `extra` members are merged in.
inline Json CapJson(const std::string& id, const Json& extra = Json::object()) {
  Json c = {{"id", id},
            {"type", "image"},
            {"title", "Tạo " + id},
            {"params",
             {{"type", "object"},
              {"properties", {{"prompt", {{"type", "string"}}}, {"n", {{"type", "integer"}, {"default", 1}}}}}}}};
  // The merge is shallow: an extra "params" replaces the whole default schema, prompt and n
  // included, rather than adding to it.
  for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
  return c;
}

// The entry command matches the program file that WritePackage creates. As in CapJson, a member of
// extra replaces the default of the same name whole.
inline Json ManifestJson(const std::string& id, const Json& caps, const Json& extra = Json::object()) {
  Json m = {{"schema", "kavo-plugin/1"},
            {"id", id},
            {"name", "Plugin " + id},
            {"version", "1.0.0"},
            {"types", {"image"}},
            {"entry", {{"runtime", "binary"}, {"command", "bin/run"}}},
            {"capabilities", caps}};
  for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
  return m;
}

// Writes a package folder (manifest, a program file, CHECKSUMS.sha256) that
// staging accepts.
inline void WritePackage(const std::string& dir, const Json& manifest) {
  // A failed ASSERT returns from this helper only, not from the test that called it, so the test
  // carries on with a partial package.
  ASSERT_FALSE(MkdirAll(JoinPath(dir, "bin"), 0755));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, "manifest.json"), Dump(manifest), 0644));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, "bin/run"), "#!/bin/sh\n", 0755));
  std::string sums;
  // Hashing comes after both files are written because each line must match the final bytes, in
  // the form hash, two spaces, relative path. Editing a file afterwards leaves its line stale, and
  // CHECKSUMS.sha256 does not list itself.
  for (const char* f : {"bin/run", "manifest.json"}) {
    auto h = registry::HashFile(JoinPath(dir, f));
    ASSERT_TRUE(h.ok());
    sums += *h + "  " + f + "\n";
  }
  ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, "CHECKSUMS.sha256"), sums, 0644));
}

// Zips a package folder (files at the top of the zip) with the zip tool.
inline void ZipPackage(const std::string& dir, const std::string& zipPath) {
  // Changing into the folder makes the entries relative to it. Pass an absolute zipPath, since a
  // relative one would resolve inside dir, and keep single quotes out of both paths. An existing
  // zip is added to, not started afresh.
  std::string cmd = "cd '" + dir + "' && zip -qr '" + zipPath + "' . >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A data home with a dev-mode plugins folder, a scripted host and brain.
class Env {
 public:
  // Only fills in path names; no folder below the temporary home is created here.
  Env() {
    paths.Home = dir.Path();
    paths.PluginsDir = dir / "plugins";
    paths.PluginsData = dir / "plugins-data";
    paths.LogsDir = dir / "logs";
    paths.StateFile = dir / "plugins_state.json";
    paths.JobsFile = dir / "jobs.json";
    paths.OutputsRoot = dir / "outputs";
    paths.DevPlugins = true;
  }
  // Closes the service while the host, brain, log and folder it uses are still alive, since
  // members are destroyed only after this body.
  ~Env() { Close(); }

  void WritePlugin(const std::string& folder, const Json& manifest) {
    std::string d = JoinPath(paths.PluginsDir, folder);
    ASSERT_FALSE(MkdirAll(d, 0755));
    ASSERT_FALSE(WriteFileAtomic(JoinPath(d, "manifest.json"), Dump(manifest), 0644));
  }

  // The service shares host and brain with this object, so a test can go on scripting them through
  // env.host and env.brain after Start.
  Deps DefaultDeps() {
    Deps d;
    d.Paths = paths;
    d.Host = host;
    d.Brain = brain;
    d.CoreVersion = "1.2.0";
    d.Logger = logs.MakeLogger();
    return d;
  }

  // Builds the service; `tweak` may adjust the dependencies first.
  std::shared_ptr<Service> Start(const std::function<void(Deps&)>& tweak = nullptr) {
    Deps d = DefaultDeps();
    if (tweak) tweak(d);
    auto r = Service::New(std::move(d));
    EXPECT_TRUE(r.ok()) << r.err().Text();
    // If New fails, the test is marked failed and svc keeps its old value, null on a first Start.
    // To restart over the same data, call Close first: assigning here only drops the reference to
    // the earlier service.
    if (r.ok()) svc = *r;
    return svc;
  }

  void Close() {
    // Makes a second Close harmless, such as the destructor's after a test has closed the service
    // itself.
    if (!svc) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    svc->Close(ctx).IgnoreError();  // tests that cancel or time out jobs close with their error
    cancel();
    svc.reset();
  }

  // Declared first, so destroyed last: the folder outlives the other members.
  TempDir dir;
  config::Paths paths;
  LogCapture logs;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeBrain> brain = std::make_shared<FakeBrain>();
  std::shared_ptr<Service> svc;
};

// Reads a subscription to its end (or the deadline).
inline std::vector<contract::JobEvent> ReadEvents(const contract::Subscription& sub, Duration limit = 20s) {
  std::vector<contract::JobEvent> out;
  // Nothing fires this signal, so only the end of the stream or the deadline stops the loop. The
  // deadline covers the whole read, not each event, and on expiry the events so far are returned
  // without a test failure.
  Signal never;
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto ev = sub.events->PopUntil(deadline, never);
    if (!ev) break;
    out.push_back(**ev);
  }
  return out;
}

// Waits until the job is terminal and returns it.
inline contract::Job WaitJob(Service& s, const std::string& id, Duration limit = 20s) {
  // On timeout this returns the last state seen, or a default Job if no lookup succeeded, and
  // fails no check itself, so callers should assert on Status. A failed lookup is simply tried
  // again.
  contract::Job j;
  Eventually([&] {
    auto r = s.Job(id);
    if (!r.ok()) return false;
    j = *r;
    return contract::IsTerminal(j.Status);
  }, limit);
  return j;
}

inline std::shared_ptr<contract::Error> ErrOf(const Err& e) { return contract::AsError(e); }

}  // namespace kavo::jobs::testing
