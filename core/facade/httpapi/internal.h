// Shared by the server frame and the endpoint files; not part of the public
// API (it exposes httplib).
#pragma once

#include <httplib.h>

#include <map>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/err.h"
#include "core/base/json.h"
#include "core/base/mutex.h"
#include "core/contract/errors.h"
#include "core/contract/interfaces.h"
#include "core/facade/httpapi/server.h"

namespace kavo::httpapi::internal {

// One request as a handler sees it.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* reader;  // null when the request has no body to read
  const Context& ctx;                    // ends when the client leaves or the server stops
  const std::map<std::string, std::string>& vars;  // path values ({id})
  const std::string& path;               // the URL path as requested
  bool* body_consumed;                   // set once the body was read to its end

  std::string Var(const std::string& name) const {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  }
  std::string Query(const std::string& name) const {
    return req.has_param(name) ? req.get_param_value(name) : std::string();
  }
};

// Replaces any value of the header.
void SetHeader(httplib::Response& res, const std::string& key, const std::string& value);

// The HTTP status sent with an error code.
int StatusForCode(int code);

// Content-Type JSON, Cache-Control no-store, the status, the value and "\n".
void WriteJSON(httplib::Response& res, int status, const Json& value);
// The same with the value already encoded (and ending in "\n").
void WriteEncodedJSON(httplib::Response& res, int status, std::string body);
// The envelope {"error": ...} with the status of its code.
void WriteError(httplib::Response& res, const Err& err);
void WriteErrorStatus(httplib::Response& res, int status, const Err& err);
void WriteOK(httplib::Response& res);

// -32602 "invalid_params" with one field error.
Err InvalidParams(const std::string& field, const std::string& message);

// Reads the whole body, at most `cap` bytes. *too_large tells a body over
// the cap from other read failures.
Err ReadBody(Call& c, size_t cap, std::string* out, bool* too_large);

// Decodes one JSON value from the body (1 MiB cap); the errors are the
// API's "body_too_large" and "invalid_json". A body of JSON null gives null.
Err DecodeJSON(Call& c, Json* out);

// The request's media type without parameters, lower-cased.
std::string MediaType(const httplib::Request& req);

// The endpoints. Each reads its inputs from the call and answers through it.
class Api {
 public:
  explicit Api(const Options& opts);

  // Catalogue, jobs, plugins (handlers.cpp).
  void Health(Call& c);
  void Tiles(Call& c);
  void Caps(Call& c);
  void Plugins(Call& c);
  void Prompts(Call& c);
  void Skills(Call& c);
  void Bundle(Call& c);
  void Install(Call& c);
  void Proposal(Call& c);
  void Enable(Call& c) { PluginAction(c, "enable"); }
  void Disable(Call& c) { PluginAction(c, "disable"); }
  void Restart(Call& c) { PluginAction(c, "restart"); }
  void Login(Call& c) { PluginAction(c, "login"); }
  void Remove(Call& c);
  void Submit(Call& c);
  void GetJob(Call& c);
  void Cancel(Call& c);
  // Optional service operations (registry_handlers.cpp).
  void Update(Call& c);
  void CallPlugin(Call& c);
  void PluginLogs(Call& c);
  void RegistryList(Call& c);
  void RegistryInstall(Call& c);
  // Streams, uploads, files, page (sse.cpp, uploads.cpp, files.cpp, assets.cpp).
  void Events(Call& c);
  void Upload(Call& c);
  void Files(Call& c);
  void Index(Call& c);
  void AppJs(Call& c);
  void AppCss(Call& c);
  void Favicon(Call& c);

 private:
  void PluginAction(Call& c, const std::string& action);
  // Receives the "file" part of a multipart package upload into a temporary
  // file; returns its path (uploads.cpp).
  Result<std::string> SaveUpload(Call& c);
  void Asset(Call& c, const char* name, const char* type);

  const Options& opts_;
  contract::Service* svc_;

  // The encoded capability list, kept while the service hands out the same
  // list (GET /api/caps is polled by every open studio).
  Mutex caps_mu_;
  contract::CapabilityList caps_of_ GUARDED_BY(caps_mu_);
  std::string caps_body_ GUARDED_BY(caps_mu_);
};

// Normalised proposal: lists written as [] (capabilities, prompts, skills,
// dependencies, needs, each capability's surfaces).
Json NormProposal(const contract::Proposal& p);

// Upload helpers (uploads.cpp), exposed for tests.
bool AcceptedMediaExt(const std::string& lower_ext);
std::string SanitizeStem(const std::string& stem);

// The real path of a file strictly inside the real root, or "" (files.cpp);
// the root's real path goes to `real_root` when given.
std::string LocateOutputFile(const std::string& root, const std::string& path,
                             std::string* real_root = nullptr);

// Embedded web files by name ("index.html", "app.js", "app.css"); false
// when absent (generated web_assets.cpp). `etag`, when given, receives the
// file's quoted entity tag, derived from its content.
bool EmbeddedFile(const std::string& name, const unsigned char** data, size_t* size,
                  const char** etag = nullptr);

}  // namespace kavo::httpapi::internal
