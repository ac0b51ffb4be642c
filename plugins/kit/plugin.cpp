// The protocol loop: line reading with its size limit, dispatch of requests
// to worker threads, progress notifications, cancel and orderly shutdown.
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "plugins/kit/kit.h"
#include "plugins/kit/platform.h"

namespace kavo::kit {

namespace {

constexpr const char* kProtocol = "kavo-sidecar/1";
// The longest line either side may send before its line feed.
constexpr size_t kMaxLine = 8 * 1024 * 1024;

// A missing key and a value of another type both give "", so malformed params do not throw here.
std::string Str(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// One thread runs Serve and reads requests; workers run the handlers and write their own replies
// through Send. Handlers, start check and manifest are read without a lock, so they must be in
// place before Serve begins.
class Plugin::Impl {
 public:
  std::map<std::string, CapabilityHandler> capabilities;
  std::map<std::string, MethodHandler> methods;
  std::function<std::optional<std::string>()> start_check;
  std::string data_dir, plugin_dir;
  Json manifest = Json::object();
  int out_fd = 1;

  // Writes one message as one line; lines never interleave.
  void Send(const Json& message) {
    // Line feeds inside strings are escaped, so a message stays on one line. Invalid UTF-8, which
    // a program's output may contain, is replaced, where the default would throw. The text is
    // built before locking to keep the lock short.
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> lock(write_mutex_);
    platform::WriteAll(out_fd, line.data(), line.size());
  }
  void Reply(const Json& id, const Outcome& outcome) {
    Json m = {{"jsonrpc", "2.0"}, {"id", id}};
    if (outcome.ok()) {
      m["result"] = outcome.value();
    } else {
      m["error"] = outcome.failure().ToJson();
    }
    Send(m);
  }

  void Serve();

 private:
  // The flag is shared between the thread and its list entry. It tells StartWorker which threads
  // can be joined without waiting for their work.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void HandleLine(const std::string& line);
  void Describe(const Json& id);
  void StartWorker(std::function<void()> work);
  void RunGenerate(const Json& id, const Json& params, const std::shared_ptr<CancelFlag>& cancel);
  void CancelJob(const Json& id, const Json& params);
  void Shutdown();

  // The health reply is sent with mutex_ held, so the order is mutex_ first and then this one;
  // Send must never take mutex_.
  std::mutex write_mutex_;
  std::mutex mutex_;  // guards jobs_ and workers_
  // Flags by job id, from the moment a generate is read until just before its reply.
  std::map<std::string, std::shared_ptr<CancelFlag>> jobs_;
  std::list<Worker> workers_;
  bool stopping_ = false;  // the reading thread's own
};

// A line may span several chunks and a chunk may hold several lines; start marks the first byte
// not yet used. With "ab", a line feed and "cd" in a chunk, HandleLine gets what was kept plus
// "ab", and "cd" is kept for the next read.
void Plugin::Impl::Serve() {
  std::string buffer, line;
  bool overlong = false;
  char chunk[65536];
  for (;;) {
    long n = platform::ReadInput(chunk, sizeof(chunk));
    if (n <= 0) break;
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); i++) {
      if (chunk[i] != '\n') continue;
      if (!overlong) {
        line.append(chunk + start, i - start);
        HandleLine(line);
      }
      line.clear();
      overlong = false;
      start = i + 1;
    }
    if (!overlong) line.append(chunk + start, static_cast<size_t>(n) - start);
    // Checked after each chunk, so an unfinished line holds at most kMaxLine plus one chunk. Once
    // overlong is set, bytes are discarded up to the next line feed, which clears it.
    if (!overlong && line.size() > kMaxLine) {
      // Without its id nothing can be answered: drop the line to its end.
      Log(Level::kError, "request line exceeds limit, dropped", {{"limit", std::to_string(kMaxLine)}});
      line.clear();
      overlong = true;
    }
    if (stopping_) break;
  }
  // A last request without a line feed is still served when the input ends.
  if (!line.empty() && !overlong && !stopping_) HandleLine(line);
  Shutdown();
}

// Runs on the reading thread, so long work must go to StartWorker; otherwise a cancel could not be
// read until it ended. The built-in names are tested first and win over handlers registered under
// the same name.
void Plugin::Impl::HandleLine(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  // With exceptions off, bad JSON gives a discarded value, which the object test below turns away.
  Json message = Json::parse(line, nullptr, false);
  if (!message.is_object()) {
    Log(Level::kWarn, "non JSON-RPC line from core ignored");
    return;
  }
  std::string method = Str(message, "method");
  Json id = message.contains("id") ? message["id"] : Json();
  // Missing params, or params given as an array, become an empty object, so handlers can rely on
  // getting an object.
  Json params = message.contains("params") && message["params"].is_object() ? message["params"] : Json::object();
  if (method.empty() || id.is_null()) return;  // responses and notifications: none expected

  if (method == "describe") return Describe(id);
  if (method == "health") {
    std::lock_guard<std::mutex> lock(mutex_);
    Json result = {{"status", "ok"}};
    if (!jobs_.empty()) result["busy"] = jobs_.size();
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
    return;
  }
  if (method == "cancel") return CancelJob(id, params);
  if (method == "shutdown") {
    // Answered before the workers are cancelled and joined, so the core need not wait for them to
    // get this reply.
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"result", Json::object()}});
    stopping_ = true;
    return;
  }
  if (method == "generate") {
    std::string job_id = Str(params, "jobId");
    auto cancel = std::make_shared<CancelFlag>();
    {
      // Registered before the worker starts, so a cancel on the very next line finds the job even
      // if its thread has not run yet.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!job_id.empty()) jobs_[job_id] = cancel;
    }
    // Everything is captured by value, because the locals of HandleLine are gone while the worker
    // runs.
    StartWorker([this, id, params, cancel] { RunGenerate(id, params, cancel); });
    return;
  }
  auto handler = methods.find(method);
  if (handler == methods.end()) {
    Reply(id, Failure{-32601, "method not found: " + method, "Plugin không hỗ trợ yêu cầu này", false, "", {}});
    return;
  }
  StartWorker([this, id, params, fn = handler->second] { Reply(id, fn(params)); });
}

void Plugin::Impl::Describe(const Json& id) {
  Json caps = Json::array();
  auto list = manifest.find("capabilities");
  if (list != manifest.end() && list->is_array()) {
    for (const Json& c : *list) {
      // A capability is offered only if the manifest lists it, without an "alias" key, and a
      // handler exists. With a and b in the manifest and a handler for a alone, the answer is
      // ["a"].
      if (c.is_object() && !c.contains("alias") && capabilities.count(Str(c, "id"))) caps.push_back(Str(c, "id"));
    }
  }
  Json result = {{"protocol", kProtocol}, {"id", Str(manifest, "id")}, {"version", Str(manifest, "version")},
                 {"capabilities", caps}, {"ready", true}};
  if (start_check) {
    // Runs on the reading thread at each describe, so a slow check holds up the requests behind
    // it.
    if (std::optional<std::string> reason = start_check()) {
      result["ready"] = false;
      result["reason"] = *reason;
    }
  }
  Send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

void Plugin::Impl::StartWorker(std::function<void()> work) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(mutex_);
  // Join the workers that are done, so threads never pile up.
  for (auto it = workers_.begin(); it != workers_.end();) {
    // Only finished threads may be joined here: a running generate still needs mutex_, held by
    // this function, to remove its job, and joining it would deadlock.
    if (it->finished->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  workers_.push_back(Worker{std::thread([work = std::move(work), finished] {
                              // An exception that left a thread function would terminate the whole
                              // process.
                              try {
                                work();
                              } catch (const std::exception& e) {
                                Log(Level::kError, "panic in request", {{"panic", e.what()}});
                              }
                              // Set last, after a caught exception too; from here on the thread
                              // takes no lock, which is what makes the join above possible.
                              finished->store(true);
                            }),
                            finished});
}

void Plugin::Impl::RunGenerate(const Json& id, const Json& params, const std::shared_ptr<CancelFlag>& cancel) {
  Job job(params, cancel, [this](const Json& m) { Send(m); });
  // Starts as the refusal and stays so unless a handler for the capability is found.
  Outcome outcome = Failure{-32602, "unknown_capability: " + job.Capability(), "Chức năng không tồn tại", false, "", {}};
  auto handler = capabilities.find(job.Capability());
  if (handler != capabilities.end()) {
    // Caught here and not left to StartWorker, so that the job is still removed and the core still
    // gets a reply.
    try {
      outcome = handler->second(job);
    } catch (const std::exception& e) {
      Log(Level::kError, "panic in generate", {{"capability", job.Capability()}, {"panic", e.what()}});
      outcome = Failure::Internal(e.what(), "Plugin gặp lỗi nội bộ");
    }
  }
  // A cancel that arrives after the handler's last check still turns success into "cancelled"; a
  // failure keeps its own error.
  if (outcome.ok() && cancel->Cancelled()) outcome = Failure::Cancelled();
  {
    // Removed before the reply goes out, so a core that has the reply no longer sees this job
    // counted as busy.
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.erase(job.Id());
  }
  Reply(id, outcome);
}

// Only sets the flag and answers at once; the job notices on its own thread and sends its own
// reply. "ok" is true even for an unknown job, and "found" tells the two apart.
void Plugin::Impl::CancelJob(const Json& id, const Json& params) {
  std::shared_ptr<CancelFlag> flag;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(Str(params, "jobId"));
    // Copying the shared pointer keeps the flag alive if the job ends and is erased once the lock
    // is released.
    if (it != jobs_.end()) flag = it->second;
  }
  if (flag) flag->Cancel();
  Send({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"ok", true}, {"found", flag != nullptr}}}});
}

// Called after reading has stopped, so no new workers can appear. The list is moved out and joined
// without the lock, because generate workers need mutex_ to finish.
void Plugin::Impl::Shutdown() {
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [job_id, flag] : jobs_) flag->Cancel();
    workers.swap(workers_);
  }
  // Cancelled work ends quickly (its programs are killed); method calls
  // finish their current exchange.
  for (Worker& w : workers) w.thread.join();
}

// ---- Job ------------------------------------------------------------------------------

Job::Job(const Json& params, std::shared_ptr<CancelFlag> cancel, Sender send)
    : cancel_(std::move(cancel)), send_(std::move(send)) {
  id_ = Str(params, "jobId");
  capability_ = Str(params, "capability");
  output_dir_ = Str(params, "outputDir");
  // Missing or mistyped values leave the defaults: an empty object here and 0 for the deadline.
  if (params.contains("input") && params["input"].is_object()) input_ = params["input"];
  if (params.contains("deadlineMs") && params["deadlineMs"].is_number_integer()) deadline_ms_ = params["deadlineMs"];
}

void Job::Progress(const std::string& stage, int pct, const std::string& message) const {
  Json p = {{"jobId", id_}, {"stage", stage}, {"pct", pct}};
  if (!message.empty()) p["message"] = message;
  send_({{"jsonrpc", "2.0"}, {"method", "progress"}, {"params", p}});
}

// ---- Plugin ---------------------------------------------------------------------------

Plugin::Plugin() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs that to delete it.
Plugin::~Plugin() = default;

// A second handler for the same id replaces the first. Register before Run, since workers read the
// map without a lock.
void Plugin::OnCapability(const std::string& id, CapabilityHandler handler) {
  impl_->capabilities[id] = std::move(handler);
}
void Plugin::OnMethod(const std::string& name, MethodHandler handler) { impl_->methods[name] = std::move(handler); }
void Plugin::OnStartCheck(std::function<std::optional<std::string>()> check) { impl_->start_check = std::move(check); }
// Empty until Run fills it, so read it from handlers or the start check, not before Run.
const std::string& Plugin::DataDir() const { return impl_->data_dir; }
const std::string& Plugin::PluginDir() const { return impl_->plugin_dir; }

int Plugin::Run() {
  // First of all, so that whatever prints later goes to standard error.
  impl_->out_fd = platform::TakeProtocolOutput();
  const char* data = std::getenv("KAVO_DATA_DIR");
  impl_->data_dir = data ? data : "";
  // The manifest sits beside the executable; a plugin run through a
  // wrapper finds it in its working folder (the core starts it there).
  std::string text;
  // The first readable manifest wins, even if it then proves invalid. If neither folder has one,
  // text stays empty, fails to parse and takes the same error path.
  for (const std::string& dir : {platform::ExecutableDir(), platform::WorkingDir()}) {
    if (!dir.empty() && platform::ReadFile(dir + "/manifest.json", &text)) {
      impl_->plugin_dir = dir;
      break;
    }
  }
  impl_->manifest = Json::parse(text, nullptr, false);
  if (!impl_->manifest.is_object()) {
    Log(Level::kError, "manifest.json not found or invalid beside the plugin");
    return 1;
  }
  Log(Level::kInfo, "plugin started", {{"plugin", Str(impl_->manifest, "id")}});
  impl_->Serve();
  // The same code for a shutdown request and for the end of input.
  return 0;
}

}  // namespace kavo::kit
