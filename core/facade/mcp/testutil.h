// Test doubles of the MCP server tests: input the test feeds line by line,
// output collected as parsed lines, a scripted Service, and a session
// running on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/io.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/sync.h"
#include "core/base/text.h"
#include "core/contract/errors.h"
#include "core/contract/interfaces.h"
#include "core/facade/mcp/internal.h"

namespace kavo::mcp::testing {

using namespace std::chrono_literals;

// Input the test writes; Read blocks until a chunk arrives, 0 after Close.
class FeedReader : public Reader {
 public:
  void Feed(std::string chunk) { chunks_.TryPush(std::move(chunk)); }
  void Close() { chunks_.Close(); }
  // Hands out a chunk in pieces when it is larger than `n`: 10 bytes read with n = 4 come back as
  // 4, 4 and 2. An empty chunk is skipped by the loop, since returning 0 for it would look like
  // the end of input.
  Result<size_t> Read(char* buf, size_t n) override {
    while (pending_.empty()) {
      auto c = chunks_.Pop(interrupted_);
      // Checked before the missing chunk, so an interrupt is reported as an error and not as a
      // plain end of input. Bytes still in `pending_` are handed out first, because the loop is
      // not entered while there are some.
      if (interrupted_.Fired()) return Err::New("read: interrupted", ErrKind::kEOF);
      if (!c) return size_t{0};
      pending_ = std::move(*c);
    }
    size_t k = std::min(n, pending_.size());
    std::copy_n(pending_.data(), k, buf);
    pending_.erase(0, k);
    return k;
  }
  void Interrupt() override { interrupted_.Fire(); }

 private:
  Queue<std::string> chunks_{1 << 16};
  Signal interrupted_;
  std::string pending_;  // only the session's reader task touches it
};

// Collects every line written; each must be one whole JSON document.
class LineWriter : public Writer {
 public:
  Err Write(std::string_view data) override {
    std::lock_guard<std::mutex> l(mu_);
    // Counts writes, not lines. WaitFor compares this number to notice new output, so it must
    // change under the same lock as the text.
    writes_++;
    text_.append(data);
    cv_.notify_all();
    return Err();
  }
  // The lines written so far, parsed (a line that is not JSON fails the test).
  std::vector<Json> Lines() const {
    std::vector<Json> out;
    // RawLines takes and releases the lock itself, so parsing does not hold up the writer. A line
    // that fails to parse is left out, and the others are still returned.
    for (const std::string& line : RawLines()) {
      auto j = ParseJson(line);
      EXPECT_TRUE(j.ok()) << "not JSON: " << line.substr(0, 200);
      if (j.ok()) out.push_back(*j);
    }
    return out;
  }
  // Splits at line feeds and drops them. For "a\nb\n" `start` moves 0, 2, 4 and ends at the size
  // of the text; empty output passes too, with 0 on both sides. As WaitFor gets here between
  // writes, a writer that spreads one line over two writes can fail this check.
  std::vector<std::string> RawLines() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text_.substr(start, nl - start));
    }
    EXPECT_EQ(start, text_.size()) << "output does not end with a line feed";
    return out;
  }
  std::string Text() const {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }
  // Waits until `pred` holds for the lines written (deadline 20 s). A
  // write made while `pred` runs is not missed: the wait is for a write
  // after the lines it looked at.
  bool WaitFor(const std::function<bool(const std::vector<Json>&)>& pred) const {
    auto deadline = Clock::now() + 20s;
    for (;;) {
      int seen;
      {
        std::lock_guard<std::mutex> l(mu_);
        // Read before the lines are. In the opposite order, a write falling between the two steps
        // would already be counted in `seen`, and the wait could sleep through to the deadline.
        seen = writes_;
      }
      // Called without the lock: Lines locks `mu_` itself, and a std::mutex must not be locked
      // twice by one thread.
      if (pred(Lines())) return true;
      std::unique_lock<std::mutex> l(mu_);
      // False only when the deadline has passed with no new write. Otherwise the loop runs `pred`
      // again over all lines, not just the new ones.
      if (!cv_.wait_until(l, deadline, [&] { return writes_ != seen; })) break;
    }
    return pred(Lines());
  }

 private:
  // Mutable because the const readers lock it, and WaitFor sleeps on the condition variable.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
  int writes_ = 0;
};

// The response to the request whose raw id is `id` ("7", "\"a\""), if written.
inline const Json* FindResponse(const std::vector<Json>& lines, const std::string& id) {
  for (const Json& l : lines) {
    // A message with a method is a request or notification, even if it has an id. Ids are compared
    // in dumped form, so the number 7 and the string "7" stay distinct. The pointer returned
    // refers into `lines` and is valid only as long as that vector is unchanged.
    if (!l.contains("method") && l.contains("id") && Dump(l["id"]) == id) return &l;
  }
  return nullptr;
}

inline std::vector<Json> Notifications(const std::vector<Json>& lines, const std::string& method) {
  std::vector<Json> out;
  for (const Json& l : lines) {
    // A response has no method, so the default "" stands in for it and does not match the name
    // asked for.
    if (l.value("method", "") == method) out.push_back(l);
  }
  return out;
}

// Collects log lines.
class LogLines {
 public:
  Logger MakeLogger() {
    // The sink holds the state, not this object, so a logger that outlives the LogLines still
    // writes to valid memory.
    auto st = st_;
    return Logger::ToSink(
        [st](std::string_view line) {
          std::lock_guard<std::mutex> l(st->mu);
          st->text.append(line);
        },
        LogLevel::kDebug, "kavo-mcp ");
  }
  std::string Text() const {
    std::lock_guard<std::mutex> l(st_->mu);
    return st_->text;
  }
  // Searches the whole text collected so far, not line by line.
  bool Has(const std::string& s) const { return Text().find(s) != std::string::npos; }

 private:
  struct State {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// A scripted Service. Every hook runs outside its lock.
class FakeService : public contract::Service, public contract::PluginCaller {
 public:
  using InvokeFn = std::function<contract::JobOutcome(const Context&, const std::string&, const Json&,
                                                      const contract::ProgressSink&)>;
  // These fields and the hooks are read without a lock, so a test sets them before calls can be
  // running. `panic_on_caps` is atomic and may be switched during a session.
  std::vector<contract::CapabilityInfo> caps;
  std::vector<contract::PluginInfo> plugins;
  std::vector<contract::PromptInfo> prompts;
  std::vector<contract::SkillInfo> skills;
  std::map<std::string, std::string> files;  // "plugin/file" -> content
  // A hook left empty means the method's default answer is used.
  InvokeFn invoke;
  std::function<Result<contract::Job>(const std::string&, const Json&)> submit;
  std::function<Result<contract::Job>(const std::string&)> job;
  std::function<Err(const Context&, const std::string&)> login;
  std::function<Result<Json>(const Context&, const std::string&, const std::string&, const Json&)> call;
  std::atomic<bool> panic_on_caps{false};

  contract::CapabilityList Capabilities() override {
    if (panic_on_caps) throw std::runtime_error("catalogue exploded");
    // A fresh copy per call, so a caller can keep pointers into its list while it works.
    return std::make_shared<const std::vector<contract::CapabilityInfo>>(caps);
  }
  contract::JobOutcome Invoke(const Context& ctx, const std::string& capId, const Json& input,
                              contract::ProgressSink sink) override {
    // Recorded before the hook runs, so a call whose hook blocks or fails already shows up in
    // Calls.
    Record("invoke " + capId + " " + Dump(input));
    if (invoke) return invoke(ctx, capId, input, sink);
    // Done but without a Result, which the tool turns into a success with empty "files" and
    // "meta".
    contract::Job j;
    j.ID = "job_1";
    j.Status = contract::kJobDone;
    return j;
  }
  Result<contract::Job> Submit(const std::string& capId, const Json& input) override {
    Record("submit " + capId + " " + Dump(input));
    if (submit) return submit(capId, input);
    contract::Job j;
    j.ID = "job_async";
    j.Status = contract::kJobQueued;
    return j;
  }
  Result<contract::Job> Job(const std::string& id) override {
    // Lookups are not recorded, so polling a job does not fill up Calls.
    if (job) return job(id);
    return contract::NewError(contract::kCodeNotFound, "job_not_found", "Không tìm thấy job");
  }
  Err Login(const Context& ctx, const std::string& id) override {
    Record("login " + id);
    return login ? login(ctx, id) : Err();
  }
  Result<Json> CallPlugin(const Context& ctx, const std::string& id, const std::string& method,
                          const Json& params) override {
    Record("call " + id + " " + method + " " + Dump(params));
    if (call) return call(ctx, id, method, params);
    return Json{{"ok", true}};
  }
  std::vector<contract::PluginInfo> Plugins() override { return plugins; }
  std::vector<contract::PromptInfo> Prompts() override { return prompts; }
  std::vector<contract::SkillInfo> Skills() override { return skills; }
  Result<std::string> ReadBundleFile(const std::string& plugin, const std::string& file) override {
    auto it = files.find(plugin + "/" + file);
    if (it == files.end()) return contract::NewError(contract::kCodeNotFound, "file_not_found");
    return it->second;
  }

  // From here on the answers are fixed and not recorded. Methods that return only an Err succeed;
  // those that would have to produce a value fail instead.
  Err Cancel(const std::string&) override { return Err(); }
  Err Close(const Context&) override { return Err(); }
  Result<contract::Proposal> Install(const Context&, const std::string&) override {
    return Err::New("not scripted");
  }
  Result<contract::Proposal> Proposal(const std::string&) override { return Err::New("not scripted"); }
  Err Remove(const Context&, const std::string&, bool) override { return Err(); }
  Err RestartPlugin(const Context&, const std::string&) override { return Err(); }
  Err SetEnabled(const Context&, const std::string&, bool) override { return Err(); }
  Result<contract::Subscription> Subscribe(const std::string&) override { return Err::New("not scripted"); }
  std::vector<contract::Tile> Tiles() override { return {}; }

  std::vector<std::string> Calls() const {
    // Returns a copy, so the test can go through it while the session keeps recording.
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 private:
  void Record(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A capability that is callable as a tool.
inline contract::CapabilityInfo Cap(const std::string& id, const std::string& mcp_name,
                                    const std::string& plugin = "echo") {
  contract::CapabilityInfo c;
  c.ID = id;
  c.Plugin = plugin;
  c.Type = "image";
  c.Title = "Tạo " + id;
  c.MCPName = mcp_name;
  c.MCPExpose = true;
  // Together with the exposed flag and a non-empty MCP name, this state makes the capability pass
  // Callable in tools.cpp. Changing one of the three takes the tool away.
  c.State = contract::kTileReady;
  c.Params = Json{{"type", "object"}, {"properties", {{"prompt", {{"type", "string"}}}}}};
  return c;
}

// A connector that hands out `svc` and counts connections and cleanups.
struct CountingConnector {
  std::shared_ptr<contract::Service> svc;
  // Copies of this struct and the connectors from Get share these counters, so a test can read
  // them while the session owns the connector.
  std::shared_ptr<std::atomic<int>> connects = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> cleanups = std::make_shared<std::atomic<int>>(0);
  // Fail this many attempts first.
  std::shared_ptr<std::atomic<int>> failures = std::make_shared<std::atomic<int>>(0);

  contract::Connector Get() const {
    auto s = svc;
    auto c = connects, d = cleanups, f = failures;
    return [s, c, d, f](const Context&) -> Result<contract::Connection> {
      // Failed attempts count as well: with `failures` at 2, the third attempt is the first to
      // succeed and `connects` is then 3.
      c->fetch_add(1);
      if (f->load() > 0) {
        f->fetch_sub(1);
        return contract::NewError(contract::kCodeUnavailable, "core unreachable", "Không kết nối được Kavo Media Core");
      }
      contract::Connection conn;
      conn.service = s;
      // Only counts; the service is not closed.
      conn.cleanup = [d] { d->fetch_add(1); };
      return conn;
    };
  }
};

// One session on its own thread, fed and read by the test.
class Session {
 public:
  explicit Session(contract::Connector connect, Duration grace = 5s) {
    auto base = WithCancel(Context::Background());
    ctx_ = base.first;
    cancel_ = base.second;
    ServerOptions opts;
    opts.connect = std::move(connect);
    opts.version = "1.2.0";
    opts.log = logs.MakeLogger();
    opts.grace = grace;
    server_ = std::make_unique<Server>(out, std::move(opts));
    // Started last, because Run uses the server, the context and the streams from its first
    // moment.
    thread_ = std::thread([this] { result_ = server_->Run(ctx_, in); });
  }
  ~Session() {
    // Input must end before the join: Run may be blocked in Read, and a test that never closed the
    // input would otherwise hang here.
    in.Close();
    Wait().IgnoreError();  // a test that cares calls Wait itself
  }

  void Send(const std::string& line) { in.Feed(line + "\n"); }
  // Sends a request and waits for its response (null when none came).
  Json Call(const std::string& id, const std::string& method, const Json& params = Json::object()) {
    // `id` goes in as raw JSON, so a string id must bring its own quotes. The same text then finds
    // the response.
    Send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + Dump(params) + "}");
    Json response;
    out.WaitFor([&](const std::vector<Json>& lines) {
      const Json* r = FindResponse(lines, id);
      // Copied, since the pointer refers into the lines of this one check, which are gone
      // afterwards.
      if (r != nullptr) response = *r;
      return r != nullptr;
    });
    return response;
  }
  void CloseInput() { in.Close(); }
  // Ends the session's context and leaves the input open, unlike CloseInput.
  void Interrupt() { cancel_(); }
  Err Wait() {
    // The join makes `result_` readable without a lock. A second Wait, such as the destructor's,
    // skips the join and gets the same result.
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  // Declared ahead of `server_` and so destroyed after it: the server writes to `out` and its
  // thread reads from `in`.
  FeedReader in;
  LineWriter out;
  LogLines logs;

 private:
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Err result_;
};

}  // namespace kavo::mcp::testing
