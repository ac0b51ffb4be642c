// The HTTP frame: the request gate, the route table and the failure guard,
// on cpp-httplib with our own connection handling (conn.h) and an elastic
// worker pool (task_queue.h).
//
// Routing is ours, not httplib's regex router (std::regex must never see
// outside input): the pre-routing hook runs the gate, matches the route and
// rewrites the request's path to one fixed dispatch path, for which one
// handler per method is registered with httplib. The body-carrying methods
// use the ContentReader form, so each endpoint enforces its own body cap
// while the body streams in.
#include "core/facade/httpapi/server.h"

#include <cstdlib>

#include "core/base/text.h"
#include "core/facade/httpapi/conn.h"
#include "core/facade/httpapi/gate.h"
#include "core/facade/httpapi/internal.h"
#include "core/facade/httpapi/task_queue.h"
#include "core/platform/socket.h"

namespace kavo::httpapi {

using internal::Api;
using internal::Call;
using internal::SetHeader;

namespace {

// The only path httplib's router ever sees.
constexpr char kDispatchPath[] = "/.kavo-dispatch";

// One entry of the route table. A request matches when its path has the same number of segments
// and each literal one is equal; `fn` is then called on the server's Api object.
struct Route {
  const char* method;  // "GET" routes also answer "HEAD"
  std::vector<std::string> segs;  // "{id}" is one path value
  void (Api::*fn)(Call&);
};

// Splits patterns and request paths alike, so they can be compared by position: "/api/jobs/7"
// gives "api", "jobs", "7". A path without a leading '/' gives an empty list.
std::vector<std::string> PathSegments(std::string_view path) {
  if (path.empty() || path.front() != '/') return {};
  return Split(path.substr(1), "/");
}

Route R(const char* method, const char* pattern, void (Api::*fn)(Call&)) {
  return Route{method, PathSegments(pattern), fn};
}

// PreRoute takes the first entry that fits both path and method. A literal route that an "{id}"
// route of the same method and length would also match must therefore stand before it.
std::vector<Route> RouteTable() {
  return {
      R("GET", "/", &Api::Index),
      R("GET", "/index.html", &Api::Index),
      R("GET", "/app.js", &Api::AppJs),
      R("GET", "/app.css", &Api::AppCss),
      R("GET", "/favicon.ico", &Api::Favicon),
      R("GET", "/api/health", &Api::Health),
      R("GET", "/api/ui/tiles", &Api::Tiles),
      R("GET", "/api/caps", &Api::Caps),
      R("GET", "/api/plugins", &Api::Plugins),
      R("POST", "/api/plugins/install", &Api::Install),
      R("GET", "/api/plugins/{id}/proposal", &Api::Proposal),
      R("POST", "/api/plugins/{id}/enable", &Api::Enable),
      R("POST", "/api/plugins/{id}/disable", &Api::Disable),
      R("POST", "/api/plugins/{id}/restart", &Api::Restart),
      R("POST", "/api/plugins/{id}/login", &Api::Login),
      R("POST", "/api/plugins/{id}/update", &Api::Update),
      R("POST", "/api/plugins/{id}/call", &Api::CallPlugin),
      R("DELETE", "/api/plugins/{id}", &Api::Remove),
      R("GET", "/api/plugins/{id}/logs", &Api::PluginLogs),
      R("POST", "/api/jobs", &Api::Submit),
      R("GET", "/api/jobs/{id}", &Api::GetJob),
      R("GET", "/api/jobs/{id}/events", &Api::Events),
      R("POST", "/api/jobs/{id}/cancel", &Api::Cancel),
      R("GET", "/api/registry", &Api::RegistryList),
      R("POST", "/api/registry/install", &Api::RegistryInstall),
      R("GET", "/api/files", &Api::Files),
      R("POST", "/api/uploads", &Api::Upload),
      R("GET", "/api/prompts", &Api::Prompts),
      R("GET", "/api/skills", &Api::Skills),
      R("GET", "/api/bundle", &Api::Bundle),
  };
}

// Matches the whole path, not a prefix. "/api/jobs/7/cancel" against "/api/jobs/{id}/cancel" sets
// id to "7". Values are collected aside, so *vars is untouched when a later segment differs.
bool SegmentsMatch(const Route& r, const std::vector<std::string>& segs,
                   std::map<std::string, std::string>* vars) {
  if (r.segs.size() != segs.size()) return false;
  std::map<std::string, std::string> got;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& p = r.segs[i];
    // The size test makes "{}" a literal, as it has no name to bind. An empty request segment does
    // bind, so a handler can see an empty value.
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      got[p.substr(1, p.size() - 2)] = segs[i];
    } else if (p != segs[i]) {
      return false;
    }
  }
  *vars = std::move(got);
  return true;
}

// Tells whether unread body bytes could remain on the connection after the answer. Any
// Transfer-Encoding counts, since the length is then not known beforehand.
bool HasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  return req.has_header("Content-Length") && req.get_header_value<uint64_t>("Content-Length") > 0;
}

bool ExpectsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

Err RouteNotFound() {
  return contract::NewError(contract::kCodeNotFound, "route_not_found", "Không tìm thấy API");
}

// Gives httplib's task queue interface to the elastic pool.
class PoolQueue : public httplib::TaskQueue {
 public:
  PoolQueue(PoolOptions opts, Logger log, std::function<void(ElasticPool*)> publish)
      : pool_(opts, std::move(log)), publish_(std::move(publish)) {
    // Done in the constructor's body, when pool_ is fully built.
    publish_(&pool_);
  }
  // The destructor's body runs before pool_ is destroyed, so the pointer is withdrawn while the
  // pool still exists.
  ~PoolQueue() override { publish_(nullptr); }
  void enqueue(std::function<void()> fn) override { pool_.Enqueue(std::move(fn)); }
  void shutdown() override { pool_.Shutdown(); }

 private:
  ElasticPool pool_;
  std::function<void(ElasticPool*)> publish_;
};

}  // namespace

// Runs one listener for its whole life. For each request PreRoute records the state, runs the gate
// and stores the matched route with the connection; httplib then calls Dispatch, which finds that
// route again and calls the Api method. Serve, Shutdown and the destructor meet through mu_, the
// table's shutdown flag and done_, which fires when Serve has finished.
class Server::Impl {
 public:
  explicit Impl(Options opts)
      : opts_(std::move(opts)),
        env_hosts_(SplitHostList(getenv("KAVO_ALLOWED_HOSTS") ? getenv("KAVO_ALLOWED_HOSTS") : "")),
        routes_(RouteTable()),
        api_(opts_),
        table_(opts_.ReadHeaderTimeout, opts_.IdleTimeout, opts_.Log),
        core_(&table_) {
    Setup();
  }

  // Destroying a serving Impl stops the listener, closes the connections at once and waits until
  // Serve is done with the members.
  ~Impl() {
    bool running;
    {
      // Held just for the read: ShutListener below takes mu_ itself and would deadlock under it.
      MutexLock l(&mu_);
      running = serve_called_;
    }
    if (running && !done_.Fired()) {
      table_.BeginShutdown();
      ShutListener();
      table_.CloseAll();
      done_.Wait();
    }
  }

  // Works once per Impl and blocks until the accept loop ends. It takes over `fd`, which is closed
  // here after an earlier shutdown and otherwise handed to core_.
  Err Serve(int fd, const Context& base) {
    bool shut_before = false;
    {
      MutexLock l(&mu_);
      if (serve_called_) return Err::New("httpapi: Serve called twice");
      serve_called_ = true;
      // Read under mu_ so that no shutdown is missed. Shutdown sets the flag first and takes mu_
      // afterwards: either the flag is seen here, or ShutListener finds shut_fd_ already set.
      shut_before = table_.ShuttingDown();
      if (!shut_before) {
        // shutdown(2) through a duplicate wakes the accept loop without
        // racing httplib, which closes the original itself.
        shut_fd_ = platform::DuplicateSocket(fd);
        table_.SetBase(base);
      }
    }
    if (shut_before) {
      platform::CloseSocket(fd);
      // Releases anyone waiting for Serve to finish, even though it never listened.
      done_.Fire();
      return Err();
    }
    table_.Watch().Start();
    core_.Adopt(fd);
    bool ok = core_.listen_after_bind();
    table_.Watch().Stop();
    // Copied into a local before done_ fires, because the destructor may be waiting for that
    // signal and the members may be gone right after it.
    bool closing = table_.ShuttingDown();
    {
      MutexLock l(&mu_);
      // Closed and reset under mu_, so ShutListener cannot act on a descriptor number the system
      // has meanwhile given to something else.
      platform::CloseSocket(shut_fd_);
      shut_fd_ = -1;
    }
    done_.Fire();
    // An accept loop that ends because of a shutdown is a normal end, whatever httplib returned.
    if (closing || ok) return Err();
    return Err::New("http: accept failed");
  }

  // Stops accepting and waits for Serve to finish or for ctx to end, whichever is first. If ctx
  // ends first, its error is returned and open connections are left alone; CloseConnections is the
  // harder step.
  Err Shutdown(const Context& ctx) {
    table_.BeginShutdown();
    ShutListener();
    {
      MutexLock l(&mu_);
      // Nothing to wait for yet; a later Serve sees the shutdown flag and returns at once.
      if (!serve_called_) return Err();
    }
    if (WaitAny({done_, ctx.Done()}) == 0) return Err();
    return ctx.Error();
  }

  void CloseConnections() { table_.CloseAll(); }

  // Zero while no task queue exists. The lock covers the call into the pool too: PoolQueue's
  // destructor needs the same lock to withdraw the pointer, so the pool cannot vanish in the
  // middle.
  int Workers() const {
    MutexLock l(&pool_mu_);
    return pool_ ? pool_->Workers() : 0;
  }

 private:
  void ShutListener() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    // Shuts the socket down without closing it; Serve still owns the duplicate and closes it.
    if (shut_fd_ >= 0) platform::ShutdownSocket(shut_fd_);
  }

  void Setup() {
    using httplib::Server;
    core_.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
    // httplib takes whole seconds here. An IdleTimeout of 500 ms would be cut to 0, hence the
    // minimum of 1.
    core_.set_keep_alive_timeout(
        std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(opts_.IdleTimeout).count()));
    // High enough that the number of requests does not in practice end a connection.
    core_.set_keep_alive_max_count(1000000);
    // httplib calls this when it starts listening and deletes the queue when the loop is over.
    core_.new_task_queue = [this]() -> httplib::TaskQueue* {
      PoolOptions po;
      po.min_workers = opts_.MinWorkers;
      po.max_workers = opts_.MaxWorkers;
      po.idle_retire = opts_.WorkerIdle;
      return new PoolQueue(po, opts_.Log, [this](ElasticPool* p) {
        MutexLock l(&pool_mu_);
        pool_ = p;
      });
    };
    core_.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
      return ExpectContinue(req, res);
    });
    core_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return PreRoute(req, res);
    });
    auto Plain = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res, nullptr); };
    auto WithReader = [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { Dispatch(req, res, &reader); };
    // httplib serves HEAD through its Get handlers, so HEAD needs no registration of its own.
    core_.Get(kDispatchPath, Plain);
    // Without a reader, Dispatch passes nullptr and ReadBody falls back to req.body.
    core_.Post(kDispatchPath, Plain);
    core_.Post(kDispatchPath, WithReader);
    core_.Delete(kDispatchPath, Plain);
    core_.Delete(kDispatchPath, WithReader);
  }

  // Both hooks call this, and a request with "Expect: 100-continue" can pass through both. An
  // empty path marks a fresh state; the original path is saved here because PreRoute later
  // overwrites req.path.
  internal::RequestState& Begin(const httplib::Request& req) {
    internal::RequestState& st = table_.BeginRequest(internal::CurrentConn());
    if (st.path.empty()) {
      st.path = req.path;
      st.has_body = HasBody(req);
    }
    return st;
  }

  bool Authorized(const httplib::Request& req) const {
    // With no token configured, every request that needs one is refused.
    if (opts_.Token.empty()) return false;
    std::string presented = req.get_header_value("X-Kavo-Token");
    // The cookie counts only when the header is missing or empty, so a wrong header is not rescued
    // by a valid cookie.
    if (presented.empty()) {
      size_t n = req.get_header_value_count("Cookie");
      for (size_t i = 0; i < n && presented.empty(); ++i) {
        presented = CookieValue(req.get_header_value("Cookie", i), "kavo_token");
      }
    }
    return TokenMatches(opts_.Token, presented);
  }

  // The gate; false when it answered a refusal.
  bool Gate(const httplib::Request& req, httplib::Response& res, const std::string& path) const {
    std::string host = req.get_header_value("Host");
    // The host is checked first because the origin check below compares against it.
    if (!CheckAllowedHost(host, opts_.AllowedHosts, env_hosts_)) {
      internal::WriteErrorStatus(res, 403,
                                 contract::NewError(contract::kCodeUnauthorized, "forbidden_host",
                                                    "Truy cập bị từ chối (host không hợp lệ)"));
      return false;
    }
    // Both headers must pass, but only for methods that change something.
    if (IsMutating(req.method) && (!SameOrigin(req.get_header_value("Origin"), host) ||
                                   !FetchedBySameOrigin(req.get_header_value("Sec-Fetch-Site")))) {
      internal::WriteErrorStatus(res, 403,
                                 contract::NewError(contract::kCodeUnauthorized, "forbidden_origin",
                                                    "Truy cập bị từ chối (origin không hợp lệ)"));
      return false;
    }
    // Pages and scripts outside "/api/" need no token, nor does the health check.
    if (HasPrefix(path, "/api/") && path != "/api/health" && !Authorized(req)) {
      internal::WriteError(res, contract::NewError(contract::kCodeUnauthorized, "unauthorized",
                                                   "Thiếu hoặc sai token cục bộ"));
      return false;
    }
    return true;
  }

  // Refuses before the client sends a body the gate would not accept.
  int ExpectContinue(const httplib::Request& req, httplib::Response& res) {
    try {
      internal::RequestState& st = Begin(req);
      if (!Gate(req, res, st.path)) {
        SetHeader(res, "Connection", "close");
        return res.status;
      }
      // Tells httplib to send "100 Continue", after which the client sends its body.
      return 100;
    } catch (...) {
      SetHeader(res, "Connection", "close");
      Panic(res, req.path, std::current_exception());
      return res.status;
    }
  }

  httplib::Server::HandlerResponse PreRoute(const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    // Declared outside the try so the catch block can tell whether the request state was set up.
    internal::RequestState* st = nullptr;
    try {
      // httplib would cut every answer to the request's Range after the
      // handler, JSON and refusals included. Only output files honour a
      // range, and they read the header and set Content-Range themselves.
      const_cast<httplib::Request&>(req).ranges.clear();
      st = &Begin(req);
      if (!Gate(req, res, st->path)) return Answered(res, *st);
      const Route* route = nullptr;
      std::vector<std::string> segs = PathSegments(st->path);
      std::map<std::string, std::string> vars;
      std::string allowed;
      // HEAD is matched as GET; req.method itself keeps its value.
      std::string method = req.method == "HEAD" ? "GET" : req.method;
      for (const Route& r : routes_) {
        std::map<std::string, std::string> v;
        if (!SegmentsMatch(r, segs, &v)) continue;
        if (method == r.method) {
          route = &r;
          vars = std::move(v);
          break;
        }
        // The path fits but the method does not: go on looking and note the method for the Allow
        // header. A PUT to "/app.js" ends with "GET, HEAD".
        allowed += allowed.empty() ? r.method : std::string(", ") + r.method;
        if (std::string(r.method) == "GET") allowed += ", HEAD";
      }
      if (route == nullptr) {
        // API paths answer a JSON 404 even when another method would have matched; the 405 is for
        // the other paths.
        if (HasPrefix(st->path, "/api/")) {
          internal::WriteError(res, RouteNotFound());
        } else if (!allowed.empty()) {
          res.status = 405;
          SetHeader(res, "Allow", allowed);
          res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
        } else {
          res.status = 404;
          res.set_content("404 page not found\n", "text/plain; charset=utf-8");
        }
        return Answered(res, *st);
      }
      // Points into routes_, which is const and lives as long as the Impl, so the pointer stays
      // valid until Dispatch.
      st->route = route;
      st->vars = std::move(vars);
      auto& mreq = const_cast<httplib::Request&>(req);  // httplib's own, non-const request
      if (ExpectsBody(req.method) && !req.has_header("Content-Length") &&
          !req.has_header("Transfer-Encoding")) {
        // No length and no chunking means no body; without this httplib
        // would read until the client closes.
        mreq.set_header("Content-Length", "0");
      }
      mreq.path = kDispatchPath;
      // Lets httplib continue to the handler registered for the dispatch path.
      return HR::Unhandled;
    } catch (...) {
      Panic(res, st ? st->path : req.path, std::current_exception());
      if (st != nullptr) return Answered(res, *st);
      // Without a request state it is not known whether a body is pending, so the connection is
      // closed.
      SetHeader(res, "Connection", "close");
      return HR::Handled;
    }
  }

  // A request answered without reading its body: the connection cannot be
  // reused, so say so.
  httplib::Server::HandlerResponse Answered(httplib::Response& res, const internal::RequestState& st) {
    if (st.has_body) SetHeader(res, "Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  }

  void Dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    internal::Conn* conn = internal::CurrentConn();
    // Refuses a request for which PreRoute stored no route, since the pointer is followed below.
    if (conn == nullptr || !conn->req || conn->req->route == nullptr) {
      internal::WriteError(res, RouteNotFound());
      return;
    }
    internal::RequestState& st = *conn->req;
    const Route* route = static_cast<const Route*>(st.route);
    // Refers to the stored request state. ReadBody sets body_consumed through the pointer, and the
    // check after the handler reads it.
    Call call{req, res, reader, st.ctx, st.vars, st.path, &st.body_consumed};
    try {
      (api_.*(route->fn))(call);
    } catch (...) {
      Panic(res, st.path, std::current_exception());
    }
    // Must stay after the guard: Panic replaces the whole response, and a Connection header set
    // earlier would be lost.
    if (st.has_body && !st.body_consumed) SetHeader(res, "Connection", "close");
  }

  // The failure guard: log the fault and answer "internal_error" in place of
  // whatever the handler had started.
  void Panic(httplib::Response& res, const std::string& path, std::exception_ptr ep) {
    opts_.Log.Error("http handler panic", {{"path", path}, {"panic", PanicText(ep)}});
    httplib::Response fresh;
    std::swap(res, fresh);  // `fresh` now holds the partial answer and releases it
    // The new response starts without the request's HTTP version and without the default header
    // from Setup, so both are put back.
    res.version = fresh.version;
    SetHeader(res, "X-Content-Type-Options", "nosniff");
    internal::WriteError(res, contract::NewError(contract::kCodeInternal, "internal_error", "Lỗi nội bộ"));
  }

  // Members are built in this order: api_ and table_ take their settings from opts_, which must
  // come first.
  const Options opts_;
  const std::vector<std::string> env_hosts_;
  const std::vector<Route> routes_;
  Api api_;
  internal::ConnTable table_;
  // Declared after table_, to which it holds a pointer, so it is destroyed before it.
  internal::HttpCore core_;

  mutable Mutex mu_;
  bool serve_called_ GUARDED_BY(mu_) = false;
  int shut_fd_ GUARDED_BY(mu_) = -1;
  Signal done_;

  // Separate from mu_: it guards only the pool pointer, which the task queue sets and clears.
  mutable Mutex pool_mu_;
  ElasticPool* pool_ GUARDED_BY(pool_mu_) = nullptr;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

// A missing service is an error, while other unusable settings are corrected. This happens before
// Impl is built, because its copy is const.
Result<std::unique_ptr<Server>> Server::New(Options opts) {
  if (opts.Service == nullptr) return Err::New("httpapi: no service");
  if (opts.Heartbeat <= Duration::zero()) opts.Heartbeat = std::chrono::seconds(15);
  if (opts.MinWorkers < 1) opts.MinWorkers = 1;
  // Compared with the minimum already corrected above, so 0 and 0 become 1 and 1.
  if (opts.MaxWorkers < opts.MinWorkers) opts.MaxWorkers = opts.MinWorkers;
  return std::unique_ptr<Server>(new Server(std::make_unique<Impl>(std::move(opts))));
}

Err Server::Serve(int listen_fd, const Context& base) { return impl_->Serve(listen_fd, base); }
Err Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }
void Server::CloseConnections() { impl_->CloseConnections(); }
int Server::Workers() const { return impl_->Workers(); }

}  // namespace kavo::httpapi
