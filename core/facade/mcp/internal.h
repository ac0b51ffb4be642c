// The session object behind Serve and the pieces that the session, the
// tools and the prompts/resources share. Not part of the interface.
//
// Files: server.cpp (framing, classification, method table, lazy service,
// shutdown), tools.cpp (tools/list and tools/call), schema.cpp (capability
// schemas as tool input schemas), bundles.cpp (prompts and resources),
// wire.cpp (messages and lines).
//
// Locks: out_mu_ serialises writes; svc_mu_ guards the service and is held
// during a connection attempt; mu_ guards the in-flight table. None is taken
// while another is held, except that a progress sink holds its own lock
// while it writes (its lock, then out_mu_).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/io.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/base/sync.h"
#include "core/base/task_group.h"
#include "core/contract/interfaces.h"
#include "core/facade/mcp/wire.h"

namespace kavo::mcp {

using namespace std::chrono_literals;

// Protocol versions answered as asked; any other gets the last.
inline constexpr const char* kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18"};
inline constexpr const char* kDefaultProtocolVersion = "2025-06-18";

// Bytes the reader asks the input for at a time (a line may be longer). A
// pipe holds 64 KiB, so a larger buffer would only cost memory.
inline constexpr size_t kReadBufferBytes = 64 << 10;
// Lines read ahead of the main loop.
inline constexpr size_t kLineQueueCapacity = 16;

// User message of every failure to reach the core.
inline constexpr const char* kUnreachableUserMessage = "Không kết nối được Kavo Media Core";

struct ServerOptions {
  contract::Connector connect;  // may be empty
  std::string version;          // "" is reported as "dev"
  Logger log;
  Duration grace = 5s;          // for running requests after an interrupt
};

class Server {
 public:
  Server(Writer& out, ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the input ends or `ctx` ends (see Serve). Call once.
  Err Run(const Context& ctx, Reader& in);

  // ---- shared with tools.cpp and bundles.cpp ----

  // The service, connecting on first need; a failed attempt is retried by
  // the next caller.
  Result<std::shared_ptr<contract::Service>> Service() EXCLUDES(svc_mu_);
  // Writes one whole line under the output lock.
  void Write(std::string_view line) EXCLUDES(out_mu_);
  const Logger& Log() const { return log_; }

  // tools.cpp
  Json ListTools();
  Answer CallTool(const Context& ctx, std::string_view params);
  // bundles.cpp
  Answer ListPrompts();
  Answer GetPrompt(std::string_view params);
  Answer ListResources();
  Answer ReadResource(std::string_view params);

 private:
  struct Inflight {
    CancelFunc cancel;
    bool cancelled = false;  // guarded by Server::mu_
  };

  void ReadLines(Reader& in, Queue<std::string>* lines) EXCLUDES(read_err_mu_);
  void HandleLine(std::string_view line);
  void HandleMessage(std::string_view text);
  void StartRequest(Request req);
  void RunRequest(const Context& ctx, const Request& req, const std::shared_ptr<Inflight>& rec)
      EXCLUDES(mu_);
  Answer SafeHandle(const Context& ctx, const Request& req);
  Answer Handle(const Context& ctx, const Request& req);
  Answer Initialize(std::string_view params);
  void HandleNotification(const Request& req) EXCLUDES(mu_);
  void Reply(std::string_view id, const Answer& answer);
  // Waits up to the grace for the request tasks.
  void WaitInflight();
  void Close() EXCLUDES(svc_mu_);

  Writer& out_;
  Mutex out_mu_;
  const Logger log_;
  const contract::Connector connect_;
  const std::string version_;
  const Duration grace_;

  Context base_ctx_ = Context::Background();
  CancelFunc base_cancel_;

  Mutex svc_mu_;
  std::shared_ptr<contract::Service> svc_ GUARDED_BY(svc_mu_);
  std::function<void()> cleanup_ GUARDED_BY(svc_mu_);
  bool closed_ GUARDED_BY(svc_mu_) = false;

  Mutex mu_;
  std::map<std::string, std::shared_ptr<Inflight>> inflight_ GUARDED_BY(mu_);

  Mutex read_err_mu_;
  Err read_err_ GUARDED_BY(read_err_mu_);

  TaskGroup requests_;
};

// ---- plain functions of the tools and the prompts/resources ----

// A capability's input schema as a tool's input schema.
Json TransformSchema(const Json& params);
void TransformNode(Json& node);
// Objects of the protocol are written with their members in sorted order.
void SortMembers(Json& value);

std::string PromptName(const std::string& plugin, const std::string& file);
std::string SkillURI(const std::string& plugin, const std::string& file);
std::string RenderPrompt(const std::string& bytes);

std::string MimeOf(const std::string& path, const std::string& mime);
std::string FileURI(const std::string& path);
// Compact JSON with <, > and & escaped, "{}" when it cannot be encoded.
std::string JSONText(const Json& value);

}  // namespace kavo::mcp
