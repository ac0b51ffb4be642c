// The HTTP API over real connections on 127.0.0.1, with a scripted service.
#include "core/facade/httpapi/server.h"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/text.h"
#include "core/platform/fs.h"
#include "core/platform/socket.h"

namespace kavo::httpapi {
namespace {

using namespace std::chrono_literals;
using contract::JobEvent;

// Shared by both sides: BaseOptions gives it to the server and Client::Do sends it as
// X-Kavo-Token. It is 64 characters long, and the wrong token tried in GateTokenRoutesAndKeepAlive
// has the same length, so that refusal depends on the content.
const char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Polls `cond` every 5 ms on the calling thread, so the condition must read atomics or take the
// lock of what it looks at. A timeout gives false and does not fail the test by itself; callers
// wrap the call in EXPECT_TRUE or ASSERT_TRUE.
bool Eventually(const std::function<bool()>& cond, Duration limit = 20s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that became true during the final sleep still
  // counts.
  return cond();
}

// Both timestamps come from a single Now() call, so a fresh job has equal CreatedAt and UpdatedAt.
contract::Job MakeJob(const std::string& id, const std::string& status, int pct = 0) {
  contract::Job j;
  j.ID = id;
  j.Capability = "echo.text";
  j.Plugin = "kavo-echo";
  j.Input = Json::object();
  j.Status = status;
  j.Pct = pct;
  j.CreatedAt = Now();
  j.UpdatedAt = j.CreatedAt;
  return j;
}

// An empty `type` is a case of its own: the stream then names the event after the job's status, as
// the "failed" frame in SubmitFollowEventsAndFetchOutputWithRange shows.
JobEvent Event(const std::string& type, contract::Job job) {
  JobEvent e;
  e.Type = type;
  e.Job = std::move(job);
  return e;
}

// A scripted service: records what it was asked and answers from its script.
class FakeService : public contract::Service {
 public:
  // Server threads call the methods below while the test thread prepares or reads the fields, so
  // jobs, scripts, queues and the recorded arguments are touched under this mutex. Tests skip it
  // where no request is running. It is not recursive: a method that holds it must not call Action.
  std::mutex mu;
  std::map<std::string, contract::Job> jobs;
  std::map<std::string, std::vector<JobEvent>> scripts;  // queued at Subscribe
  // Kept after Subscribe returns so that a test can push more events into streams that are already
  // open, as ManyOpenStreamsDoNotStarveRequests does. Queues already unsubscribed stay in the
  // list.
  std::vector<std::shared_ptr<contract::JobEventQueue>> queues;
  // Atomic because tests poll the two counters through Eventually without taking `mu`.
  std::atomic<int> subscribes{0};
  std::atomic<int> unsubscribes{0};
  std::vector<contract::PluginInfo> plugins;
  // The key is the plugin alone, not the action: an entry fails login, restart, enable, disable
  // and, in FullService, update for that id. Remove does not consult it.
  std::map<std::string, Err> action_errors;  // by plugin id
  Err submit_err;
  std::string last_cap;
  Json last_input;
  std::string last_action;
  bool last_force = false;
  std::string bundle_plugin, bundle_file;
  // Install
  std::string install_path;
  // Read while Install runs, because the uploaded package's temporary file is gone by the time the
  // test gets the response.
  std::string install_content;
  Err install_err;
  // Login blocks until released (or its context ends, when honoured).
  Signal login_release;
  // Tells a test that the request is now inside Login, so a shutdown started afterwards really
  // meets an active request.
  std::atomic<bool> login_entered{false};
  // Plain bools such as this one and tiles_throw are set before Start, so no server thread can be
  // reading them at that moment.
  bool login_ignores_ctx = false;
  std::atomic<bool> login_cancelled{false};
  bool tiles_throw = false;

  // Only checks that the job exists; its stored status does not change.
  Err Cancel(const std::string& id) override {
    std::lock_guard<std::mutex> l(mu);
    if (!jobs.count(id)) return contract::NewError(contract::kCodeNotFound, "job_not_found", "Không tìm thấy job");
    return Err();
  }
  contract::CapabilityList Capabilities() override {
    contract::CapabilityInfo c;
    c.ID = "echo.text";
    c.Plugin = "kavo-echo";
    return std::make_shared<const std::vector<contract::CapabilityInfo>>(1, c);
  }
  Err Close(const Context&) override { return Err(); }
  Result<contract::Proposal> Install(const Context&, const std::string& path) override {
    std::lock_guard<std::mutex> l(mu);
    install_path = path;
    auto data = ReadFile(path);
    // The marker separates a file that could not be read from one that was read and is empty.
    install_content = data.ok() ? *data : "<missing>";
    // Checked after the path and content are recorded, so the test can still look up install_path
    // and see that a failed install left no file behind.
    if (install_err) return install_err;
    contract::Proposal p;
    p.Plugin = "kavo-echo";
    p.Version = "1.0.0";
    return p;
  }
  contract::JobOutcome Invoke(const Context&, const std::string&, const Json&, contract::ProgressSink) override {
    return Err::New("not used");
  }
  Result<contract::Job> Job(const std::string& id) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = jobs.find(id);
    if (it == jobs.end()) return contract::NewError(contract::kCodeNotFound, "job_not_found", "Không tìm thấy job");
    return it->second;
  }
  // Blocks the calling request until the test fires login_release or, by default, until the
  // request's context ends. It waits without holding `mu`, so other service calls go on meanwhile;
  // only the closing Action takes the lock.
  Err Login(const Context& ctx, const std::string& id) override {
    login_entered = true;
    // With the flag set, a cancelled context does not end the wait. That gives
    // ShutdownDeadlineThenCloseConnections a request that outlasts the deadline. Otherwise WaitAny
    // returns the index of the signal that fired: 0 is the release, 1 the context.
    if (login_ignores_ctx) {
      login_release.Wait();
    } else if (WaitAny({login_release, ctx.Done()}) == 1) {
      login_cancelled = true;
      return ctx.Error();
    }
    return Action("login", id);
  }
  std::vector<contract::PluginInfo> Plugins() override {
    std::lock_guard<std::mutex> l(mu);
    return plugins;
  }
  std::vector<contract::PromptInfo> Prompts() override { return {}; }
  Result<contract::Proposal> Proposal(const std::string& id) override {
    contract::Proposal p;
    p.Plugin = id;
    p.Version = "1.0.0";
    return p;
  }
  // Records both arguments before it refuses "..", so SecurityReplay can check that the path
  // reached the service unchanged.
  Result<std::string> ReadBundleFile(const std::string& plugin, const std::string& file) override {
    std::lock_guard<std::mutex> l(mu);
    bundle_plugin = plugin;
    bundle_file = file;
    if (file.find("..") != std::string::npos) {
      return contract::NewError(contract::kCodeNotFound, "not_found", "Không tìm thấy");
    }
    return std::string("# prompt\n");
  }
  // Does its own recording instead of using Action because the force flag has to be stored under
  // the same lock.
  Err Remove(const Context&, const std::string& id, bool force) override {
    std::lock_guard<std::mutex> l(mu);
    last_action = "remove " + id;
    last_force = force;
    return Err();
  }
  Err RestartPlugin(const Context&, const std::string& id) override { return Action("restart", id); }
  Err SetEnabled(const Context&, const std::string& id, bool on) override {
    return Action(on ? "enable" : "disable", id);
  }
  std::vector<contract::SkillInfo> Skills() override { return {}; }
  // Records the arguments first, so they are available even when submit_err refuses the job. Each
  // accepted job gets the id "job_01": a second submission replaces the first in `jobs`, and a
  // test that wants another state must write it after submitting.
  Result<contract::Job> Submit(const std::string& cap, const Json& input) override {
    std::lock_guard<std::mutex> l(mu);
    last_cap = cap;
    last_input = input;
    if (submit_err) return submit_err;
    contract::Job j = MakeJob("job_01", contract::kJobQueued);
    j.Capability = cap;
    j.Input = input;
    jobs[j.ID] = j;
    return j;
  }
  // Queues the whole script before returning, so the events are waiting when the stream starts to
  // read. An id without a script gets an empty queue, and such a stream stays open until the job
  // is already finished, a test pushes a terminal event, the client leaves or the context ends.
  Result<contract::Subscription> Subscribe(const std::string& id) override {
    std::lock_guard<std::mutex> l(mu);
    if (!jobs.count(id)) return contract::NewError(contract::kCodeNotFound, "job_not_found", "Không tìm thấy job");
    auto q = std::make_shared<contract::JobEventQueue>(contract::kSubscriberQueueSize);
    for (const auto& e : scripts[id]) q->PushDropOldest(std::make_shared<const JobEvent>(e));
    queues.push_back(q);
    ++subscribes;
    // Held through a shared pointer so that copies of the unsubscribe function share one flag.
    // exchange returns the previous value: the first call sees false, closes the queue and counts,
    // and a second call sees true and returns. The counter therefore gives released subscriptions,
    // not calls.
    auto once = std::make_shared<std::atomic<bool>>(false);
    contract::Subscription s;
    s.events = q;
    s.unsubscribe = [this, q, once] {
      if (once->exchange(true)) return;
      q->Close();
      ++unsubscribes;
    };
    return s;
  }
  std::vector<contract::Tile> Tiles() override {
    // An exception rather than an error value, to see what the server does with a handler that
    // throws.
    if (tiles_throw) throw std::runtime_error("tiles exploded");
    return {};
  }

 protected:
  // Common end of the simple plugin operations: records "<action> <id>", then returns the error
  // scripted for that id or none. The action is recorded even when it fails. It locks `mu` itself,
  // so callers must not hold it.
  Err Action(const std::string& action, const std::string& id) {
    std::lock_guard<std::mutex> l(mu);
    last_action = action + " " + id;
    auto it = action_errors.find(id);
    return it == action_errors.end() ? Err() : it->second;
  }
};

// The same service with every optional operation.
class FullService : public FakeService,
                    public contract::PluginCaller,
                    public contract::PluginLogReader,
                    public contract::RegistryManager,
                    public contract::Updater {
 public:
  int last_lines = 0;
  // The method "nothing" returns a null value, so the test can check that the answer still has its
  // "result" key; other methods get a small object.
  Result<Json> CallPlugin(const Context&, const std::string&, const std::string& method, const Json&) override {
    if (method == "nothing") return Json();
    return Json{{"pong", true}};
  }
  Result<std::string> PluginLogs(const Context&, const std::string&, int lines) override {
    std::lock_guard<std::mutex> l(mu);
    last_lines = lines;
    return std::string("log line\n");
  }
  Result<contract::Proposal> InstallFromRegistry(const Context&, const std::string& id) override {
    contract::Proposal p;
    p.Plugin = id;
    return p;
  }
  Result<std::vector<contract::RegistryPlugin>> ListRegistry(const Context&) override {
    contract::RegistryPlugin p;
    p.ID = "kavo-echo";
    return std::vector<contract::RegistryPlugin>{p};
  }
  // Folds the path into the action text, so one string shows both arguments: path "/tmp/x.zip" and
  // id "kavo-echo" are recorded as "update /tmp/x.zip kavo-echo".
  Err Update(const Context&, const std::string& id, const std::string& path) override {
    return Action("update " + path, id);
  }
};

// `code` tells how the transfer went and `status` what the server answered. They are separate: a
// stream the client aborts can have status 200 and a code other than CURLE_OK, and status stays 0
// when no answer came.
struct Response {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // lower-case names

  // Returns the same "" for a missing header and for an empty one, and one value when the name is
  // repeated. Use headers.count to tell these cases apart.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  // A body that does not parse gives a default Json, so the mismatch shows in the caller's
  // comparison rather than here.
  Json JSON() const {
    auto j = ParseJson(body);
    return j.ok() ? *j : Json();
  }
  // The stable code for programs, such as "job_not_found". The text for people is separate, under
  // error.data.userMessage.
  std::string ErrorMessage() const { return JSON()["error"].value("message", ""); }
};

// An empty filename sends the part as a plain form field, without a filename attribute.
struct Part {
  std::string name, filename, data;
};

struct Request {
  Request() = default;
  Request(std::string m, std::string p) : method(std::move(m)), path(std::move(p)) {}
  std::string method = "GET";
  std::string path;
  std::vector<std::string> headers;
  // No value and an empty string differ: without a value no body option is set at all, while ""
  // sends a body of length 0. Ignored when `parts` is not empty.
  std::optional<std::string> body;
  std::vector<Part> parts;  // multipart when not empty
  bool token = true;
  // Receives body bytes as they arrive; false aborts the transfer.
  std::function<bool(const std::string&)> on_data;
};

// libcurl calls this once per header line, including the status line and the blank line at the
// end; those have no colon and are skipped. The split is at the first colon, so a value that
// contains colons, such as the time in Last-Modified, stays whole.
size_t OnHeader(char* buf, size_t size, size_t n, void* ud) {
  auto* r = static_cast<Response*>(ud);
  std::string line(buf, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    r->headers.emplace(ToLowerAscii(TrimSpace(line.substr(0, colon))), TrimSpace(line.substr(colon + 1)));
  }
  // Any other count makes libcurl abort the transfer, so skipped lines must report their full size
  // too.
  return size * n;
}

// libcurl hands its write callback a single pointer, so this pairs the response being filled with
// the request whose on_data may stop it.
struct Sink {
  Response* r;
  const Request* q;
};

// Appends the chunk first and then shows on_data the whole body so far, not just the new bytes. A
// marker such as ": ping\n\n" is found even when it is split over two chunks, and the chunk that
// triggers the stop is still in the response.
size_t OnBody(char* buf, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  std::string chunk(buf, size * n);
  s->r->body += chunk;
  // Returning fewer bytes than were given ends the transfer with CURLE_WRITE_ERROR, the code
  // StreamPingsAndEndsWhenClientLeaves expects.
  if (s->q->on_data && !s->q->on_data(s->r->body)) return 0;
  return size * n;
}

// Wraps one curl easy handle, which must not be used from two threads at once. Tests with
// concurrent requests therefore build a Client inside each thread.
class Client {
 public:
  explicit Client(int port) : base_("http://127.0.0.1:" + std::to_string(port)) { h_ = curl_easy_init(); }
  ~Client() { curl_easy_cleanup(h_); }

  // Requests on one handle reuse its connection when the server allows.
  Response Do(const Request& q) {
    // Clears the options of the previous request, such as NOBODY or a custom method, but keeps the
    // handle's open connections. The keep-alive checks need both effects.
    curl_easy_reset(h_);
    Response r;
    Sink sink{&r, &q};
    std::string url = base_ + q.path;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    // Limits the whole transfer, so an event stream the server fails to end becomes a failed check
    // after 60 seconds instead of a hanging test.
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 60L);
    // Keeps libcurl from using signals for timeouts, which is needed because several tests run
    // transfers in more than one thread.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &sink);
    curl_slist* hs = nullptr;
    for (const auto& h : q.headers) hs = curl_slist_append(hs, h.c_str());
    if (q.token) hs = curl_slist_append(hs, (std::string("X-Kavo-Token: ") + kToken).c_str());
    curl_mime* mime = nullptr;
    // The parts win over `body` when a request has both.
    if (!q.parts.empty()) {
      mime = curl_mime_init(h_);
      for (const Part& p : q.parts) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, p.name.c_str());
        if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
        // libcurl copies the bytes here. The explicit size permits binary data and empty files,
        // which the upload tests send.
        curl_mime_data(part, p.data.data(), p.data.size());
      }
      curl_easy_setopt(h_, CURLOPT_MIMEPOST, mime);
    } else if (q.body) {
      // libcurl keeps only the pointer, so the request must stay unchanged until curl_easy_perform
      // returns; `q` outlives that call. The size is set explicitly so the data is not measured as
      // a C string.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, q.body->data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(q.body->size()));
    }
    // HEAD needs NOBODY: with only the method name replaced, libcurl would wait for the body that
    // Content-Length announces and a HEAD answer never carries.
    if (q.method == "HEAD") {
      curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
    } else if (q.method != "GET" || q.body || mime) {
      // Replaces just the method word; whether a body is sent was settled by the options above. A
      // POST without body or parts therefore goes out with no body and no Content-Length.
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, q.method.c_str());
    }
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hs);
    r.code = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    // The header list and the form are used during the transfer, so they are freed only after it
    // has ended.
    curl_slist_free_all(hs);
    if (mime) curl_mime_free(mime);
    return r;
  }

  Response Get(const std::string& path) { return Do(Request{"GET", path}); }
  // Sets a body even for "", which announces a length of 0, unlike the bare POST in
  // GateTokenRoutesAndKeepAlive.
  Response Post(const std::string& path, const std::string& body) {
    Request q{"POST", path};
    q.body = body;
    q.headers.push_back("Content-Type: application/json");
    return Do(q);
  }

 private:
  std::string base_;
  CURL* h_;
};

// One server, its service and a scratch folder (outputs root, temp dir).
class ServerTest : public ::testing::Test {
 protected:
  // Runs once before the first test, while no client thread exists yet. Otherwise the first easy
  // handle would initialise the library, possibly from several threads at once.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kavo-httpapi-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Resolves links in the path, so that the paths the tests build can be compared with what the
    // server returns even where /tmp is itself a link. The result is allocated by realpath and has
    // to be freed.
    char* real = realpath(tmpl, nullptr);
    dir_ = real;
    free(real);
    root_ = dir_ + "/outputs";
    tmp_ = dir_ + "/tmp";
    // An Err converts to true when it holds an error, so ASSERT_FALSE means that the call
    // succeeded.
    ASSERT_FALSE(MkdirAll(root_, 0755));
    ASSERT_FALSE(MkdirAll(tmp_, 0700));
  }

  void TearDown() override {
    // The server goes first, since it may still be using files in the folder removed next.
    Stop();
    RemoveAll(dir_).IgnoreError();
  }

  Options BaseOptions(contract::Service* svc) {
    Options o;
    o.Service = svc;
    o.OutputsRoot = root_;
    o.Token = kToken;
    o.Version = "1.2.0";
    o.UpdatedAt = "09/11/2026";
    o.TempDir = tmp_;
    // Short, so that a ping arrives soon in the stream test. Tests that need a silent open stream
    // raise it to one hour.
    o.Heartbeat = 50ms;
    o.MinWorkers = 2;
    // Server threads write through this sink while the test may call Log(), so both sides take
    // log_mu_.
    o.Log = Logger::ToSink(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> l(log_mu_);
          log_ += line;
        },
        LogLevel::kInfo);
    return o;
  }

  void Start(contract::Service* svc) { Start(BaseOptions(svc)); }

  // Binds before the server thread starts, so a client may connect as soon as this returns: the
  // connection waits in the listen queue until Serve accepts it. Port 0 lets the kernel choose a
  // free port, which is then read back into port_.
  void Start(Options o) {
    auto l = platform::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.err().Text();
    port_ = l->port;
    auto s = Server::New(std::move(o));
    ASSERT_TRUE(s.ok());
    srv_ = std::move(s).value();
    auto [ctx, cancel] = WithCancel(Context::Background());
    base_cancel_ = cancel;
    serve_done_ = Signal();
    // The init-capture copies ctx because C++17 lambdas cannot capture a structured binding by
    // name. The descriptor is copied as well, and Serve takes ownership of the socket.
    serve_thread_ = std::thread([this, fd = l->fd, ctx = ctx] {
      serve_err_ = srv_->Serve(fd, ctx);
      // Fired after serve_err_ is written, so a test that has waited for the signal can read the
      // result.
      serve_done_.Fire();
    });
  }

  // Does nothing when srv_ is empty, so tests that shut down on their own reset srv_ and TearDown
  // passes through here harmlessly.
  void Stop() {
    if (!srv_) return;
    // Comes before Shutdown: cancelling ends open streams and waiting operations, which Shutdown
    // would otherwise wait for until its 5 seconds are over.
    base_cancel_();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    if (srv_->Shutdown(ctx)) srv_->CloseConnections();
    cancel();
    // The thread is still inside srv_->Serve until this returns, so the server may be destroyed
    // only afterwards.
    serve_thread_.join();
    srv_.reset();
  }

  std::string Log() {
    std::lock_guard<std::mutex> l(log_mu_);
    return log_;
  }

  std::string dir_, root_, tmp_;
  int port_ = 0;
  std::unique_ptr<Server> srv_;
  std::thread serve_thread_;
  Err serve_err_;
  Signal serve_done_;
  CancelFunc base_cancel_;
  std::mutex log_mu_;
  std::string log_;
};

// Splits an event-stream body into (event type, data) frames; pings are
// reported with the type ":".
std::vector<std::pair<std::string, std::string>> Frames(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& frame : Split(body, "\n\n")) {
    // The body ends with the blank line of its last frame, so the split leaves an empty piece at
    // the end.
    if (frame.empty()) continue;
    if (frame == ": ping") {
      out.emplace_back(":", "");
      continue;
    }
    std::string type, data;
    for (const std::string& line : Split(frame, "\n")) {
      // The offsets are the prefix lengths, 7 for "event: " and 6 for "data: ". If a frame had
      // several data lines, the last would win.
      if (HasPrefix(line, "event: ")) type = line.substr(7);
      if (HasPrefix(line, "data: ")) data = line.substr(6);
    }
    out.emplace_back(type, data);
  }
  return out;
}

// Follows one job from submission to its output file. The running state and the script are written
// after the submission because Submit stores its own queued "job_01".
TEST_F(ServerTest, SubmitFollowEventsAndFetchOutputWithRange) {
  FakeService svc;
  Start(&svc);
  Client c(port_);

  Response sub = c.Post("/api/jobs", R"({"cap":"echo.text"})");
  ASSERT_EQ(sub.status, 202) << sub.body;
  Json sj = sub.JSON();
  EXPECT_EQ(sj["jobId"], "job_01");
  EXPECT_EQ(sj["job"]["status"], "queued");
  EXPECT_EQ(svc.last_input, Json::object());  // absent input becomes {}

  // The job runs: three progress events, then it fails. The stream opens with
  // the snapshot and ends after the terminal event.
  std::string out_file = root_ + "/job_01/out.bin";
  ASSERT_FALSE(MkdirAll(root_ + "/job_01", 0755));
  ASSERT_FALSE(WriteFileAtomic(out_file, "0123456789", 0644));
  {
    std::lock_guard<std::mutex> l(svc.mu);
    svc.jobs["job_01"] = MakeJob("job_01", contract::kJobRunning, 5);
    for (int pct : {10, 50, 90}) {
      svc.scripts["job_01"].push_back(Event("progress", MakeJob("job_01", contract::kJobRunning, pct)));
    }
    svc.scripts["job_01"].push_back(Event("", MakeJob("job_01", contract::kJobFailed, 90)));
  }
  Response ev = c.Get("/api/jobs/job_01/events");
  ASSERT_EQ(ev.code, CURLE_OK);
  EXPECT_EQ(ev.status, 200);
  EXPECT_EQ(ev.Header("content-type"), "text/event-stream");
  EXPECT_EQ(ev.Header("cache-control"), "no-cache");
  EXPECT_EQ(ev.Header("x-accel-buffering"), "no");
  auto frames = Frames(ev.body);
  // One snapshot at 5 percent, three scripted progress events at 10, 50 and 90, and the final
  // failure: 1 + 3 + 1 = 5.
  ASSERT_EQ(frames.size(), 5u) << ev.body;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(frames[i].first, "progress") << i;
  EXPECT_EQ(frames[4].first, "failed");  // empty type takes the job's status
  auto first = ParseJson(frames[0].second);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["job"]["pct"], 5);
  // The snapshot carries the job but no "progress" key.
  EXPECT_FALSE(first->contains("progress"));
  // The client can have the complete response before the server thread releases the subscription,
  // so this polls.
  EXPECT_TRUE(Eventually([&] { return svc.unsubscribes.load() == 1; }));

  // A job already done: exactly one "done" event.
  {
    std::lock_guard<std::mutex> l(svc.mu);
    svc.jobs["job_02"] = MakeJob("job_02", contract::kJobDone, 100);
  }
  // No event is scripted for this job: the single frame comes from its stored state, and the
  // stream ends by itself.
  frames = Frames(c.Get("/api/jobs/job_02/events").body);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, "done");

  Response missing = c.Get("/api/jobs/job_nope/events");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.ErrorMessage(), "job_not_found");

  // The output file with a range.
  Request rq{"GET", "/api/files?path=" + out_file};
  // Both ends are inclusive, so 2-5 selects four of the ten bytes.
  rq.headers.push_back("Range: bytes=2-5");
  Response part = c.Do(rq);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.Header("content-range"), "bytes 2-5/10");
  EXPECT_EQ(part.Header("content-security-policy"),
            "sandbox; default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'");
  EXPECT_EQ(part.Header("cache-control"), "no-cache");
  EXPECT_EQ(part.Header("x-content-type-options"), "nosniff");
}

TEST_F(ServerTest, FilesRangesAndConditionalRequests) {
  FakeService svc;
  Start(&svc);
  Client c(port_);
  std::string file = root_ + "/job_01/a.png";
  ASSERT_FALSE(MkdirAll(root_ + "/job_01", 0755));
  // Ten distinct letters, so a body shows its offsets: "a" is byte 0 and "j" is byte 9.
  ASSERT_FALSE(WriteFileAtomic(file, "abcdefghij", 0644));
  std::string q = "/api/files?path=" + file;

  Response whole = c.Get(q);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "abcdefghij");
  EXPECT_EQ(whole.Header("content-type"), "image/png");
  // Sent back below as If-Modified-Since. The file has not changed since then, so the answer must
  // be 304.
  std::string lm = whole.Header("last-modified");
  ASSERT_FALSE(lm.empty());

  struct Case {
    std::string header;
    long status;
    std::string body;
  };
  // With 10 bytes, "-3" means the last three and "7-" means from byte 7 on: both select bytes 7 to
  // 9, "hij". The range 50-60 starts past the end, so nothing can be served.
  const Case cases[] = {
      {"If-Modified-Since: " + lm, 304, ""},
      {"If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT", 200, "abcdefghij"},
      {"If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT", 412, ""},
      {"Range: bytes=-3", 206, "hij"},
      {"Range: bytes=7-", 206, "hij"},
      {"Range: bytes=0-1,4-5", 416, ""},  // several ranges are refused
      {"Range: bytes=50-60", 416, ""},
      {"Range: bytes=-0", 416, ""},  // a suffix of no bytes selects nothing
  };
  for (const Case& k : cases) {
    Request r{"GET", q};
    r.headers.push_back(k.header);
    Response got = c.Do(r);
    EXPECT_EQ(got.status, k.status) << k.header;
    // A 416 answer has its status checked but not its body, so the empty text in those rows is not
    // an expectation.
    if (k.status != 416) {
      EXPECT_EQ(got.body, k.body) << k.header;
    }
  }
  // No part of an empty file can be served.
  ASSERT_FALSE(WriteFileAtomic(root_ + "/job_01/empty.png", "", 0644));
  Request er{"GET", "/api/files?path=" + root_ + "/job_01/empty.png"};
  er.headers.push_back("Range: bytes=-5");
  Response empty = c.Do(er);
  EXPECT_EQ(empty.status, 416);
  // The form with a star gives just the file's size, here 0, because no range was selected.
  EXPECT_EQ(empty.Header("content-range"), "bytes */0");
  // A stale If-Range gives the whole file.
  Request ir{"GET", q};
  ir.headers = {"Range: bytes=0-1", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT"};
  EXPECT_EQ(c.Do(ir).status, 200);

  Request head{"HEAD", q};
  Response h = c.Do(head);
  EXPECT_EQ(h.status, 200);
  // HEAD announces the length a GET would have, without sending the body.
  EXPECT_EQ(h.Header("content-length"), "10");
  EXPECT_TRUE(h.body.empty());

  // A large file streams whole.
  std::string big(3 * 1024 * 1024 + 7, 'x');
  // Marks the start of each 4096-byte block with the next letter, so a lost, repeated or misplaced
  // block shows. The 7 extra bytes make the last block incomplete: it starts at 3145728, block
  // 768, and is marked 'o' because 768 % 26 is 14.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  ASSERT_FALSE(WriteFileAtomic(root_ + "/job_01/big.mp4", big, 0644));
  Response b = c.Get("/api/files?path=" + root_ + "/job_01/big.mp4");
  EXPECT_EQ(b.status, 200);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(b.body == big);
}

// Only output files honour Range: every other answer goes out whole, and a
// file's own refusals carry at most the one Content-Range they set.
TEST_F(ServerTest, RangesOnlyForOutputFiles) {
  FakeService svc;
  Start(&svc);
  Client c(port_);
  std::string file = root_ + "/job_01/a.png";
  ASSERT_FALSE(MkdirAll(root_ + "/job_01", 0755));
  ASSERT_FALSE(WriteFileAtomic(file, "abcdefghij", 0644));
  // Reference answers fetched without a Range header; the table below expects the same bytes when
  // one is sent.
  const std::string caps = c.Get("/api/caps").body;
  const std::string page = c.Get("/").body;
  const std::string lm = c.Get("/api/files?path=" + file).Header("last-modified");
  ASSERT_FALSE(lm.empty());
  Request anon{"GET", "/api/caps"};
  anon.token = false;
  const std::string refusal = c.Do(anon).body;
  // Makes sure that the ranges used below would really shorten the body if they were applied; on a
  // very short answer the comparison would prove little.
  ASSERT_GT(caps.size(), 8u);

  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> headers;
    bool token;
    long status;
    std::string body;           // the whole body expected; "": not checked
    std::string content_range;  // the one expected, "" for none
  };
  const std::string q = "/api/files?path=" + file;
  // In the 412 and 304 rows the conditional header decides before the range, so no Content-Range
  // may appear. The 416 row gives the file size, 10, and the 206 row gives the bytes selected.
  const Case cases[] = {
      {"JSON with one range", "/api/caps", {"Range: bytes=0-3"}, true, 200, caps, ""},
      {"JSON with two ranges", "/api/caps", {"Range: bytes=0-1,4-5"}, true, 200, caps, ""},
      {"JSON with a suffix range", "/api/caps", {"Range: bytes=-2"}, true, 200, caps, ""},
      {"refusal with a range", "/api/caps", {"Range: bytes=0-3"}, false, 401, refusal, ""},
      {"page with a range", "/", {"Range: bytes=0-9"}, true, 200, page, ""},
      {"file precondition failed", q, {"Range: bytes=0-3", "If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT"},
       true, 412, "", ""},
      {"file not modified", q, {"Range: bytes=0-3", "If-Modified-Since: " + lm}, true, 304, "", ""},
      {"file range past the end", q, {"Range: bytes=50-60"}, true, 416, "", "bytes */10"},
      {"file range", q, {"Range: bytes=2-5"}, true, 206, "cdef", "bytes 2-5/10"},
  };
  for (const Case& k : cases) {
    Request r{"GET", k.path};
    r.headers = k.headers;
    r.token = k.token;
    Response got = c.Do(r);
    EXPECT_EQ(got.status, k.status) << k.what;
    if (!k.body.empty()) {
      EXPECT_EQ(got.body, k.body) << k.what;
    }
    // The count catches a header that was sent twice, which Header() would hide by returning one
    // value.
    EXPECT_EQ(got.headers.count("content-range"), k.content_range.empty() ? 0u : 1u) << k.what;
    EXPECT_EQ(got.Header("content-range"), k.content_range) << k.what;
  }
}

// A folder below the root is swapped back and forth with a link out of the
// root while a file in it is fetched: whatever the moment of the swap, the
// answer is the file inside or "file_not_found", never what the link reaches.
TEST_F(ServerTest, FilesNeverFollowAFolderSwappedForALink) {
  FakeService svc;
  Start(&svc);
  ASSERT_FALSE(MkdirAll(root_ + "/job_01", 0755));
  ASSERT_FALSE(WriteFileAtomic(root_ + "/job_01/a.png", "inside", 0644));
  ASSERT_FALSE(MkdirAll(dir_ + "/outside", 0755));
  ASSERT_FALSE(WriteFileAtomic(dir_ + "/outside/a.png", "secret", 0644));
  // The relative target is resolved from the folder holding the link. Both swapped names lie
  // directly below the root, so it reaches dir_/outside under either name.
  ASSERT_EQ(symlink("../outside", (root_ + "/swap").c_str()), 0);
  const std::string job = root_ + "/job_01", swap = root_ + "/swap";
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  // No ASSERT may stand between here and the join: returning early would destroy a running
  // std::thread, which terminates the program.
  std::thread swapper([&] {
    while (!stop.load()) {
      // RENAME_EXCHANGE swaps the two names in one step, so the requested name exists at each
      // moment. A 404 therefore comes from meeting the link, not from a gap between two renames.
      if (renameat2(AT_FDCWD, job.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  Client c(port_);
  int inside = 0, refused = 0, leaked = 0;
  for (int i = 0; i < 3000; ++i) {
    Response r = c.Get("/api/files?path=" + job + "/a.png");
    // Looks at the body whatever the status, so outside content inside an error answer would count
    // too.
    if (r.body == "secret") ++leaked;
    if (r.status == 200 && r.body == "inside") ++inside;
    if (r.status == 404) ++refused;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0) << "served through the link (" << inside << " inside, " << refused << " refused)";
  // Without one successful swap the loop would have tested nothing, for example on a file system
  // that cannot exchange names.
  EXPECT_GT(swaps.load(), 0);
}

// Sends a table of requests that must be refused and checks the status, the error code and the
// nosniff header of each. The files and links are made first, so the targets outside the root
// really exist and a 404 is not just a missing file.
TEST_F(ServerTest, SecurityReplay) {
  FakeService svc;
  Start(&svc);
  Client c(port_);
  ASSERT_FALSE(WriteFileAtomic(dir_ + "/secret.txt", "secret", 0644));
  ASSERT_EQ(symlink((dir_ + "/secret.txt").c_str(), (root_ + "/leak.txt").c_str()), 0);
  ASSERT_FALSE(MkdirAll(root_ + "/job_01", 0755));

  struct Case {
    const char* what;
    Request req;
    long status;
    const char* message;
  };
  Request rebinding{"GET", "/api/caps"};
  // Replaces libcurl's own Host header; the connection still goes to 127.0.0.1.
  rebinding.headers = {"Host: attacker.example.com"};
  Request empty_host{"GET", "/api/health"};
  // The semicolon is libcurl's notation for sending a header with an empty value; "Host:" would
  // leave the header out.
  empty_host.headers = {"Host;"};
  Request null_origin{"POST", "/api/jobs"};
  null_origin.headers = {"Origin: null", "Content-Type: application/json"};
  null_origin.body = R"({"cap":"echo.text"})";
  Request form_post{"POST", "/api/plugins/kavo-echo/disable"};
  form_post.token = false;  // a cross-site form carries the cookie at most, never the header
  form_post.headers = {"Origin: http://evil.example", "Content-Type: application/x-www-form-urlencoded",
                       std::string("Cookie: kavo_token=") + kToken};
  form_post.body = "a=1";
  Request query_token{"GET", std::string("/api/caps?token=") + kToken + "&kavo_token=" + kToken};
  query_token.token = false;
  // libcurl shortens ".." in the path of a URL but not in its query, so the server receives this
  // text as written.
  Request dotdot{"GET", "/api/files?path=" + root_ + "/../secret.txt"};
  Request link{"GET", "/api/files?path=" + root_ + "/leak.txt"};
  Request the_root{"GET", "/api/files?path=" + root_};
  Request folder{"GET", "/api/files?path=" + root_ + "/job_01"};
  Request relative{"GET", "/api/files?path=outputs/job_01"};
  Request bundle{"GET", "/api/bundle?plugin=kavo-echo&file=../../../etc/passwd"};
  Request big{"POST", "/api/jobs"};
  big.headers = {"Content-Type: application/json"};
  // Two quotes and 1048575 letters make 1048577 bytes. The body is a valid JSON string, so only
  // its size can cause the refusal.
  big.body = "\"" + std::string(1048575, 'a') + "\"";  // 1 MiB + 1 byte
  ASSERT_EQ(big.body->size(), 1048577u);

  // The form post carries a valid cookie, which is enough for a GET in
  // GateTokenRoutesAndKeepAlive, so here the origin is what stops it. The file cases share one
  // answer, which does not tell the caller whether the path was a link, a folder or outside the
  // root.
  const Case cases[] = {
      {"another machine in Host", rebinding, 403, "forbidden_host"},
      {"empty Host", empty_host, 403, "forbidden_host"},
      {"Origin null", null_origin, 403, "forbidden_origin"},
      {"cross-site form post", form_post, 403, "forbidden_origin"},
      {"token in the query", query_token, 401, "unauthorized"},
      {"files ..", dotdot, 404, "file_not_found"},
      {"files symlink out", link, 404, "file_not_found"},
      {"files root itself", the_root, 404, "file_not_found"},
      {"files folder", folder, 404, "file_not_found"},
      {"files relative", relative, 404, "file_not_found"},
      {"bundle traversal", bundle, 404, "not_found"},
      {"JSON body over 1 MiB", big, 400, "body_too_large"},
  };
  for (const Case& k : cases) {
    Response r = c.Do(k.req);
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
    EXPECT_EQ(r.ErrorMessage(), k.message) << k.what;
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << k.what;
  }
  EXPECT_EQ(svc.bundle_file, "../../../etc/passwd");  // passed on unchanged for the service to refuse
  EXPECT_TRUE(svc.last_action.empty());              // the refused form post changed nothing
}

TEST_F(ServerTest, GateTokenRoutesAndKeepAlive) {
  FakeService svc;
  Options o = BaseOptions(&svc);
  // The wildcard is tested below with "app.studio.lan:8600".
  o.AllowedHosts = {"*.studio.lan"};
  Start(o);
  Client c(port_);

  Request anon{"GET", "/api/health"};
  anon.token = false;
  Response h = c.Do(anon);
  EXPECT_EQ(h.status, 200);
  Json hj = h.JSON();
  EXPECT_EQ(hj["ok"], true);
  EXPECT_EQ(hj["version"], "1.2.0");
  EXPECT_EQ(hj["updatedAt"], "09/11/2026");
  // The server runs inside the test process, so both have the same pid.
  EXPECT_EQ(hj["pid"], getpid());
  EXPECT_EQ(h.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(h.Header("cache-control"), "no-store");

  Request no_token{"GET", "/api/caps"};
  no_token.token = false;
  Response r = c.Do(no_token);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.JSON()["error"]["code"], -32027);
  EXPECT_EQ(r.JSON()["error"]["data"]["userMessage"], "Thiếu hoặc sai token cục bộ");
  Request cookie{"GET", "/api/caps"};
  cookie.token = false;
  // The token cookie stands second, so the header has to be split into its cookies.
  cookie.headers = {std::string("Cookie: other=1; kavo_token=") + kToken};
  EXPECT_EQ(c.Do(cookie).status, 200);
  Request wrong{"GET", "/api/caps"};
  wrong.token = false;
  wrong.headers = {"X-Kavo-Token: " + std::string(64, '0')};
  EXPECT_EQ(c.Do(wrong).status, 401);

  Request allowed{"GET", "/api/caps"};
  allowed.headers = {"Host: app.studio.lan:8600"};
  EXPECT_EQ(c.Do(allowed).status, 200);
  Request upper{"GET", "/api/caps"};
  // Host names match in any letter case, and the port given in Host need not be the one the server
  // listens on.
  upper.headers = {"Host: LOCALHOST:8600"};
  EXPECT_EQ(c.Do(upper).status, 200);

  // Routes: the /api/ catch-all answers every method with route_not_found.
  for (const char* m : {"GET", "DELETE", "PUT", "POST", "OPTIONS"}) {
    // Covers two situations: GET and POST ask for an unknown path, while DELETE, PUT and OPTIONS
    // use the path of a job. Both get 404 rather than 405.
    Request q{m, std::string(m) == "GET" || std::string(m) == "POST" ? "/api/nothing" : "/api/jobs/job_01"};
    Response got = c.Do(q);
    EXPECT_EQ(got.status, 404) << m;
    EXPECT_EQ(got.ErrorMessage(), "route_not_found") << m;
  }
  EXPECT_EQ(c.Get("/favicon.ico").status, 204);
  Response plain = c.Get("/nothing");
  EXPECT_EQ(plain.status, 404);
  // Outside /api/ an unknown path gets plain text instead of the JSON error object.
  EXPECT_EQ(plain.body, "404 page not found\n");

  // A POST without a body and without Content-Length is an empty body.
  Request bare{"POST", "/api/plugins/kavo-echo/enable"};
  Response en = c.Do(bare);
  EXPECT_EQ(en.status, 200);
  EXPECT_EQ(en.body, "{\"ok\":true}\n");

  // A refused request whose body was never read closes its connection; the
  // next request on the same client still works.
  Request refused{"POST", "/api/jobs"};
  refused.token = false;
  // Large enough that much of it may still be unsent or unread when the refusal goes out.
  refused.body = std::string(300000, ' ');
  EXPECT_EQ(c.Do(refused).status, 401);
  EXPECT_EQ(c.Get("/api/caps").status, 200);
  // This endpoint has no use for the body, yet the 100 bytes must not be taken for the start of
  // the next request on the connection; the GET that follows checks this.
  EXPECT_EQ(c.Post("/api/plugins/kavo-echo/disable", std::string(100, ' ')).status, 200);
  EXPECT_EQ(c.Get("/api/caps").status, 200);
}

TEST_F(ServerTest, EmptyTokenRefusesEveryApiRoute) {
  FakeService svc;
  Options o = BaseOptions(&svc);
  // An empty token closes the API rather than opening it; the health route stays reachable because
  // it asks for no token.
  o.Token = "";
  Start(o);
  Client c(port_);
  Request q{"GET", "/api/caps"};
  q.token = false;
  q.headers = {"X-Kavo-Token: "};
  EXPECT_EQ(c.Do(q).status, 401);
  EXPECT_EQ(c.Get("/api/health").status, 200);
}

TEST_F(ServerTest, EndpointsValidationAndServiceErrors) {
  FullService svc;
  Start(&svc);
  Client c(port_);

  // A name made up of blanks counts as missing.
  Response r = c.Post("/api/jobs", R"({"cap":"   ","input":{"a":1}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"]["data"]["fields"][0]["field"], "cap");
  EXPECT_EQ(r.JSON()["error"]["data"]["fields"][0]["message"], "bắt buộc");
  EXPECT_EQ(c.Post("/api/jobs", "not json").ErrorMessage(), "invalid_json");
  EXPECT_EQ(c.Post("/api/jobs", "").ErrorMessage(), "invalid_json");
  // Text after the first complete JSON value is accepted, while an empty body is invalid JSON.
  EXPECT_EQ(c.Post("/api/jobs", R"({"cap":"echo.text"} trailing)").status, 202);

  // Set without the lock because no request is running between two calls on this single client. It
  // stays in force for later submissions.
  svc.submit_err = contract::NewError(contract::kCodeUnavailable, "plugin_disabled", "Plugin đã tắt");
  r = c.Post("/api/jobs", R"({"cap":"echo.text"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.ErrorMessage(), "plugin_disabled");
  svc.action_errors["needs-login"] =
      contract::NewError(contract::kCodeLoginRequired, "login_required", "Cần đăng nhập");
  EXPECT_EQ(c.Post("/api/plugins/needs-login/restart", "").status, 428);

  // The flag is compared without regard to letter case. A value such as "yes" is not an error; it
  // counts as false.
  Request del{"DELETE", "/api/plugins/kavo-echo?force=TRUE"};
  EXPECT_EQ(c.Do(del).status, 200);
  EXPECT_TRUE(svc.last_force);
  del.path = "/api/plugins/kavo-echo?force=yes";
  EXPECT_EQ(c.Do(del).status, 200);
  EXPECT_FALSE(svc.last_force);

  r = c.Get("/api/plugins/kavo-echo/logs?lines=abc");
  // A count that is not a number, or is negative, falls back to 100, and the service receives the
  // replaced value; 200 goes through as given.
  EXPECT_EQ(r.JSON()["lines"], 100);
  EXPECT_EQ(svc.last_lines, 100);
  EXPECT_EQ(c.Get("/api/plugins/kavo-echo/logs?lines=-4").JSON()["lines"], 100);
  EXPECT_EQ(c.Get("/api/plugins/kavo-echo/logs?lines=200").JSON()["lines"], 200);
  // The empty id still reaches the logs route and is refused there as invalid_id, not as an
  // unknown route.
  r = c.Get("/api/plugins//logs");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.ErrorMessage(), "invalid_id");

  r = c.Post("/api/plugins/kavo-echo/call", R"({"method":"nothing"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"result\":null}\n");
  r = c.Post("/api/plugins/kavo-echo/call", R"({"method":"  "})");
  EXPECT_EQ(r.JSON()["error"]["data"]["fields"][0]["message"], "Thiếu tên lệnh");
  r = c.Post("/api/plugins/kavo-echo/update", R"({"path":" "})");
  EXPECT_EQ(r.JSON()["error"]["data"]["fields"][0]["field"], "path");
  EXPECT_EQ(c.Post("/api/plugins/kavo-echo/update", R"({"path":"/tmp/x.zip"})").status, 200);
  EXPECT_EQ(svc.last_action, "update /tmp/x.zip kavo-echo");
  r = c.Post("/api/registry/install", R"({"id":"  "})");
  EXPECT_EQ(r.JSON()["error"]["data"]["fields"][0]["message"], "Thiếu ID plugin cần cài đặt");
  r = c.Post("/api/registry/install", R"({"id":" kavo-echo "})");
  EXPECT_EQ(r.JSON()["plugin"], "kavo-echo");  // trimmed
  r = c.Get("/api/registry");
  EXPECT_EQ(r.JSON()["count"], 1);
  r = c.Post("/api/plugins/install", R"({"path":""})");
  EXPECT_EQ(r.JSON()["error"]["data"]["fields"][0]["message"], "Cần đường dẫn file .zip hoặc thư mục plugin");

  r = c.Get("/api/bundle?plugin=x");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"]["data"]["fields"][0]["field"], "plugin/file");
  r = c.Get("/api/bundle?plugin=kavo-echo&file=prompts/a.md");
  EXPECT_EQ(r.body, "# prompt\n");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");

  for (const char* list : {"/api/plugins", "/api/ui/tiles", "/api/prompts", "/api/skills"}) {
    // An empty list must be written as [] and not as null, so a client can loop over it without a
    // check.
    EXPECT_EQ(c.Get(list).body, "[]\n") << list;
  }
  Json prop = c.Get("/api/plugins/kavo-echo/proposal").JSON();
  EXPECT_EQ(prop["dependencies"], Json::array());
  EXPECT_EQ(prop["needs"], Json::array());
  EXPECT_EQ(c.Get("/api/jobs/job_x").ErrorMessage(), "job_not_found");
}

// Uses a service that implements none of the optional interfaces. The bodies below are complete,
// so the answer comes from the missing operation and not from validation.
TEST_F(ServerTest, OptionalOperationsMissing) {
  FakeService svc;  // no optional interfaces
  Start(&svc);
  Client c(port_);
  struct Case {
    Request req;
    const char* message;
    const char* user;
  };
  Request upd{"POST", "/api/plugins/p/update"};
  upd.body = R"({"path":"/x.zip"})";
  Request call{"POST", "/api/plugins/p/call"};
  call.body = R"({"method":"m"})";
  Request reg_install{"POST", "/api/registry/install"};
  reg_install.body = R"({"id":"p"})";
  const Case cases[] = {
      {upd, "update_not_supported", "Core không hỗ trợ cập nhật plugin"},
      {call, "call_not_supported", "Core không hỗ trợ lệnh plugin"},
      {Request{"GET", "/api/registry"}, "registry_not_supported", "Hệ thống chưa hỗ trợ kho plugin từ xa"},
      {reg_install, "registry_not_supported", "Hệ thống chưa hỗ trợ kho plugin từ xa"},
      {Request{"GET", "/api/plugins/p/logs"}, "logs_not_supported", "Hệ thống chưa hỗ trợ đọc log"},
  };
  for (const Case& k : cases) {
    Response r = c.Do(k.req);
    EXPECT_EQ(r.status, 500) << k.message;
    EXPECT_EQ(r.JSON()["error"]["code"], -32099) << k.message;
    EXPECT_EQ(r.ErrorMessage(), k.message);
    EXPECT_EQ(r.JSON()["error"]["data"]["userMessage"], k.user);
  }
}

// An exception thrown by the service must end in a plain 500 answer. The client sees a general
// text, while the exception's message and the path go to the log.
TEST_F(ServerTest, HandlerFaultBecomesInternalError) {
  FakeService svc;
  svc.tiles_throw = true;
  Start(&svc);
  Client c(port_);
  Response r = c.Get("/api/ui/tiles");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.ErrorMessage(), "internal_error");
  EXPECT_EQ(r.JSON()["error"]["data"]["userMessage"], "Lỗi nội bộ");
  std::string log = Log();
  EXPECT_NE(log.find("http handler panic"), std::string::npos);
  EXPECT_NE(log.find("tiles exploded"), std::string::npos);
  EXPECT_NE(log.find("path=/api/ui/tiles"), std::string::npos);
  EXPECT_EQ(c.Get("/api/caps").status, 200);  // the server lives on
}

// Lists the stored uploads as "<day>/<name>". A folder that does not exist yet counts as empty, so
// it can be called before the first upload.
std::vector<std::string> UploadedFiles(const std::string& root) {
  std::vector<std::string> out;
  auto days = ReadDirNames(root + "/_uploads");
  if (!days.ok()) return out;
  for (const auto& d : *days) {
    auto names = ReadDirNames(root + "/_uploads/" + d);
    if (!names.ok()) continue;
    for (const auto& n : *names) out.push_back(d + "/" + n);
  }
  return out;
}

TEST_F(ServerTest, MediaUploads) {
  FakeService svc;
  Options o = BaseOptions(&svc);
  // Low enough that a 70 KiB file is already too large, which keeps the test quick.
  o.MediaUploadLimit = 64 * 1024;
  Start(o);
  Client c(port_);

  Request up{"POST", "/api/uploads"};
  // The plain field comes first to check that other parts are passed over. The file name is a full
  // Windows path, of which only the piece after the last backslash may be kept.
  up.parts = {{"note", "", "ignored"}, {"file", "C:\\Users\\me\\Ảnh đẹp!!.JPG", "JPEGDATA"}};
  Response r = c.Do(up);
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.JSON();
  EXPECT_EQ(j["name"], "Ảnh đẹp!!.JPG");
  EXPECT_EQ(j["bytes"], 8);
  std::string path = j["path"];
  time_t now = time(nullptr);
  // The day folder is expected in local time, hence localtime_r and not gmtime_r.
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string day = Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // In the stored name the space becomes an underscore and "!!" disappears, while the accented
  // letters stay. The name in the JSON answer keeps its original form.
  std::string prefix = root_ + "/_uploads/" + day + "/Ảnh_đẹp-";
  ASSERT_TRUE(HasPrefix(path, prefix)) << path;
  std::string suffix = path.substr(prefix.size());
  // Eight hex digits and ".jpg" make 12 characters; the extension has been lowered from ".JPG".
  ASSERT_EQ(suffix.size(), 12u);
  EXPECT_TRUE(HexDecode(suffix.substr(0, 8)).has_value());
  EXPECT_EQ(suffix.substr(8), ".jpg");
  EXPECT_EQ(*ReadFile(path), "JPEGDATA");
  // The stored file is served back.
  EXPECT_EQ(c.Get("/api/files?path=" + path).body, "JPEGDATA");

  // Nothing of "!!!" can be used in a file name, so the stem becomes "file".
  up.parts = {{"file", "!!!.png", "x"}};
  std::string p2 = c.Do(up).JSON()["path"];
  EXPECT_TRUE(HasPrefix(p2, root_ + "/_uploads/" + day + "/file-")) << p2;

  // Number of files after the accepted uploads. The refused ones below must leave it unchanged.
  size_t stored = UploadedFiles(root_).size();
  struct Case {
    std::vector<Part> parts;
    long status;
    const char* message;
    // Null where the error has no field list to check.
    const char* field_message;
  };
  const Case cases[] = {
      {{{"file", "notes.txt", "hello"}}, 400, "invalid_params", "Chỉ nhận ảnh, video hoặc âm thanh"},
      {{{"other", "a.png", "x"}}, 400, "invalid_params", "bắt buộc"},
      {{{"file", "empty.png", ""}}, 400, "invalid_upload", nullptr},
      {{{"file", "big.png", std::string(70 * 1024, 'b')}}, 400, "upload_too_large", nullptr},
  };
  for (const Case& k : cases) {
    up.parts = k.parts;
    Response got = c.Do(up);
    EXPECT_EQ(got.status, k.status) << k.message;
    EXPECT_EQ(got.ErrorMessage(), k.message);
    if (k.field_message) {
      EXPECT_EQ(got.JSON()["error"]["data"]["fields"][0]["field"], "file");
      EXPECT_EQ(got.JSON()["error"]["data"]["fields"][0]["message"], k.field_message);
    }
  }
  // Without a declared length the cap is met while the file is being
  // written: the partial file goes.
  Request chunked{"POST", "/api/uploads"};
  chunked.headers = {"Transfer-Encoding: chunked"};
  chunked.parts = {{"file", "big.png", std::string(200 * 1024, 'b')}};
  EXPECT_EQ(c.Do(chunked).ErrorMessage(), "upload_too_large");
  EXPECT_EQ(UploadedFiles(root_).size(), stored);  // no partial or empty file left
  up.parts = {{"file", "big.png", std::string(70 * 1024, 'b')}};
  // The text is fixed: it names 200MB although the cap in this test is 64 KiB.
  EXPECT_EQ(c.Do(up).JSON()["error"]["data"]["userMessage"], "File quá lớn (tối đa 200MB)");

  Request not_multi{"POST", "/api/uploads"};
  not_multi.body = "{}";
  not_multi.headers = {"Content-Type: application/json"};
  EXPECT_EQ(c.Do(not_multi).ErrorMessage(), "invalid_multipart");
}

// Checks the temporary package after a successful install, a failed one and uploads refused for
// size or for a missing part.
TEST_F(ServerTest, PackageUploadTemporaryFileAlwaysRemoved) {
  FakeService svc;
  Options o = BaseOptions(&svc);
  o.PackageUploadLimit = 64 * 1024;
  Start(o);
  Client c(port_);

  Request up{"POST", "/api/plugins/install"};
  up.parts = {{"file", "echo.zip", "PK-zip-bytes"}};
  Response r = c.Do(up);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["plugin"], "kavo-echo");
  EXPECT_EQ(r.JSON()["needs"], Json::array());
  EXPECT_EQ(svc.install_content, "PK-zip-bytes");  // the file existed during Install
  EXPECT_TRUE(HasPrefix(svc.install_path, tmp_ + "/kavo-install-"));
  EXPECT_TRUE(HasSuffix(svc.install_path, ".zip"));
  EXPECT_FALSE(PathExists(svc.install_path));

  svc.install_err = contract::NewError(contract::kCodeInvalidRequest, "manifest_missing", "Thiếu manifest");
  r = c.Do(up);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.ErrorMessage(), "manifest_missing");
  // The fake service recorded this path before it failed, so it belongs to the second upload and
  // not to the first.
  EXPECT_FALSE(PathExists(svc.install_path));

  up.parts = {{"file", "huge.zip", std::string(70 * 1024, 'z')}};
  r = c.Do(up);
  EXPECT_EQ(r.ErrorMessage(), "upload_too_large");
  EXPECT_EQ(r.JSON()["error"]["data"]["userMessage"], "File quá lớn (tối đa 500MB)");
  up.parts = {{"other", "", "x"}};
  r = c.Do(up);
  EXPECT_EQ(r.JSON()["error"]["data"]["fields"][0]["message"], "Thiếu file .zip");
  Request chunked{"POST", "/api/plugins/install"};
  chunked.headers = {"Transfer-Encoding: chunked"};
  chunked.parts = {{"file", "huge.zip", std::string(200 * 1024, 'z')}};
  EXPECT_EQ(c.Do(chunked).ErrorMessage(), "upload_too_large");
  // Covers what install_path cannot show: uploads refused before Install was called, including the
  // one cut off while being written.
  EXPECT_TRUE(ReadDirNames(tmp_)->empty());
}

TEST_F(ServerTest, PageAndAssets) {
  FakeService svc;
  Start(&svc);
  Client c(port_);
  Request q{"GET", "/"};
  // The page must load without a token, because it is what hands the token to the browser in a
  // cookie.
  q.token = false;
  Response page = c.Do(q);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  // HttpOnly keeps the token from the page's scripts, and SameSite=Strict keeps the browser from
  // sending it with requests started by other sites.
  EXPECT_EQ(page.Header("set-cookie"), std::string("kavo_token=") + kToken + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(page.Header("cache-control"), "no-store");
  EXPECT_EQ(page.Header("x-frame-options"), "DENY");
  EXPECT_EQ(page.Header("referrer-policy"), "no-referrer");
  EXPECT_NE(page.Header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(page.body.find("/app.js"), std::string::npos);
  EXPECT_EQ(page.body.find(kToken), std::string::npos);  // never in the page itself
  EXPECT_EQ(c.Get("/index.html").body, page.body);
  Response js = c.Get("/app.js");
  EXPECT_EQ(js.Header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.Header("cache-control"), "no-cache");
  EXPECT_NE(js.body.find("/api/health"), std::string::npos);
  EXPECT_EQ(c.Get("/app.css").Header("content-type"), "text/css; charset=utf-8");
  // A browser's Accept-Encoding gets the same bytes, sent as they are.
  for (const char* path : {"/", "/app.js", "/app.css"}) {
    SCOPED_TRACE(path);
    Request plain{"GET", path};
    Request browser{"GET", path};
    // Sent as a plain header. libcurl's own decoding is not switched on, so the comparison sees
    // the bytes as they travelled.
    browser.headers = {"Accept-Encoding: gzip, deflate, br"};
    Response want = c.Do(plain);
    Response got = c.Do(browser);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.Header("content-encoding"), "");
    EXPECT_EQ(got.Header("content-length"), std::to_string(want.body.size()));
    EXPECT_TRUE(got.body == want.body) << "the bodies differ";
  }
  // The assets carry entity tags: a browser that has the file gets 304.
  EXPECT_EQ(page.Header("etag"), "");
  const std::string js_tag = js.Header("etag");
  // Two quotes around 32 characters.
  ASSERT_EQ(js_tag.size(), 34u);
  EXPECT_EQ(js_tag.front(), '"');
  EXPECT_NE(c.Get("/app.css").Header("etag"), js_tag);
  struct Case {
    std::string if_none_match;
    long status;
  };
  // A match may stand anywhere in the list and may be marked weak with W/, and a star matches
  // anything. The last row cuts the tag short, so a comparison by prefix would wrongly give 304.
  for (const Case& k : std::vector<Case>{{js_tag, 304},
                                         {"\"other\", W/" + js_tag, 304},
                                         {"*", 304},
                                         {"\"other\"", 200},
                                         {js_tag.substr(0, 20) + "\"", 200}}) {
    SCOPED_TRACE(k.if_none_match);
    Request q{"GET", "/app.js"};
    q.headers = {"If-None-Match: " + k.if_none_match};
    Response r = c.Do(q);
    EXPECT_EQ(r.status, k.status);
    // The tag is sent with 304 as well as with 200.
    EXPECT_EQ(r.Header("etag"), js_tag);
    EXPECT_EQ(r.body.size(), k.status == 304 ? 0u : js.body.size());
  }
  Request post_page{"POST", "/"};
  EXPECT_EQ(c.Do(post_page).status, 405);
}

TEST_F(ServerTest, StreamPingsAndEndsWhenClientLeaves) {
  FakeService svc;
  {
    std::lock_guard<std::mutex> l(svc.mu);
    svc.jobs["job_01"] = MakeJob("job_01", contract::kJobRunning);
  }
  Start(&svc);
  Client c(port_);
  Request q{"GET", "/api/jobs/job_01/events"};
  // Keeps reading until the first ping is in the body, then drops the connection from the client's
  // side.
  q.on_data = [](const std::string& body) { return body.find(": ping\n\n") == std::string::npos; };
  Response r = c.Do(q);
  EXPECT_EQ(r.code, CURLE_WRITE_ERROR);  // we stopped reading after the ping
  auto frames = Frames(r.body);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].first, "progress");
  EXPECT_EQ(frames[1].first, ":");
  // The server notices the departure and releases the subscription.
  EXPECT_TRUE(Eventually([&] { return svc.unsubscribes.load() == 1; }));
}

TEST_F(ServerTest, GracefulShutdownEndsOpenStreams) {
  FakeService svc;
  {
    std::lock_guard<std::mutex> l(svc.mu);
    svc.jobs["job_01"] = MakeJob("job_01", contract::kJobRunning);
  }
  Options o = BaseOptions(&svc);
  // No ping can come during the test, so the stream must end through the cancelled context, and
  // the count of exactly one frame holds.
  o.Heartbeat = 1h;
  Start(o);
  // Stays alive until the end of the test, so Shutdown has to close this idle connection itself
  // instead of waiting for the client.
  Client idle(port_);
  EXPECT_EQ(idle.Get("/api/caps").status, 200);  // leaves an idle keep-alive connection

  Response stream;
  std::thread t([&] {
    Client c(port_);
    stream = c.Get("/api/jobs/job_01/events");
  });
  // Makes sure the stream is open before the shutdown starts; otherwise the request might arrive
  // too late and be refused.
  ASSERT_TRUE(Eventually([&] { return svc.subscribes.load() == 1; }));

  base_cancel_();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_FALSE(srv_->Shutdown(ctx));  // finished within the deadline
  cancel();
  // `stream` is written by the other thread and may be read only after this.
  t.join();
  EXPECT_EQ(stream.code, CURLE_OK);  // a complete response, not a cut connection
  EXPECT_EQ(Frames(stream.body).size(), 1u);
  EXPECT_TRUE(serve_done_.WaitFor(20s));
  EXPECT_FALSE(serve_err_);
  EXPECT_EQ(svc.unsubscribes.load(), 1);
  // Joins and resets here so that Stop, called by TearDown, finds no server and returns at once.
  serve_thread_.join();
  srv_.reset();
}

// A request that ignores cancellation must make Shutdown return with the deadline error, after
// which CloseConnections cuts it off.
TEST_F(ServerTest, ShutdownDeadlineThenCloseConnections) {
  FakeService svc;
  svc.login_ignores_ctx = true;
  Start(&svc);
  Response r;
  std::thread t([&] {
    Client c(port_);
    r = c.Post("/api/plugins/kavo-echo/login", "");
  });
  ASSERT_TRUE(Eventually([&] { return svc.login_entered.load(); }));
  base_cancel_();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  Err e = srv_->Shutdown(ctx);
  cancel();
  EXPECT_TRUE(e.Is(ErrKind::kDeadline)) << e.Text();
  srv_->CloseConnections();
  // Can return only because the connection was closed: Login itself is still waiting at this
  // point.
  t.join();
  EXPECT_NE(r.code, CURLE_OK);  // the connection was closed under the request
  // Fired after the client's result was checked, so a normal answer cannot have ended the request.
  // It lets the blocked handler finish, and the wait for Serve to return follows.
  svc.login_release.Fire();
  EXPECT_TRUE(serve_done_.WaitFor(20s));
  serve_thread_.join();
  srv_.reset();
}

// One raw connection to the server, for exchanges a client library hides.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is kept for the test to check, because gtest's fatal assertions cannot be used in
    // a constructor.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into a failed check instead of a signal that
  // ends the process.
  void Send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Reads until `what` has arrived after what earlier calls took; returns
  // everything read up to and including it, or what came before the
  // deadline.
  std::string ReadThrough(const std::string& what, Duration limit = 10s) {
    const TimePoint deadline = Clock::now() + limit;
    size_t at;
    // Searches the buffer before looking at the clock or the socket, so text that came with an
    // earlier answer is returned without waiting.
    while ((at = buf_.find(what)) == std::string::npos && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Waits in steps of 50 ms so that the deadline is noticed even when nothing arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      char b[8192];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) break;
      buf_.append(b, static_cast<size_t>(n));
    }
    // With "A\r\n\r\nB" in the buffer and a blank line asked for, this returns "A\r\n\r\n" and
    // keeps "B" for the next call. That is how two answers received together are told apart.
    const size_t end = at == std::string::npos ? buf_.size() : at + what.size();
    std::string out = buf_.substr(0, end);
    buf_.erase(0, end);
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// A response's headers wait for its body so that both leave in one send:
// an interim answer the client waits for before it sends the body, a
// response without a body and pipelined requests must never be held back.
TEST_F(ServerTest, HeldHeadersNeverStallAnExchange) {
  FakeService svc;
  Start(&svc);
  RawConn raw(port_);
  ASSERT_TRUE(raw.connected());
  const std::string token = std::string("X-Kavo-Token: ") + kToken + "\r\n";
  const std::string body = R"({"cap":"echo.text"})";
  raw.Send("POST /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "Content-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
  // The body has not been sent yet. If the server held this answer back, both sides would wait and
  // the read would end at its deadline with an empty string.
  EXPECT_EQ(raw.ReadThrough("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  raw.Send(body);
  std::string submitted = raw.ReadThrough("}\n");
  // rfind with position 0 matches only at the start of the text, so this is a prefix test.
  EXPECT_EQ(submitted.rfind("HTTP/1.1 202 Accepted\r\n", 0), 0u) << submitted;
  EXPECT_NE(submitted.find("\"jobId\":\"job_01\""), std::string::npos) << submitted;

  RawConn next(port_);
  ASSERT_TRUE(next.connected());
  next.Send("HEAD /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string head = next.ReadThrough("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;

  // Two requests in one send: both answered, in order, whole.
  next.Send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string health = next.ReadThrough("}\n");
  // Also checks the HEAD answer before it: had that carried a body, the leftover bytes would stand
  // in front of this status line.
  EXPECT_EQ(health.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << health;
  EXPECT_NE(health.find("\"ok\":true"), std::string::npos) << health;
  std::string icon = next.ReadThrough("\r\n\r\n");
  EXPECT_EQ(icon.rfind("HTTP/1.1 204", 0), 0u) << icon;
}

TEST_F(ServerTest, RequestContextEndsWhenClientLeaves) {
  FakeService svc;
  Start(&svc);
  // The client gives up on a login that waits: the service sees its context end.
  CURL* h = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/api/plugins/kavo-echo/login";
  curl_slist* hs = curl_slist_append(nullptr, (std::string("X-Kavo-Token: ") + kToken).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
  // The empty string makes this a POST with a body of length 0.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Nothing fires login_release in this test, so the request ends after 300 ms, when libcurl gives
  // up and drops the connection.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 300L);
  EXPECT_EQ(curl_easy_perform(h), CURLE_OPERATION_TIMEDOUT);
  curl_slist_free_all(hs);
  curl_easy_cleanup(h);
  // Login sets this flag only when the context ended its wait, so it shows that the departure
  // reached the service.
  EXPECT_TRUE(Eventually([&] { return svc.login_cancelled.load(); }));
}

TEST_F(ServerTest, ManyOpenStreamsDoNotStarveRequests) {
  FakeService svc;
  {
    std::lock_guard<std::mutex> l(svc.mu);
    svc.jobs["job_01"] = MakeJob("job_01", contract::kJobRunning);
  }
  Options o = BaseOptions(&svc);
  o.Heartbeat = 1h;
  o.MinWorkers = 2;
  // Short, so that the spare workers can retire while Eventually is still polling.
  o.WorkerIdle = 100ms;
  Start(o);
  // Far more streams than the two resident workers; if each stream held a worker, the count could
  // not fall back to MinWorkers while they are open.
  constexpr int kStreams = 40;
  std::vector<std::thread> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.emplace_back([&] {
      Client c(port_);
      c.Get("/api/jobs/job_01/events");
    });
  }
  ASSERT_TRUE(Eventually([&] { return svc.subscribes.load() == kStreams; }));
  Client c(port_);
  EXPECT_EQ(c.Get("/api/caps").status, 200);
  // Open streams hold no worker: the spare ones retire while they stay open.
  EXPECT_TRUE(Eventually([&] { return srv_->Workers() <= o.MinWorkers; }));
  EXPECT_EQ(c.Get("/api/caps").status, 200);

  // The job ends: every stream gets its terminal event and closes.
  std::vector<std::shared_ptr<contract::JobEventQueue>> queues;
  {
    std::lock_guard<std::mutex> l(svc.mu);
    // Copied under the lock so that it is not held while events are pushed.
    queues = svc.queues;
  }
  for (auto& q : queues) {
    q->PushDropOldest(std::make_shared<const JobEvent>(Event("done", MakeJob("job_01", contract::kJobDone, 100))));
  }
  // Each Get returns when its stream has ended, so the joins wait for all 40 to finish; the
  // 60-second limit in Client::Do bounds the wait.
  for (auto& t : streams) t.join();
  EXPECT_TRUE(Eventually([&] { return svc.unsubscribes.load() == kStreams; }));
}

}  // namespace
}  // namespace kavo::httpapi
