// Tools: the static ones (capability list, login, job status, direct plugin
// call) and one tool per exposed capability, run as a job through the
// Service. Failures of the service or of a job are tool results with
// isError set, never protocol errors.
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/base/text.h"
#include "core/contract/errors.h"
#include "core/facade/mcp/internal.h"
#include "core/platform/fs.h"
#include "core/platform/platform.h"

namespace kavo::mcp {

namespace {

// Two of these names are also written out in texts shown to the user: the login tool in
// ErrorResult and the job status tool in the async hint of CallTool. A rename has to change those
// as well.
constexpr const char* kToolListCaps = "kavo_list_capabilities";
constexpr const char* kToolLogin = "kavo_plugin_login";
constexpr const char* kToolJobStatus = "kavo_job_status";
constexpr const char* kToolPluginCall = "kavo_plugin_call";

// A capability named like a static tool never becomes a tool.
bool Reserved(const std::string& name) {
  return name == kToolListCaps || name == kToolLogin || name == kToolJobStatus;
}

// The one test for "is a tool", shared by ListTools, CallTool and the capability list, so that
// what is listed and what can be called agree. A capability waiting for login stays callable; its
// call can then fail with the login hint of ErrorResult.
bool Callable(const contract::CapabilityInfo& c) {
  return c.MCPExpose && !c.MCPName.empty() && !Reserved(c.MCPName) &&
         (c.State == contract::kTileReady || c.State == contract::kTileNeedsLogin);
}

Json Tool(const std::string& name, const std::string& title, const std::string& description,
          Json input_schema) {
  Json t = Json::object();
  t["name"] = name;
  PutOmitEmpty(t, "title", title);
  PutOmitEmpty(t, "description", description);
  t["inputSchema"] = std::move(input_schema);
  return t;
}

// With a property, the schema asks for that one required string, and `description` must then be
// given too, as a null pointer cannot become a JSON string. Without one, "properties" is still
// present as an empty object.
Json ObjectSchema(const char* property = nullptr, const char* description = nullptr) {
  Json properties = Json::object();
  Json schema = Json::object();
  if (property != nullptr) {
    properties[property] = Json{{"description", description}, {"type", "string"}};
    schema["properties"] = std::move(properties);
    schema["required"] = Json::array({property});
  } else {
    schema["properties"] = std::move(properties);
  }
  schema["type"] = "object";
  return schema;
}

Json StaticTools() {
  Json tools = Json::array();
  tools.push_back(Tool(kToolListCaps, "Liệt kê capability",
                       "Liệt kê mọi capability (tạo ảnh/video/voice...) của các plugin đã cài, kèm "
                       "trạng thái (ready, needs_login, plugin_down...) và tên tool MCP tương ứng.",
                       ObjectSchema()));
  tools.push_back(Tool(kToolLogin, "Đăng nhập plugin",
                       "Mở cửa sổ đăng nhập cho một plugin cần đăng nhập (người dùng hoàn tất đăng "
                       "nhập trên máy). Chờ tới khi đăng nhập xong.",
                       ObjectSchema("plugin", "ID plugin, vd kavo-echo")));
  tools.push_back(Tool(kToolJobStatus, "Trạng thái job",
                       "Lấy trạng thái/kết quả của một job (dùng khi gọi tool với \"async\": true). "
                       "Trả về đường dẫn file khi job xong.",
                       ObjectSchema("jobId", "Mã job")));
  return tools;
}

Json CapTool(const contract::CapabilityInfo& c) {
  // The title stands in for a missing description, and a full stop is added where needed: "Tạo
  // ảnh" becomes "Tạo ảnh. Trả về đường dẫn file." If both are empty only the last sentence
  // remains, and the final trim removes its leading space.
  std::string description = TrimSpace(c.Description);
  if (description.empty()) description = c.Title;
  if (!description.empty() && description.back() != '.') description += '.';
  description = TrimSpace(description + " Trả về đường dẫn file.");
  return Tool(c.MCPName, c.Title, description, TransformSchema(c.Params));
}

Json TextItem(const std::string& text) { return Json{{"text", text}, {"type", "text"}}; }

// Also used for failures: `is_error` only sets a member of the result, while the empty second part
// keeps the answer from being a protocol error.
Answer ToolResult(Json content, bool is_error) {
  Json r = Json::object();
  r["content"] = std::move(content);
  r["isError"] = is_error;
  return Answer{std::move(r), std::nullopt};
}

Answer TextResult(const std::string& text, bool is_error) {
  return ToolResult(Json::array({TextItem(text)}), is_error);
}

// A member of the arguments counts only when it is a string.
std::string StringArgument(const Json& args, const char* key) {
  // Gives "" for a missing member and for one of another type, so {"jobId": 5} is answered like a
  // missing jobId. `args` must be an object, which CallTool has made sure of.
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Builds the text in three parts: the user message, or the plain message when there is none; one
// line per field error; and, for a login error, how to log in. `plugin` is used only for that last
// part, and callers with no plugin to name pass "".
Answer ErrorResult(const Err& err, const std::string& plugin) {
  std::shared_ptr<contract::Error> e = contract::AsError(err);
  // An error without a contract record is replaced by a general one, so its own text does not
  // reach the client.
  if (!e) e = std::make_shared<contract::Error>(contract::NewErrorRecord(contract::kCodeInternal, "internal_error"));
  std::string text = e->Data && !e->Data->UserMessage.empty() ? e->Data->UserMessage : e->Message;
  if (e->Data) {
    for (const contract::FieldError& f : e->Data->Fields) {
      // A field "prompt" with the message "required" gives "- prompt: required"; without a field
      // name it is "- required".
      text += "\n- ";
      if (!f.Field.empty()) text += f.Field + ": ";
      text += f.Message;
    }
  }
  if (e->Code == contract::kCodeLoginRequired) {
    text += "\nCần đăng nhập: gọi tool kavo_plugin_login với ";
    // Dumped as JSON, so the hint shows arguments that can be passed on as they are, such as
    // {"plugin":"echo"}. An unknown plugin appears as a placeholder.
    text += Dump(Json{{"plugin", plugin.empty() ? std::string("<pluginId>") : plugin}});
    text += ", người dùng hoàn tất đăng nhập rồi gọi lại tool này.";
  }
  return TextResult(text, true);
}

// The job's files and meta, with `extra` members on top; one resource link
// per output file.
Answer SuccessResult(const std::optional<contract::Job>& job, const std::map<std::string, Json>& extra) {
  // The map lets `extra` replace a member and puts the keys in order before they are copied to the
  // body: a status answer comes out as files, jobId, meta, pct, status.
  std::map<std::string, Json> members;
  Json files = Json::array();
  Json meta = Json::object();
  // A job that has no result yet still gives "files":[] and "meta":{}, so a client finds the same
  // members in each state. A null Meta is likewise left as {}.
  if (job && job->Result) {
    for (const contract::FileOut& f : job->Result->Files) files.push_back(f.ToJson());
    if (!job->Result->Meta.is_null()) {
      meta = job->Result->Meta;
      SortMembers(meta);
    }
  }
  members["jobId"] = job ? job->ID : std::string();
  members["files"] = files;
  members["meta"] = std::move(meta);
  for (const auto& [key, value] : extra) members[key] = value;
  Json body = Json::object();
  for (auto& [key, value] : members) body[key] = std::move(value);

  Json content = Json::array({TextItem(JSONText(body))});
  if (job && job->Result) {
    for (const contract::FileOut& f : job->Result->Files) {
      Json link = Json::object();
      link["mimeType"] = MimeOf(f.Path, f.Mime);
      // Backslashes are turned first so that a Windows path splits too: "C:\out\a.png" gives the
      // name "a.png".
      link["name"] = BaseName(ReplaceAll(f.Path, "\\", "/"));
      link["type"] = "resource_link";
      link["uri"] = FileURI(f.Path);
      content.push_back(std::move(link));
    }
  }
  return ToolResult(std::move(content), false);
}

// Reports each progress update of one synchronous call as
// "notifications/progress": percentages never decrease and stop at 100.
// Updates that come once the call has ended (the service may deliver them
// late) or was cancelled are dropped: the client forgets the token then.
class ProgressReporter {
 public:
  ProgressReporter(Server* server, Context ctx, std::string token)
      : server_(server), ctx_(std::move(ctx)), token_(std::move(token)) {}

  void Report(const contract::ProgressParams& p) EXCLUDES(mu_) {
    // The lock is held while writing so that the notifications of one call
    // leave in order.
    MutexLock l(&mu_);
    // The service may hold the sink, and with it this object, after the call is over. A late
    // update stops at `ended_` and so does not touch `server_`.
    if (ended_ || ctx_.IsDone()) return;
    // Updates of 30, 20 and 150 go out as 30, 30 and 100. A negative first value becomes 0, where
    // `highest_` starts.
    highest_ = std::min(std::max(p.Pct, highest_), 100);
    std::string message = p.Stage;
    // Stage "render" with message "step 2" gives "render: step 2"; if one is empty the other
    // stands alone, without the colon.
    if (!p.Stage.empty() && !p.Message.empty()) message += ": ";
    message += p.Message;
    // Put together by hand because `token_` is raw JSON and has to go out byte for byte. The
    // message, being plain text, needs Dump for its quotes and escapes.
    std::string params = "{";
    if (!message.empty()) params += "\"message\":" + Dump(message) + ",";
    params += "\"progress\":" + std::to_string(highest_) + ",\"progressToken\":" + token_ + ",\"total\":100}";
    server_->Write(NotificationLine("notifications/progress", params));
  }

  // After this no notification is written (one being written completes first).
  void End() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    ended_ = true;
  }

 private:
  Server* const server_;
  const Context ctx_;        // the request's
  const std::string token_;  // raw, as the client sent it
  Mutex mu_;
  int highest_ GUARDED_BY(mu_) = 0;
  bool ended_ GUARDED_BY(mu_) = false;
};

Answer ToolListCaps(Server& server) {
  auto svc = server.Service();
  if (!svc.ok()) return ErrorResult(svc.err(), "");
  Json rows = Json::array();
  // A null list is treated like an empty one and gives [].
  if (contract::CapabilityList caps = (*svc)->Capabilities()) {
    for (const contract::CapabilityInfo& c : *caps) {
      Json row = Json::object();
      row["id"] = c.ID;
      row["plugin"] = c.Plugin;
      row["type"] = c.Type;
      row["title"] = c.Title;
      PutOmitEmpty(row, "description", c.Description);
      row["state"] = c.State;
      PutOmitEmpty(row, "reason", c.Reason);
      // Capabilities that cannot be called are listed too, with their state and reason, but
      // without a tool name the client might try.
      PutOmitEmpty(row, "tool", Callable(c) ? c.MCPName : std::string());
      PutOmitEmpty(row, "aliasOf", c.AliasOf);
      rows.push_back(std::move(row));
    }
  }
  return TextResult(JSONText(rows), false);
}

Answer ToolLogin(Server& server, const Context& ctx, const Json& args) {
  std::string plugin = StringArgument(args, "plugin");
  // Checked before the service is asked for, so a bad call does not need a connection.
  if (plugin.empty()) return TextResult("Thiếu tham số plugin (ID plugin cần đăng nhập).", true);
  auto svc = server.Service();
  if (!svc.ok()) return ErrorResult(svc.err(), plugin);
  // Blocks this call until the login has finished or failed; `ctx` is passed along so that a
  // cancelled request can end the wait.
  if (Err e = (*svc)->Login(ctx, plugin)) return ErrorResult(e, "");
  // The plugin's capabilities may have become callable.
  server.Write(NotificationLine("notifications/tools/list_changed", ""));
  return TextResult("Đăng nhập " + plugin + " thành công. Có thể gọi lại tool.", false);
}

// Two uses: with a method the call is forwarded to the plugin and its raw result returned as text;
// without one the answer lists the methods the plugin offers.
Answer ToolPluginCall(Server& server, const Context& ctx, const Json& args) {
  std::string plugin = StringArgument(args, "plugin");
  std::string method = StringArgument(args, "method");
  if (plugin.empty()) return TextResult("Thiếu tham số plugin.", true);
  auto svc = server.Service();
  if (!svc.ok()) return ErrorResult(svc.err(), plugin);

  if (!method.empty()) {
    // Calling plugins is an interface of its own that a service need not implement, hence the cast
    // at run time. The pointer is borrowed from `svc`, which keeps the object alive during the
    // call.
    auto* caller = dynamic_cast<contract::PluginCaller*>(svc->get());
    if (caller == nullptr) return TextResult("Core không hỗ trợ lệnh plugin.", true);
    Json params;  // null: no params
    if (auto it = args.find("params"); it != args.end()) params = *it;
    auto result = caller->CallPlugin(ctx, plugin, method, params);
    if (!result.ok()) return ErrorResult(result.err(), "");
    // Logging in or out can change which capabilities are callable, so clients are told to fetch
    // the tools again. A failed call has already returned and sends nothing.
    if (HasPrefix(method, "auth.")) {
      server.Write(NotificationLine("notifications/tools/list_changed", ""));
    }
    return TextResult(Dump(*result), false);
  }

  // No method: the plugin's methods.
  for (const contract::PluginInfo& p : (*svc)->Plugins()) {
    if (p.ID != plugin) continue;
    std::vector<std::string> methods = p.Methods;
    // The plugin's own list is extended by the login methods, but only where a login is needed.
    if (p.RequiresLogin) {
      for (const char* m : {"auth.status", "auth.login", "auth.logout"}) methods.push_back(m);
    }
    Json body = Json::object();
    body["methods"] = StringArray(methods);
    body["plugin"] = p.ID;
    return TextResult(JSONText(body), false);
  }
  return TextResult("Không tìm thấy plugin " + plugin + ".", true);
}

Answer ToolJobStatus(Server& server, const Json& args) {
  std::string job_id = StringArgument(args, "jobId");
  if (job_id.empty()) return TextResult("Thiếu tham số jobId.", true);
  auto svc = server.Service();
  if (!svc.ok()) return ErrorResult(svc.err(), "");
  auto job = (*svc)->Job(job_id);
  if (!job.ok()) return ErrorResult(job.err(), "");
  // These go on top of the members every job answer has. A job that failed still gives isError
  // false here, because the lookup itself worked; the failure is in the "error" member, next to
  // the status.
  std::map<std::string, Json> extra;
  extra["status"] = job->Status;
  extra["pct"] = job->Pct;
  if (!job->Stage.empty()) extra["stage"] = job->Stage;
  if (!job->Message.empty()) extra["message"] = job->Message;
  if (job->Error) {
    auto e = contract::AsError(contract::MakeError(*job->Error));
    extra["error"] = e->Data ? e->Data->UserMessage : e->Message;
  }
  return SuccessResult(*job, extra);
}

// Percent-encodes a URI path: unreserved characters and the sub-delimiters
// allowed in a path stay as they are.
std::string EscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes above 127 do not turn negative and index outside `kHex`. A space (32) gives
  // 32 >> 4 = 2 and 32 & 15 = 0, so "%20". A character of several UTF-8 bytes is escaped byte by
  // byte, and '%', '?' and '#' are escaped as well.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string MimeOf(const std::string& path, const std::string& mime) {
  // A type the job states wins; the extension is only looked at when there is none.
  if (!mime.empty()) return mime;
  size_t dot = path.rfind('.');
  // A dot followed by a separator belongs to a directory: "/out.d/file" has no extension and gets
  // the general type. Lowering the case lets "A.PNG" match like "a.png".
  if (dot != std::string::npos && path.find_first_of("/\\", dot) == std::string::npos) {
    std::string found = platform::MimeTypeByExtension(ToLowerAscii(path.substr(dot)));
    if (!found.empty()) return found;
  }
  return "application/octet-stream";
}

std::string FileURI(const std::string& path) {
  std::string p = ReplaceAll(path, "\\", "/");
  if (p.empty() || p.front() != '/') p.insert(0, "/");
  return "file://" + EscapePath(p);
}

std::string JSONText(const Json& value) {
  try {
    return DumpHTMLSafe(value);
  } catch (const std::exception&) {
    // A value that cannot be dumped costs the text its content, but no exception leaves the tool
    // call.
    return "{}";
  }
}

Json Server::ListTools() {
  Json tools = StaticTools();
  auto svc = Service();
  if (!svc.ok()) return tools;  // the static tools alone
  contract::CapabilityList caps = (*svc)->Capabilities();
  if (!caps) return tools;
  std::set<std::string> names;  // the first capability with a name wins
  for (const contract::CapabilityInfo& c : *caps) {
    // The name is claimed only after Callable has passed, so a hidden capability does not block a
    // later callable one with the same name. CallTool also takes the first match, so the tool
    // listed is the one that runs.
    if (Callable(c) && names.insert(c.MCPName).second) tools.push_back(CapTool(c));
  }
  return tools;
}

Answer Server::CallTool(const Context& ctx, std::string_view params) {
  // Answers every malformed request below. Malformed parameters and unknown tools are protocol
  // errors, while failures of the service come back as tool results.
  Answer invalid = Fail(contract::kCodeInvalidParams, "invalid tools/call params");
  auto p = ParseProtocolJson(params);
  // Null params pass this check and are then refused for having no name.
  if (!p.ok() || !(p->is_object() || p->is_null())) return invalid;
  std::string name;
  if (Err e = ReadString(*p, "name", &name); e || name.empty()) return invalid;
  Json args = Json::object();
  // Missing and null arguments both mean {}; any other non-object is refused.
  if (const Json* a = FindMember(*p, "arguments"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) return invalid;
    args = *a;
  }
  std::string token;  // raw; echoed exactly as sent
  if (const Json* meta = FindMember(*p, "_meta"); meta != nullptr && !meta->is_null()) {
    if (!meta->is_object()) return invalid;
    // Taken from the request text and not from the parsed value, so that a number or string keeps
    // the exact form the client wrote.
    if (auto raw_meta = RawMember(params, "_meta")) {
      if (auto raw_token = RawMember(*raw_meta, "progressToken")) token = *raw_token;
    }
  }

  if (name == kToolJobStatus) return ToolJobStatus(*this, args);
  if (name == kToolPluginCall) return ToolPluginCall(*this, ctx, args);
  if (name == kToolLogin) return ToolLogin(*this, ctx, args);
  if (name == kToolListCaps) return ToolListCaps(*this);

  auto svc = Service();
  if (!svc.ok()) return ErrorResult(svc.err(), "");
  // Keeps the list alive until the call returns: `cap` and `target` point into it, also after the
  // job has run.
  contract::CapabilityList caps = (*svc)->Capabilities();
  const contract::CapabilityInfo* cap = nullptr;
  if (caps) {
    for (const contract::CapabilityInfo& c : *caps) {
      if (Callable(c) && c.MCPName == name) {
        cap = &c;
        break;
      }
    }
  }
  if (cap == nullptr) return Fail(contract::kCodeInvalidParams, "unknown tool: " + name);
  // Named in login hints: the plugin that really runs the work.
  const std::string& target = cap->Target.empty() ? cap->Plugin : cap->Target;

  if (auto it = args.find("async"); it != args.end()) {
    // Only a real true counts. An "async" of any other type, such as the string "true", is removed
    // as well and the call runs synchronously.
    bool async = it->is_boolean() && it->get<bool>();
    args.erase(it);  // the capability never sees it
    if (async) {
      // Submit takes no context, so the job is not tied to this request. The progress token is not
      // used on this path.
      auto job = (*svc)->Submit(cap->ID, args);
      if (!job.ok()) return ErrorResult(job.err(), target);
      Json body = Json::object();
      body["hint"] = "Gọi tool kavo_job_status với jobId này để lấy kết quả.";
      body["jobId"] = job->ID;
      body["status"] = job->Status;
      return TextResult(JSONText(body), false);
    }
  }

  contract::ProgressSink sink;
  std::shared_ptr<ProgressReporter> reporter;
  // The token is raw JSON, so a null token is the bare text null, while the string "null" still
  // has its quotes and is accepted.
  if (!token.empty() && token != "null") {
    reporter = std::make_shared<ProgressReporter>(this, ctx, token);
    // Shares ownership of the reporter, so an update arriving after this function has returned
    // still finds a valid object. Without a token the sink stays empty.
    sink = [reporter](const contract::ProgressParams& p) { reporter->Report(p); };
  }
  // Blocks until the job has ended; a cancelled request reaches it through `ctx`.
  contract::JobOutcome outcome = (*svc)->Invoke(ctx, cap->ID, args, sink);
  if (reporter) reporter->End();  // every notification precedes the response
  if (!outcome.ok()) return ErrorResult(outcome.err(), target);
  return SuccessResult(outcome.job(), {});
}

}  // namespace kavo::mcp
