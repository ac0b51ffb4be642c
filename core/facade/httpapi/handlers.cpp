// The JSON endpoints over the service's core operations: health, the
// catalogue lists, bundle files, plugin actions, install, remove and jobs.
#include <cstdio>

#include "core/base/text.h"
#include "core/facade/httpapi/internal.h"
#include "core/platform/process.h"

namespace kavo::httpapi::internal {

namespace {

// Starting from an explicit array makes an empty list encode as [] and not null.
template <typename T>
Json ArrayOf(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(item.ToJson());
  return out;
}

// Only a missing or null member is replaced; any other value stays as it is, and a `obj` that is
// not an object is left alone.
void EnsureArray(Json& obj, const char* key) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) obj[key] = Json::array();
}

// Deletes the named file when the scope ends, on every return path. An empty path means there is
// nothing to delete.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

const char kPathFieldMessage[] = "Cần đường dẫn file .zip hoặc thư mục plugin";

}  // namespace

Json NormProposal(const contract::Proposal& p) {
  Json j = p.ToJson();
  for (const char* key : {"capabilities", "prompts", "skills", "dependencies", "needs"}) EnsureArray(j, key);
  // Runs after the loop above, which has turned an absent or null "capabilities" into an array.
  for (Json& cap : j["capabilities"]) EnsureArray(cap, "surfaces");
  return j;
}

// The options are held by reference and the service by plain pointer, so both must outlive this
// object.
Api::Api(const Options& opts) : opts_(opts), svc_(opts.Service) {}

// Answers from the options and the process id without calling the service.
void Api::Health(Call& c) {
  contract::HealthResponse h;
  h.OK = true;
  h.Version = opts_.Version;
  h.UpdatedAt = opts_.UpdatedAt;
  h.PID = platform::CurrentProcessId();
  WriteJSON(c.res, 200, h.ToJson());
}

void Api::Tiles(Call& c) { WriteJSON(c.res, 200, ArrayOf(svc_->Tiles())); }

void Api::Caps(Call& c) {
  contract::CapabilityList list = svc_->Capabilities();
  std::string body;
  {
    MutexLock l(&caps_mu_);
    // The JSON is encoded again only when the service returns a different list. `caps_of_` is
    // updated after the body, so if encoding throws, the old list and its old text still belong
    // together.
    if (caps_of_ != list) {
      caps_body_ = Dump(ArrayOf(*list)) + "\n";
      caps_of_ = list;
    }
    // Copied under the lock, so that the response is written without holding it and the later move
    // empties the copy, not the cache.
    body = caps_body_;
  }
  WriteEncodedJSON(c.res, 200, std::move(body));
}

void Api::Plugins(Call& c) {
  Json list = ArrayOf(svc_->Plugins());
  for (Json& p : list) {
    EnsureArray(p, "types");
    EnsureArray(p, "capabilities");
  }
  WriteJSON(c.res, 200, list);
}

void Api::Prompts(Call& c) { WriteJSON(c.res, 200, ArrayOf(svc_->Prompts())); }

void Api::Skills(Call& c) { WriteJSON(c.res, 200, ArrayOf(svc_->Skills())); }

void Api::Bundle(Call& c) {
  std::string plugin = c.Query("plugin");
  std::string file = c.Query("file");
  if (plugin.empty() || file.empty()) {
    WriteError(c.res, InvalidParams("plugin/file", "bắt buộc"));
    return;
  }
  auto data = svc_->ReadBundleFile(plugin, file);
  if (!data.ok()) {
    WriteError(c.res, data.err());
    return;
  }
  c.res.status = 200;
  c.res.body = std::move(data).value();
  // The body is assigned directly and not through set_content, so the content type has to be set
  // by hand.
  SetHeader(c.res, "Content-Type", "text/plain; charset=utf-8");
  SetHeader(c.res, "Cache-Control", "no-store");
}

void Api::Install(Call& c) {
  std::string path;
  TempFile temp;  // a received package is removed whatever Install does
  if (MediaType(c.req) == "multipart/form-data") {
    auto saved = SaveUpload(c);
    if (!saved.ok()) {
      WriteError(c.res, saved.err());
      return;
    }
    path = std::move(saved).value();
    // Set only for an upload: a path named in a JSON body is the caller's own file or folder and
    // must stay on disk.
    temp.path = path;
  } else {
    Json body;
    if (Err e = DecodeJSON(c, &body)) {
      WriteError(c.res, e);
      return;
    }
    contract::InstallRequest req;
    // A body of JSON null keeps the default request and so meets the path check below instead of
    // failing as invalid JSON.
    if (!body.is_null()) {
      auto r = contract::InstallRequest::FromJson(body);
      if (!r.ok()) {
        WriteError(c.res, contract::NewError(contract::kCodeParseError, "invalid_json",
                                             "Dữ liệu JSON không hợp lệ"));
        return;
      }
      req = std::move(r).value();
    }
    // Trimming serves the blank test only; the path is passed on exactly as sent.
    if (TrimSpace(req.Path).empty()) {
      WriteError(c.res, InvalidParams("path", kPathFieldMessage));
      return;
    }
    path = req.Path;
  }
  // `temp` is still in scope here, so an uploaded package exists for the whole call and is removed
  // when the handler returns.
  auto proposal = svc_->Install(c.ctx, path);
  if (!proposal.ok()) {
    WriteError(c.res, proposal.err());
    return;
  }
  WriteJSON(c.res, 200, NormProposal(*proposal));
}

void Api::Proposal(Call& c) {
  auto p = svc_->Proposal(c.Var("id"));
  if (!p.ok()) {
    WriteError(c.res, p.err());
    return;
  }
  WriteJSON(c.res, 200, NormProposal(*p));
}

// Any action other than the three named ones ends in Login, so a new action needs its own branch
// before the last else.
void Api::PluginAction(Call& c, const std::string& action) {
  std::string id = c.Var("id");
  Err err;
  if (action == "enable") {
    err = svc_->SetEnabled(c.ctx, id, true);
  } else if (action == "disable") {
    err = svc_->SetEnabled(c.ctx, id, false);
  } else if (action == "restart") {
    err = svc_->RestartPlugin(c.ctx, id);
  } else {
    err = svc_->Login(c.ctx, id);
  }
  if (err) {
    WriteError(c.res, err);
    return;
  }
  WriteOK(c.res);
}

void Api::Remove(Call& c) {
  std::string force = c.Query("force");
  // "1" and "true" in any letter case force the removal; an absent parameter or another word such
  // as "yes" does not.
  bool f = EqualFold(force, "1") || EqualFold(force, "true");
  if (Err err = svc_->Remove(c.ctx, c.Var("id"), f)) {
    WriteError(c.res, err);
    return;
  }
  WriteOK(c.res);
}

void Api::Submit(Call& c) {
  Json body;
  if (Err e = DecodeJSON(c, &body)) {
    WriteError(c.res, e);
    return;
  }
  contract::SubmitRequest req;
  if (!body.is_null()) {
    auto r = contract::SubmitRequest::FromJson(body);
    if (!r.ok()) {
      WriteError(c.res, contract::NewError(contract::kCodeParseError, "invalid_json",
                                           "Dữ liệu JSON không hợp lệ"));
      return;
    }
    req = std::move(r).value();
  }
  if (TrimSpace(req.Cap).empty()) {
    WriteError(c.res, InvalidParams("cap", "bắt buộc"));
    return;
  }
  // A null input becomes {}, so the service gets an empty object when the client sends no input.
  if (req.Input.is_null()) req.Input = Json::object();
  auto job = svc_->Submit(req.Cap, req.Input);
  if (!job.ok()) {
    WriteError(c.res, job.err());
    return;
  }
  contract::SubmitResponse out;
  // The ID must be copied before the next line moves the job out of the result.
  out.JobID = job->ID;
  out.Job = std::move(job).value();
  // 202 says the job was accepted, not finished; GetJob reports on it later by its id.
  WriteJSON(c.res, 202, out.ToJson());
}

void Api::GetJob(Call& c) {
  auto job = svc_->Job(c.Var("id"));
  if (!job.ok()) {
    WriteError(c.res, job.err());
    return;
  }
  WriteJSON(c.res, 200, job->ToJson());
}

void Api::Cancel(Call& c) {
  if (Err err = svc_->Cancel(c.Var("id"))) {
    WriteError(c.res, err);
    return;
  }
  WriteOK(c.res);
}

// 204 answers the browser's icon request with no body.
void Api::Favicon(Call& c) { c.res.status = 204; }

}  // namespace kavo::httpapi::internal
