// The session: line framing, message classification, the method table, one
// task per request, cancellation, the lazily obtained service, shutdown.
#include "core/facade/mcp/server.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "core/base/time.h"
#include "core/contract/errors.h"
#include "core/facade/mcp/internal.h"

namespace kavo::mcp {

namespace {

constexpr const char* kInstructions =
    "Kavo Media Studio: mỗi capability của plugin đã cài là một tool. Gọi kavo_list_capabilities "
    "để xem trạng thái; nếu tool báo cần đăng nhập, gọi kavo_plugin_login. Tác vụ dài có thể "
    "truyền \"async\": true rồi dùng kavo_job_status.";

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && IsJsonSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool Supported(const std::string& version) {
  return std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), version) !=
         std::end(kProtocolVersions);
}

}  // namespace

Logger StderrLogger(LogLevel min) { return Logger::Stderr(min, "kavo-mcp "); }

Err Serve(const Context& ctx, Reader& in, Writer& out, const Logger& log,
          const contract::Connector& connect, const std::string& version) {
  ServerOptions opts;
  opts.connect = connect;
  opts.version = version;
  opts.log = log;
  Server server(out, std::move(opts));
  return server.Run(ctx, in);
}

Server::Server(Writer& out, ServerOptions opts)
    : out_(out),
      log_(std::move(opts.log)),
      connect_(std::move(opts.connect)),
      version_(opts.version.empty() ? "dev" : std::move(opts.version)),
      grace_(opts.grace),
      requests_(log_) {}

Server::~Server() = default;

Err Server::Run(const Context& ctx, Reader& in) {
  auto base = WithCancel(ctx);
  base_ctx_ = base.first;
  base_cancel_ = base.second;

  Queue<std::string> lines(kLineQueueCapacity);
  TaskGroup reader(log_);
  reader.Go("mcp reader", [this, &in, &lines] { ReadLines(in, &lines); });

  // Lines are handled one at a time in arrival order; requests run on
  // tasks of their own, so this loop never waits for one.
  bool input_ended = false;
  while (!base_ctx_.IsDone()) {
    std::optional<std::string> line = lines.Pop(base_ctx_.Done());
    if (!line) {
      input_ended = !base_ctx_.IsDone();
      break;
    }
    HandleLine(*line);
  }

  Err result;
  if (input_ended) {
    log_.Info("stdin closed, waiting for in-flight requests");
    requests_.Wait();
    MutexLock l(&read_err_mu_);
    result = read_err_;
  } else {
    log_.Info("context done, shutting down");
    base_cancel_();
    WaitInflight();
  }
  Close();
  base_cancel_();
  in.Interrupt();
  reader.Wait();
  // Tasks past the grace have seen their context end and the service
  // close; a write that still blocks (a client that stopped reading) is
  // woken so that they can finish.
  if (requests_.Running() > 0) out_.Interrupt();
  requests_.Wait();
  return result;
}

void Server::ReadLines(Reader& in, Queue<std::string>* lines) {
  const Signal& stop = base_ctx_.Done();
  // False when the main loop is gone (the context ended).
  auto Deliver = [&](std::string line) {
    if (TrimView(line).empty()) return true;
    return lines->Push(std::move(line), stop);
  };
  // Left uninitialised: only the bytes a read returned are looked at.
  auto buf = std::make_unique_for_overwrite<char[]>(kReadBufferBytes);
  std::string pending;  // the line being assembled; no length limit
  bool stopped = false;
  while (!stopped) {
    Result<size_t> n = in.Read(buf.get(), kReadBufferBytes);
    if (!n.ok()) {
      if (!n.err().Is(ErrKind::kEOF) && !stop.Fired()) {
        MutexLock l(&read_err_mu_);
        read_err_ = n.err();
      }
      break;
    }
    if (*n == 0) break;
    std::string_view chunk(buf.get(), *n);
    for (size_t nl; !stopped && (nl = chunk.find('\n')) != std::string_view::npos;) {
      pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      stopped = !Deliver(std::exchange(pending, std::string()));
    }
    if (!stopped) pending.append(chunk);
  }
  if (!stopped && !pending.empty()) (void)Deliver(std::move(pending));
  lines->Close();
}

void Server::HandleLine(std::string_view line) {
  std::string_view text = TrimView(line);
  if (text.empty()) return;
  if (text.front() != '[') {
    HandleMessage(text);
    return;
  }
  // A batch: its members are answered one by one, never as an array.
  auto batch = ParseProtocolJson(text);
  if (!batch.ok()) {
    Reply("", Fail(contract::kCodeParseError, "parse error: " + batch.err().Text()));
    return;
  }
  if (batch->empty()) {
    Reply("", Fail(contract::kCodeInvalidRequest, "empty batch"));
    return;
  }
  for (std::string_view element : RawElements(text)) HandleMessage(element);
}

void Server::HandleMessage(std::string_view text) {
  auto req = ParseRequest(text);
  if (!req.ok()) {
    Reply("", Fail(contract::kCodeParseError, "parse error: " + req.err().Text()));
    return;
  }
  if (!req->method.empty()) {
    if (req->HasID()) {
      StartRequest(std::move(*req));
    } else {
      HandleNotification(*req);
    }
    return;
  }
  if (!req->HasID()) Reply("", Fail(contract::kCodeInvalidRequest, "missing method"));
  // A message with an id and no method is a response from the client:
  // nothing to answer.
}

void Server::StartRequest(Request req) {
  auto child = WithCancel(base_ctx_);
  auto rec = std::make_shared<Inflight>();
  rec->cancel = child.second;
  {
    MutexLock l(&mu_);
    inflight_[req.id] = rec;  // a request reusing an id replaces the entry
  }
  std::string name = "mcp " + req.method;
  requests_.Go(std::move(name), [this, ctx = child.first, req = std::move(req), rec] {
    RunRequest(ctx, req, rec);
  });
}

void Server::RunRequest(const Context& ctx, const Request& req, const std::shared_ptr<Inflight>& rec) {
  Answer answer = SafeHandle(ctx, req);
  bool cancelled;
  {
    MutexLock l(&mu_);
    cancelled = rec->cancelled;
  }
  if (!cancelled) Reply(req.id, answer);  // a cancelled request gets no response
  {
    MutexLock l(&mu_);
    auto it = inflight_.find(req.id);
    if (it != inflight_.end() && it->second == rec) inflight_.erase(it);
  }
  rec->cancel();
}

Answer Server::SafeHandle(const Context& ctx, const Request& req) {
  try {
    return Handle(ctx, req);
  } catch (...) {
    std::string what = PanicText(std::current_exception());
    log_.Error(Sprintf("panic in %s: %s", req.method.c_str(), what.c_str()));
    return Fail(contract::kCodeInternalMCP, "internal error: " + what);
  }
}

Answer Server::Handle(const Context& ctx, const Request& req) {
  const std::string& m = req.method;
  if (m == "initialize") return Initialize(req.params);
  if (m == "ping" || m == "logging/setLevel") return Answer{Json::object(), std::nullopt};
  if (m == "tools/list") return Answer{Json{{"tools", ListTools()}}, std::nullopt};
  if (m == "tools/call") return CallTool(ctx, req.params);
  if (m == "prompts/list") return ListPrompts();
  if (m == "prompts/get") return GetPrompt(req.params);
  if (m == "resources/list") return ListResources();
  if (m == "resources/read") return ReadResource(req.params);
  if (m == "resources/templates/list") {
    return Answer{Json{{"resourceTemplates", Json::array()}}, std::nullopt};
  }
  return Fail(contract::kCodeMethodNotFound, "method not found: " + m);
}

Answer Server::Initialize(std::string_view params) {
  std::string requested, client_name, client_version;
  // Params that do not parse leave these empty.
  if (auto p = ParseProtocolJson(params); p.ok() && p->is_object()) {
    (void)ReadString(*p, "protocolVersion", &requested);
    if (const Json* info = FindMember(*p, "clientInfo"); info != nullptr && info->is_object()) {
      (void)ReadString(*info, "name", &client_name);
      (void)ReadString(*info, "version", &client_version);
    }
  }
  std::string chosen = Supported(requested) ? requested : kDefaultProtocolVersion;
  log_.Info(Sprintf("initialize from %s %s (protocol %s → %s)", client_name.c_str(),
                    client_version.c_str(), requested.c_str(), chosen.c_str()));
  Json capabilities = Json::object();
  capabilities["prompts"] = Json::object();
  capabilities["resources"] = Json::object();
  capabilities["tools"] = Json{{"listChanged", true}};
  Json result = Json::object();
  result["capabilities"] = std::move(capabilities);
  result["instructions"] = kInstructions;
  result["protocolVersion"] = chosen;
  result["serverInfo"] = Json{{"name", "kavo-media"}, {"version", version_}};
  return Answer{std::move(result), std::nullopt};
}

void Server::HandleNotification(const Request& req) {
  if (req.method == "notifications/cancelled") {
    auto params = ParseProtocolJson(req.params);
    if (!params.ok() || !params->is_object()) return;
    std::string reason;
    if (Err e = ReadString(*params, "reason", &reason)) return;
    std::optional<std::string_view> id = RawMember(req.params, "requestId");
    if (!id || id->empty()) return;
    // The id is matched as text: "7" does not cancel the request 7.
    std::string key(*id);
    std::shared_ptr<Inflight> rec;
    {
      MutexLock l(&mu_);
      auto it = inflight_.find(key);
      if (it != inflight_.end()) {
        rec = it->second;
        rec->cancelled = true;
      }
    }
    if (rec) {
      log_.Info(Sprintf("request %s cancelled by client: %s", key.c_str(), reason.c_str()));
      rec->cancel();
    }
    return;
  }
  if (req.method == "notifications/initialized" || req.method == "notifications/roots/list_changed") {
    return;
  }
  log_.Info(Sprintf("ignored notification %s", req.method.c_str()));
}

void Server::Reply(std::string_view id, const Answer& answer) {
  std::string line;
  try {
    line = ResponseLine(id, answer);
  } catch (const std::exception& e) {
    log_.Warn(Sprintf("encode error: %s", e.what()));
    return;
  }
  Write(line);
}

void Server::Write(std::string_view line) {
  Err e;
  {
    MutexLock l(&out_mu_);
    e = out_.Write(line);
  }
  if (e) log_.Warn(Sprintf("write error: %s", e.Text().c_str()));
}

Result<std::shared_ptr<contract::Service>> Server::Service() {
  Err failure;
  {
    // Held during the attempt: concurrent first requests wait for it.
    MutexLock l(&svc_mu_);
    if (svc_) return svc_;
    // After the session released its service nothing may connect again (an
    // in-process service would outlive the session with its plugins).
    if (closed_) {
      return contract::NewError(contract::kCodeUnavailable, "core_closed", kUnreachableUserMessage);
    }
    if (!connect_) {
      return contract::NewError(contract::kCodeUnavailable, "no connector", kUnreachableUserMessage);
    }
    Result<contract::Connection> conn = connect_(base_ctx_);
    if (conn.ok() && conn->service) {
      svc_ = conn->service;
      cleanup_ = conn->cleanup;
      return svc_;
    }
    if (conn.ok()) {
      if (conn->cleanup) conn->cleanup();
      return contract::NewError(contract::kCodeUnavailable, "nil service", kUnreachableUserMessage);
    }
    failure = conn.err();
  }
  log_.Warn(Sprintf("connect failed: %s", failure.Text().c_str()));
  return failure;
}

void Server::WaitInflight() {
  if (!requests_.Wait(Clock::now() + grace_)) {
    log_.Warn(Sprintf("in-flight requests did not finish within %s", FormatDuration(grace_).c_str()));
  }
}

void Server::Close() {
  // The cleanup runs under the lock so that a connection attempt in
  // progress completes first and none starts afterwards.
  MutexLock l(&svc_mu_);
  closed_ = true;
  if (cleanup_) cleanup_();
  cleanup_ = nullptr;
  svc_.reset();
}

}  // namespace kavo::mcp
