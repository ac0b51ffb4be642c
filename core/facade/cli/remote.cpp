/*
 * Turns calls on the contract interfaces into HTTP requests to a running core, and decides first
 * whether there is a core to talk to. Connector probes in a fixed order (token file, health route,
 * authenticated read) and builds a Remote only when all three succeed. Within Remote, requests
 * pass through Send, which adds the token and maps statuses to errors; Do adds JSON handling on
 * top. Invoke posts a job, follows its event stream and falls back to fetching the job when the
 * stream breaks. Subscriptions run as background tasks under one shared context, which the
 * destructor ends before it waits for them.
 */
#include "core/facade/cli/remote.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/task_group.h"
#include "core/base/text.h"
#include "core/brain/http.h"
#include "core/contract/errors.h"
#include "core/facade/cli/plain_http.h"
#include "core/facade/cli/sse.h"
#include "core/platform/fs.h"

namespace kavo::cli {

using namespace std::chrono_literals;
using contract::JobEvent;
using contract::JobOutcome;

namespace {

constexpr size_t kTokenLimit = 4096;
constexpr size_t kHealthBodyLimit = 65536;
// 1 << 20 is 1,048,576 bytes. A longer error body is cut there, and the part that arrived is still
// decoded.
constexpr size_t kErrorBodyLimit = 1u << 20;
// 16 << 20 is 16,777,216 bytes. A bundle file of exactly that size passes; one more byte is
// refused.
constexpr size_t kBundleLimit = 16u << 20;
constexpr size_t kSubscriptionQueue = 16;
// Counts the streams one Invoke opens, the first included, so at most five waits lie between them.
constexpr int kFollowAttempts = 6;

// Limits of the operations that do not run on the caller's context; each
// is measured from a fresh background context.
constexpr Duration kHealthLimit = 500ms;
// Bounds Cancel as well, although that one posts: its interface passes in no context that could
// limit it.
constexpr Duration kReadLimit = 30s;
constexpr Duration kSubmitLimit = 60s;
constexpr Duration kRefetchLimit = 10s;
constexpr Duration kCancelLimit = 5s;
constexpr Duration kFinalFetchLimit = 3s;
// Multiplied by the number of attempts made so far: 300, 600, 900, 1200 and 1500 ms, 4.5 s of
// waiting when every stream fails.
constexpr Duration kReconnectStep = 300ms;

// The process-wide HTTP client for `url`: plain http for a core on this
// machine, libcurl for https. Neither sets a limit of its own: each
// operation bounds itself through its context.
brain::HTTPTransport& Client(const std::string& url) {
  // Allocated once and never deleted, so the client still exists if something sends a request
  // during static destruction. The function-local static also makes the first use from several
  // threads initialize it just once.
  static const auto* plain = new std::shared_ptr<brain::HTTPTransport>(NewPlainHTTPTransport());
  if (HasPrefix(url, "http://")) return **plain;
  static const auto* curl = new std::shared_ptr<brain::HTTPTransport>(brain::NewCurlTransport(0ms));
  return **curl;
}

// Request paths start with a slash, so one left on the base would give "//api/...". An input made
// only of slashes ends up empty.
std::string WithoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool Is2xx(int status) { return status >= 200 && status < 300; }

// The cause's text goes into the technical message only; the user text stays fixed.
Err Unreachable(const Err& cause) {
  return contract::NewError(contract::kCodeInternal, "core unreachable: " + cause.Text(),
                            "Không kết nối được Kavo Media Core", true);
}

Err BadResponse(const std::string& why) {
  return contract::NewError(contract::kCodeInternal, "bad response from core: " + why,
                            "Phản hồi không hợp lệ từ Kavo Media Core", true);
}

Err Cancelled() { return contract::NewError(contract::kCodeCancelled, "cancelled", "Đã huỷ"); }

// A transport failure seen after the caller's context ended is that ending.
Err ContextEnded(const Context& ctx) { return contract::MakeError(contract::AsError(ctx.Error())); }

Err CarryRecord(const contract::Error& record) {
  return contract::MakeError(contract::AsError(contract::MakeError(record)));
}

// An unsuccessful answer of the core as an error: its error envelope when
// it sent one, otherwise an error named after the status.
Err DecodeErrorResponse(int status, const std::string& status_text, const std::string& body) {
  // JSON that is no error envelope, or an envelope whose code is 0, falls through to the status
  // checks below.
  if (auto parsed = ParseJson(body); parsed.ok()) {
    auto envelope = contract::ErrorEnvelope::FromJson(*parsed);
    if (envelope.ok() && envelope->Error.Code != 0) return CarryRecord(envelope->Error);
  }
  // The body is ignored from here on for these statuses: a 401 with the plain text "nope" still
  // reads "unauthorized".
  if (status == 401 || status == 403) {
    return contract::NewError(contract::kCodeUnauthorized, "unauthorized", "Token cục bộ không hợp lệ");
  }
  if (status == 404) return contract::NewError(contract::kCodeNotFound, "not_found", "Không tìm thấy");
  // A 500 with the body "  boom \n" becomes "http 500: boom". An empty body is replaced by the
  // status text, as in "http 502: 502 Bad Gateway".
  std::string text = TrimSpace(body);
  if (text.empty()) text = status_text;
  std::string message = Sprintf("http %d: %s", status, text.c_str());
  return contract::NewError(contract::kCodeInternal, message, "Lỗi từ Kavo Media Core: " + message);
}

// The outcome of a finished job as the caller of Invoke sees it.
JobOutcome JobResult(const contract::Job& job) {
  if (job.Status == contract::kJobDone) return JobOutcome(job);
  if (job.Status == contract::kJobCancelled) {
    return JobOutcome(job, job.Error ? CarryRecord(*job.Error) : Cancelled());
  }
  Err failed = job.Error ? CarryRecord(*job.Error)
                         : contract::NewError(contract::kCodeInternal, "job failed", "Tác vụ thất bại");
  return JobOutcome(job, failed);
}

// One sign is enough, the event's type or its job's status. The second covers a stream opened
// after the job ended, whose first event shows the job as it stands.
bool IsTerminalEvent(const JobEvent& ev) {
  return contract::IsTerminal(ev.Type) || contract::IsTerminal(ev.Job.Status);
}


// Decodes a record the core sent.
template <typename T>
Result<T> Decode(const Json& j) {
  // The parse error is rewrapped so that the caller sees a bad answer from the core and not a bare
  // decoding message.
  auto rec = T::FromJson(j);
  if (!rec.ok()) return BadResponse(rec.err().Text());
  return rec;
}

class Remote final : public contract::Service, public contract::PluginCaller, public contract::Updater {
 public:
  // life_ becomes the parent of the context of each subscription, so one call to end_life_ reaches
  // all of them.
  Remote(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {
    auto [life, end] = WithCancel(Context::Background());
    life_ = life;
    end_life_ = end;
  }

  ~Remote() override {
    // The order matters. The tasks use this object through Send, so they must be gone before its
    // members are, and without ending life_ first Wait would hang on a stream that stays open.
    end_life_();
    subscriptions_.Wait();
  }

  Err Cancel(const std::string& jobId) override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kReadLimit);
    Err e = Do(ctx, "POST", JobPath(jobId) + "/cancel", nullptr, nullptr);
    cancel();
    return e;
  }

  contract::CapabilityList Capabilities() override {
    return std::make_shared<const std::vector<contract::CapabilityInfo>>(List<contract::CapabilityInfo>("/api/caps"));
  }

  // Closing leaves the core running, since it is a separate process; the streams opened here end
  // with the destructor.
  Err Close(const Context&) override { return Err(); }

  // Whether the core takes our token, by a read that needs it under the
  // health check's limit: true when accepted, false when the core did not
  // answer in time, the core's error (-32027 for a refused token) when it
  // answered with one.
  Result<bool> CheckToken(const Context& ctx) const {
    auto [check_ctx, cancel] = WithTimeout(ctx, kHealthLimit);
    bool answered = false;
    // No body callback is given, so the list is read and dropped: only the status matters here.
    Err e = Send(check_ctx, "GET", "/api/caps", nullptr, "application/json", nullptr, {}, &answered);
    cancel();
    if (!e) return true;
    // Without a status line nobody refused the token. Once one arrived, the error is returned even
    // if it is a 200 whose body broke off.
    if (!answered) return false;
    return e;
  }

  Result<contract::Proposal> Install(const Context& ctx, const std::string& path) override {
    // The core is another process and may have a different working directory, so a relative path
    // would not mean the same file there.
    contract::InstallRequest req{AbsolutePath(path)};
    Json body = req.ToJson(), out;
    if (Err e = Do(ctx, "POST", "/api/plugins/install", &body, &out)) return e;
    return Decode<contract::Proposal>(out);
  }

  // Alternates between following the event stream and fetching the job until one of them shows a
  // finished job, the caller's context ends or the attempts run out. `current` holds the newest
  // job seen in the submit answer, the stream or a fetch, so an early end can still return it.
  // Only a failed submit returns without looking at it.
  JobOutcome Invoke(const Context& ctx, const std::string& capId, const Json& input,
                    contract::ProgressSink sink) override {
    contract::SubmitResponse submitted;
    auto id = SubmitJob(ctx, capId, input, &submitted);
    if (!id.ok()) return id.err();
    std::optional<contract::Job> current = submitted.Job;
    for (int attempt = 0;; ++attempt) {
      Followed f = Follow(ctx, *id, sink);
      if (f.last) current = f.last;
      // Checked before the terminal job, so a caller who gave up gets "cancelled" even when the
      // stream had just delivered the job's end.
      if (ctx.IsDone()) return AfterCancel(*id, current);
      if (f.final) return JobResult(*f.final);
      // The job may have finished while the stream was broken, in which case no event will tell;
      // this fetch finds it out and saves a reconnection.
      auto [fetch_ctx, end_fetch] = WithTimeout(Context::Background(), kRefetchLimit);
      auto fetched = GetJob(fetch_ctx, *id);
      end_fetch();
      if (fetched.ok()) {
        if (contract::IsTerminal(fetched->Status)) return JobResult(*fetched);
        current = *fetched;
      }
      // Attempts count from 0, so this is the sixth. The stream's error is preferred, then the
      // fetch's; when both went well and the job simply still runs, the error says the stream
      // ended early.
      if (attempt == kFollowAttempts - 1) {
        Err e = f.err ? f.err
                : fetched.err()
                    ? fetched.err()
                    : contract::NewError(contract::kCodeInternal, "event stream ended early",
                                         "Mất kết nối luồng tiến trình", true);
        return current ? JobOutcome(*current, e) : JobOutcome(e);
      }
      // The wait ends early when the caller's context does, and that is handled like giving up
      // during the stream.
      if (ctx.Sleep(kReconnectStep * (attempt + 1))) return AfterCancel(*id, current);
    }
  }

  Result<contract::Job> Job(const std::string& jobId) override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kReadLimit);
    auto job = GetJob(ctx, jobId);
    cancel();
    return job;
  }

  Err Login(const Context& ctx, const std::string& pluginId) override {
    return Do(ctx, "POST", PluginPath(pluginId) + "/login", nullptr, nullptr);
  }

  std::vector<contract::PluginInfo> Plugins() override { return List<contract::PluginInfo>("/api/plugins"); }
  std::vector<contract::PromptInfo> Prompts() override { return List<contract::PromptInfo>("/api/prompts"); }

  Result<contract::Proposal> Proposal(const std::string& pluginId) override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kReadLimit);
    Json out;
    Err e = Do(ctx, "GET", PluginPath(pluginId) + "/proposal", nullptr, &out);
    cancel();
    if (e) return e;
    return Decode<contract::Proposal>(out);
  }

  Result<std::string> ReadBundleFile(const std::string& pluginId, const std::string& file) override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kReadLimit);
    std::string body;
    bool too_large = false;
    // Query keys in sorted order.
    std::string path = "/api/bundle?file=" + QueryEscape(file) + "&plugin=" + QueryEscape(pluginId);
    // Bundle files are raw bytes, not JSON, so this goes to Send directly instead of through Do.
    Err e = Send(ctx, "GET", path, nullptr, "*/*", [&](std::string_view chunk) {
      // Tested before the append, so the string never holds more than the limit, however large a
      // single chunk is.
      if (body.size() + chunk.size() > kBundleLimit) {
        too_large = true;
        return false;
      }
      body.append(chunk);
      return true;
    });
    cancel();
    if (e) return e;
    if (too_large) return BadResponse(Sprintf("bundle file larger than %zu bytes", kBundleLimit));
    return body;
  }

  Err Remove(const Context& ctx, const std::string& pluginId, bool force) override {
    return Do(ctx, "DELETE", PluginPath(pluginId) + (force ? "?force=1" : ""), nullptr, nullptr);
  }

  Err RestartPlugin(const Context& ctx, const std::string& pluginId) override {
    return Do(ctx, "POST", PluginPath(pluginId) + "/restart", nullptr, nullptr);
  }

  Err SetEnabled(const Context& ctx, const std::string& pluginId, bool enabled) override {
    return Do(ctx, "POST", PluginPath(pluginId) + (enabled ? "/enable" : "/disable"), nullptr, nullptr);
  }

  std::vector<contract::SkillInfo> Skills() override { return List<contract::SkillInfo>("/api/skills"); }

  Result<contract::Job> Submit(const std::string& capId, const Json& input) override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSubmitLimit);
    contract::SubmitResponse submitted;
    auto id = SubmitJob(ctx, capId, input, &submitted);
    cancel();
    if (!id.ok()) return id.err();
    // The job in the submit answer saves a request. With an id alone the job is fetched under a
    // read limit of its own, as the submit context has already been cancelled.
    if (submitted.Job) return *submitted.Job;
    return Job(*id);
  }

  // The stream runs in a background task, and this call waits only for the core's answer to the
  // request. A 2xx head releases the wait with an empty error while the task goes on filling the
  // queue; a refusal or a failed connection makes Send return, and its error releases the wait
  // instead.
  Result<contract::Subscription> Subscribe(const std::string& jobId) override {
    auto [ctx, unsubscribe] = WithCancel(life_);
    auto opened = std::make_shared<OneShot<Err>>();
    auto events = std::make_shared<contract::JobEventQueue>(kSubscriptionQueue);
    std::string path = JobPath(jobId) + "/events";
    // The task outlives this call, so it holds copies of all it needs. `this` stays valid because
    // the destructor waits for the group.
    subscriptions_.Go("remote job events", [this, ctx = ctx, opened, events, path] {
      SSEReader reader([&](JobEvent& ev) {
        // Worked out before the push, because the event is moved into the queue and must not be
        // read afterwards.
        bool terminal = IsTerminalEvent(ev);
        if (!events->Push(std::make_shared<const JobEvent>(std::move(ev)), ctx.Done())) return false;
        return !terminal;
      });
      Err e = Send(
          ctx, "GET", path, nullptr, "text/event-stream",
          [&](std::string_view chunk) { return reader.Feed(chunk); }, [&] { opened->Set(Err()); });
      if (!reader.Stopped()) reader.Finish();
      opened->Set(e);
      // The close comes after the last push, so a reader gets the queued events first and then the
      // end.
      events->Close();
    });
    opened->Ready().Wait();
    if (Err e = *opened->Get()) {
      unsubscribe();
      return e;
    }
    contract::Subscription sub;
    sub.events = events;
    sub.unsubscribe = unsubscribe;
    return sub;
  }

  std::vector<contract::Tile> Tiles() override { return List<contract::Tile>("/api/ui/tiles"); }

  Result<Json> CallPlugin(const Context& ctx, const std::string& pluginId, const std::string& method,
                          const Json& params) override {
    contract::CallRequest req{method, params};
    Json body = req.ToJson(), out;
    if (Err e = Do(ctx, "POST", PluginPath(pluginId) + "/call", &body, &out)) return e;
    // The plugin's value comes wrapped: an answer of {"result":[1,2]} returns [1,2].
    auto resp = Decode<contract::CallResponse>(out);
    if (!resp.ok()) return resp.err();
    return resp->Result;
  }

  Err Update(const Context& ctx, const std::string& pluginId, const std::string& packagePath) override {
    Json body = contract::InstallRequest{AbsolutePath(packagePath)}.ToJson();
    return Do(ctx, "POST", PluginPath(pluginId) + "/update", &body, nullptr);
  }

 private:
  using Chunks = std::function<bool(std::string_view)>;

  // The fields are independent: `last` follows each event and so equals `final` after a terminal
  // one, and `err` may be set next to `last` when the stream broke after some events.
  struct Followed {
    std::optional<contract::Job> final;  // the terminal job, when the stream reached it
    std::optional<contract::Job> last;   // the last job the stream showed
    Err err;
  };

  // Ids are escaped to form a valid path: the plugin id "p 1" gives "/api/plugins/p%201".
  static std::string JobPath(const std::string& id) { return "/api/jobs/" + PathEscape(id); }
  static std::string PluginPath(const std::string& id) { return "/api/plugins/" + PathEscape(id); }

  // One exchange with the core. A successful (2xx) body goes to `body_chunks`
  // as it arrives (returning false stops reading) after `on_success_head`;
  // any other status becomes the core's error. `answered` is set once a
  // status line arrived.
  Err Send(const Context& ctx, const std::string& method, const std::string& path, const Json* body,
           const char* accept, const Chunks& body_chunks, const std::function<void()>& on_success_head = {},
           bool* answered = nullptr) const {
    brain::HTTPRequest req;
    req.method = method;
    req.url = base_ + path;
    req.headers = {{"X-Kavo-Token", token_}, {"Accept", accept}};
    if (body) {
      req.body = Dump(*body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    // Stays 0 until a head arrives, which is how a failed connection is told from a broken body
    // further down.
    int status = 0;
    std::string status_text, error_body;
    brain::HTTPSink sink;
    sink.head = [&](const brain::HTTPResponseHead& head) {
      status = head.status;
      status_text = head.status_text;
      if (answered) *answered = true;
      if (Is2xx(status) && on_success_head) on_success_head();
    };
    sink.body = [&](std::string_view chunk) {
      if (Is2xx(status)) return body_chunks ? body_chunks(chunk) : true;
      // Takes only as much as still fits, so the size never passes the limit and the subtraction
      // cannot wrap below zero. Reaching the limit stops the reading.
      error_body.append(chunk.substr(0, kErrorBodyLimit - error_body.size()));
      return error_body.size() < kErrorBodyLimit;
    };
    brain::HTTPOutcome out = Client(req.url).Do(ctx, req, sink);
    if (out.err) {
      // Looked at first because ending the context also surfaces as a transport error; otherwise a
      // cancelled call would be reported as an unreachable core.
      if (ctx.IsDone()) return ContextEnded(ctx);
      // A broken error body is still read for what arrived.
      if (status == 0 || Is2xx(status)) return Unreachable(out.err);
    }
    if (!Is2xx(status)) return DecodeErrorResponse(status, status_text, error_body);
    return Err();
  }

  // A JSON exchange: the answer is decoded into `dest` (read and dropped
  // without one).
  Err Do(const Context& ctx, const std::string& method, const std::string& path, const Json* body,
         Json* dest) const {
    std::string text;
    Err e = Send(ctx, method, path, body, "application/json", [&](std::string_view chunk) {
      if (dest) text.append(chunk);
      return true;
    });
    // Without `dest` the body is not even parsed, so a 2xx answer that is not JSON still counts as
    // success.
    if (e || !dest) return e;
    auto parsed = ParseJson(text);
    if (!parsed.ok()) return BadResponse(parsed.err().Text());
    *dest = std::move(*parsed);
    return Err();
  }

  // The list operations never fail: any problem gives an empty list.
  template <typename T>
  std::vector<T> List(const std::string& path) const {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kReadLimit);
    Json out;
    Err e = Do(ctx, "GET", path, nullptr, &out);
    cancel();
    std::vector<T> items;
    if (e || !out.is_array()) return items;
    for (const Json& j : out) {
      auto item = T::FromJson(j);
      // One undecodable item empties the whole list, so a caller never takes a partial list for a
      // complete one.
      if (!item.ok()) return {};
      items.push_back(std::move(*item));
    }
    return items;
  }

  Result<contract::Job> GetJob(const Context& ctx, const std::string& id) const {
    Json out;
    if (Err e = Do(ctx, "GET", JobPath(id), nullptr, &out)) return e;
    return Decode<contract::Job>(out);
  }

  // Posts the job; returns its id (from "jobId", else from "job").
  Result<std::string> SubmitJob(const Context& ctx, const std::string& capId, const Json& input,
                                contract::SubmitResponse* submitted) const {
    // A null input is sent as an empty object, so callers may pass a default Json.
    contract::SubmitRequest req{capId, input.is_null() ? Json::object() : input};
    Json body = req.ToJson(), out;
    if (Err e = Do(ctx, "POST", "/api/jobs", &body, &out)) return e;
    auto resp = Decode<contract::SubmitResponse>(out);
    if (!resp.ok()) return resp.err();
    *submitted = std::move(*resp);
    std::string id = submitted->JobID;
    if (id.empty() && submitted->Job) id = submitted->Job->ID;
    if (id.empty()) {
      return contract::NewError(contract::kCodeInternal, "core returned no job id",
                                "Kavo Media Core không trả về mã job");
    }
    return id;
  }

  // The progress a stream's first event (the job as it stands, without
  // progress of its own) already shows: updates made before the stream
  // opened reach the sink that way instead of being lost.
  static std::optional<contract::ProgressParams> ProgressSoFar(const JobEvent& ev) {
    const contract::Job& job = ev.Job;
    // A running job at 40 percent in stage "render" yields progress, a queued one with no
    // percentage and no text does not. A terminal event yields none either, since its result
    // reports the end.
    if (IsTerminalEvent(ev) || (job.Pct == 0 && job.Stage.empty() && job.Message.empty())) return std::nullopt;
    contract::ProgressParams p;
    p.JobID = job.ID;
    p.Stage = job.Stage;
    p.Pct = job.Pct;
    p.Message = job.Message;
    return p;
  }

  // Follows the job's event stream until its terminal event, the end of the
  // stream or the end of `ctx`, passing progress to `sink`.
  Followed Follow(const Context& ctx, const std::string& id, const contract::ProgressSink& sink) const {
    Followed f;
    SSEReader reader([&](JobEvent& ev) {
      // Recorded before the sink and the terminal check, so `last` includes the final event too.
      f.last = ev.Job;
      if (sink) {
        // The event's own progress wins. The job's fields serve as a substitute for any event that
        // lacks it, not just the first.
        if (ev.Progress) {
          sink(*ev.Progress);
        } else if (auto seen = ProgressSoFar(ev)) {
          sink(*seen);
        }
      }
      if (IsTerminalEvent(ev)) {
        f.final = ev.Job;
        return false;
      }
      return true;
    });
    f.err = Send(ctx, "GET", JobPath(id) + "/events", nullptr, "text/event-stream",
                 [&](std::string_view chunk) { return reader.Feed(chunk); });
    // The last event may lack the blank line that closes it, and Finish hands it over. After a
    // stop the callback has asked for no more events, so it is skipped.
    if (!reader.Stopped()) reader.Finish();
    // The reader's error counts only when the exchange itself went well; a transport failure is
    // the nearer cause.
    if (!f.err) f.err = reader.Error();
    return f;
  }

  // The caller gave up: the job is cancelled in the core (whatever that
  // answers) and its last state fetched.
  JobOutcome AfterCancel(const std::string& id, std::optional<contract::Job> current) const {
    {
      // The caller's context has ended and would fail these requests at once, so each gets a fresh
      // one. Together they hold the caller up for about 5 + 3 = 8 s at most.
      auto [ctx, cancel] = WithTimeout(Context::Background(), kCancelLimit);
      (void)Do(ctx, "POST", JobPath(id) + "/cancel", nullptr, nullptr);
      cancel();
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), kFinalFetchLimit);
    auto fetched = GetJob(ctx, id);
    cancel();
    // A failed fetch keeps the job seen last. The error is "cancelled" in both cases, whatever
    // status the fetched job has.
    if (fetched.ok()) current = *fetched;
    return current ? JobOutcome(*current, Cancelled()) : JobOutcome(Cancelled());
  }

  // The base and the token never change after construction, so subscription tasks read them
  // without a lock.
  const std::string base_;
  const std::string token_;
  Context life_ = Context::Background();  // ends when the Remote goes
  CancelFunc end_life_;
  TaskGroup subscriptions_;
};

}  // namespace

std::string BaseURL(const std::string& addr) {
  if (addr.empty()) return std::string("http://") + kDefaultAddr;
  if (HasPrefix(addr, "http://") || HasPrefix(addr, "https://")) return WithoutTrailingSlashes(addr);
  if (HasPrefix(addr, ":")) return "http://127.0.0.1" + addr;
  // An address without a scheme gets plain http, so https has to be spelled out.
  return "http://" + addr;
}

std::string ReadToken(const config::Paths& paths) {
  if (paths.TokenFile.empty()) return "";
  // A failed read looks the same as an absent token, and ProbeCore treats both as having no core
  // to use.
  auto text = ReadFileLimited(paths.TokenFile, kTokenLimit);
  if (!text.ok()) return "";
  return TrimSpace(*text);
}

std::optional<contract::HealthResponse> CoreHealthy(const Context& ctx, const std::string& base) {
  auto [hctx, cancel] = WithTimeout(ctx, kHealthLimit);
  brain::HTTPRequest req;
  req.method = "GET";
  req.url = base + "/api/health";
  req.headers = {{"Accept", "application/json"}};
  int status = 0;
  std::string body;
  brain::HTTPSink sink;
  sink.head = [&](const brain::HTTPResponseHead& head) { status = head.status; };
  sink.body = [&](std::string_view chunk) {
    body.append(chunk.substr(0, kHealthBodyLimit - body.size()));
    return body.size() < kHealthBodyLimit;
  };
  brain::HTTPOutcome out = Client(req.url).Do(hctx, req, sink);
  cancel();
  // Only 200 will do here, unlike Is2xx elsewhere: a 204 has no body to judge.
  if (out.err || status != 200) return std::nullopt;
  auto parsed = ParseJson(body);
  if (!parsed.ok()) return std::nullopt;
  auto health = contract::HealthResponse::FromJson(*parsed);
  if (!health.ok() || !health->OK) return std::nullopt;
  return *health;
}

Result<std::optional<CoreAddress>> ProbeCore(const Context& ctx, const Env& env) {
  // The order is deliberate in effect: the token is sent only to an address that has already
  // answered the health route as a healthy core.
  std::string token = ReadToken(env.Paths);
  if (token.empty()) return std::optional<CoreAddress>();
  std::string base = BaseURL(env.Addr);
  if (!CoreHealthy(ctx, base)) return std::optional<CoreAddress>();
  // A core that answers but refuses the token is reported, never quietly
  // replaced by an in-process service over the same data; one that went
  // away since its health answer is simply absent.
  auto accepted = Remote(base, token).CheckToken(ctx);
  if (!accepted.ok()) return accepted.err();
  if (!*accepted) return std::optional<CoreAddress>();
  return std::optional<CoreAddress>(CoreAddress{base, token});
}

std::shared_ptr<contract::Service> NewRemote(std::string base, std::string token) {
  return std::make_shared<Remote>(WithoutTrailingSlashes(std::move(base)), std::move(token));
}

contract::Connector Connector(const Env& env) {
  // Holds its own copy of the environment, so the connector may outlive the one it was made from.
  // The probe runs on each call, which lets a core started in between be found.
  return [env](const Context& ctx) -> Result<contract::Connection> {
    auto core = ProbeCore(ctx, env);
    if (!core.ok()) return core.err();
    if (*core) {
      contract::Connection conn;
      conn.service = NewRemote((*core)->base, (*core)->token);
      // Nothing to undo: the Remote ends its streams when its last owner lets go of it.
      conn.cleanup = [] {};
      return conn;
    }
    if (env.Local) return env.Local(ctx);
    return contract::NewError(contract::kCodeUnavailable, "no local service",
                              "Kavo Media Core chưa chạy và không khởi động được chế độ cục bộ");
  };
}

}  // namespace kavo::cli
