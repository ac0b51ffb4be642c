// The job pipeline: prepare → newJob → execute (brain step, attempts with
// retry of transient failures) → finish. Submit runs execute on a background
// task; Invoke runs it on the caller's task.
#include <exception>
#include <thread>

#include "core/base/fs.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/contract/errors.h"
#include "core/jobs/service.h"
#include "core/jobs/ulid.h"
#include "core/registry/schema.h"

namespace kavo::jobs {

namespace {

// An Error with reason = message, as every refusal of `prepare` carries.
Err refusal(int code, const std::string& message, const std::string& userMessage,
            const std::string& stage = "") {
  contract::Error e = contract::NewErrorRecord(code, message, userMessage);
  e.Data->Reason = message;
  e.Data->Stage = stage;
  return contract::MakeError(std::move(e));
}

Err coreClosing() {
  return refusal(contract::kCodeUnavailable, "core_closing", "Core đang tắt");
}

std::string pluginName(const registry::Plugin& p) {
  if (p.Manifest && !p.Manifest->Name.empty()) return p.Manifest->Name;
  return p.ID;
}

}  // namespace

// ---------------------------------------------------------------- requests

Result<contract::Job> Service::Job(const std::string& jobId) { return store_.Get(jobId); }

Err Service::Cancel(const std::string& jobId) { return store_.Cancel(jobId); }

Result<contract::Subscription> Service::Subscribe(const std::string& jobId) {
  return store_.Subscribe(jobId);
}

Result<contract::Job> Service::Submit(const std::string& capId, const Json& input) {
  auto p = prepare(ctx_, capId, input);
  if (!p.ok()) return p.err();
  auto [jobCtx, jobCancel] = WithCancel(ctx_);
  {
    std::lock_guard<std::mutex> l(store_.mu());
    if (closed_) {
      jobCancel();
      return coreClosing();
    }
    wg_.Add(1);
  }
  auto id = newJob(*p, jobCancel);
  if (!id.ok()) {
    wg_.Done();
    jobCancel();
    return id.err();
  }
  auto snapshot = store_.Get(*id);
  auto self = shared_from_this();
  spawnTask("job", [self, jobCtx = jobCtx, jobCancel = jobCancel, id = *id, pl = std::move(*p)] {
    self->execute(jobCtx, id, pl, nullptr);
    jobCancel();
  });
  return snapshot;
}

Result<contract::Job> Service::Invoke(const Context& ctx, const std::string& capId, const Json& input,
                                      contract::ProgressSink sink) {
  auto p = prepare(ctx, capId, input);
  if (!p.ok()) return p.err();
  auto [jobCtx, jobCancel] = WithCancel(ctx);
  // Closing the service cancels jobs run on callers' tasks too.
  auto link = ctx_.Done().OnFire([c = jobCancel] { c(); });
  struct Unlink {
    const Context& root;
    Signal::CallbackId id;
    CancelFunc cancel;
    ~Unlink() {
      root.Done().Remove(id);
      cancel();
    }
  } unlink{ctx_, link, jobCancel};
  auto id = newJob(*p, jobCancel);
  if (!id.ok()) return id.err();
  return execute(jobCtx, *id, *p, sink);
}

void Service::spawnTask(const char* name, std::function<void()> fn) {
  std::string task = name;
  auto self = shared_from_this();
  auto body = [self, task, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      self->log_.Error("panic in " + task, {{"panic", e.what()}});
    } catch (...) {
      self->log_.Error("panic in " + task, {{"panic", "unknown exception"}});
    }
    self->wg_.Done();
  };
  try {
    std::thread(body).detach();
  } catch (const std::exception& e) {
    // No thread: run the task here rather than lose it.
    log_.Error("background task start failed", {{"task", task}, {"err", e.what()}});
    body();
  }
}

// ---------------------------------------------------------------- prepare

Result<plan> Service::prepare(const Context& ctx, const std::string& capID, const Json& input) {
  auto snap = reg_->Cur();
  const registry::Cap* entry = snap->FindCap(capID);
  if (entry == nullptr) {
    return contract::NewError(contract::kCodeCapabilityNotFound, "capability_not_found",
                              "Không tìm thấy chức năng " + capID);
  }

  Json in = input.is_null() ? Json::object() : input;
  std::vector<contract::FieldError> fields;
  if (!in.is_object()) {
    fields.push_back({"", "Phải là object"});
  } else {
    auto v = registry::Validate(entry->Params, in);
    in = std::move(v.Input);
    fields = std::move(v.Errors);
  }
  if (!fields.empty()) {
    contract::Error e = contract::NewErrorRecord(contract::kCodeInvalidParams, "invalid_params",
                                                 "Tham số không hợp lệ");
    e.Data->Fields = std::move(fields);
    return contract::MakeError(std::move(e));
  }

  auto [state, reason] = capState(*entry);
  if (state == contract::kTileNeedsLogin && entry->Target && probeLogin(ctx, entry->Target->ID)) {
    std::tie(state, reason) = capState(*entry);
  }
  if (state == contract::kTileNeedsLogin) {
    return refusal(contract::kCodeLoginRequired, "login_required",
                   reason.empty() ? "login_required" : reason, "login");
  }
  if (state == contract::kTilePluginDown) {
    return refusal(contract::kCodeUnavailable, "plugin_down", reason.empty() ? "plugin_down" : reason);
  }
  if (state == contract::kTileUnavailable) {
    return refusal(contract::kCodeUnavailable, "alias_unavailable",
                   reason.empty() ? "alias_unavailable" : reason);
  }
  if (state == contract::kTileDisabled) {
    return refusal(contract::kCodeUnavailable, "plugin_disabled",
                   "Plugin " + pluginName(*entry->Plugin) + " đang tắt");
  }

  plan p;
  p.capID = capID;
  p.cap = *entry;
  p.input = std::move(in);
  p.target = entry->Target->ID;
  p.targetCap = entry->Capability->Alias ? entry->Capability->Alias->Capability : entry->Capability->ID;
  p.timeout = entry->TimeoutSec;
  if (entry->Capability->Retry) {
    p.retry = entry->Capability->Retry->Max;
  } else if (entry->TargetCap && entry->TargetCap->Retry) {
    p.retry = entry->TargetCap->Retry->Max;
  }
  if (entry->TargetCap && entry->TargetCap->Brain) p.brain = *entry->TargetCap->Brain;

  std::lock_guard<std::mutex> l(store_.mu());
  if (closed_) return coreClosing();
  if (updating_.count(p.target) != 0) {
    return refusal(contract::kCodeUnavailable, "plugin_updating",
                   "Plugin " + pluginName(*entry->Target) + " đang cập nhật, vui lòng thử lại sau");
  }
  return p;
}

// ---------------------------------------------------------------- newJob

Result<std::string> Service::newJob(const plan& p, CancelFunc cancel) {
  std::string id = newJobID();
  std::string outDir;
  if (!paths_.OutputsRoot.empty()) {
    outDir = JoinPath(paths_.OutputsRoot, id);
    if (Err e = MkdirAll(outDir, 0755)) {
      return contract::NewError(contract::kCodeInternal, "outputs_dir: " + e.Text(),
                                "Không tạo được thư mục kết quả: " + e.Text());
    }
  }
  const WallTime now = Now();
  {
    std::lock_guard<std::mutex> l(store_.mu());
    if (closed_) return coreClosing();
    jobRec rec;
    rec.job.ID = id;
    rec.job.Capability = p.capID;
    rec.job.Plugin = p.target;
    rec.job.Input = p.input;
    rec.job.Status = contract::kJobQueued;
    rec.job.Stage = "queued";
    rec.job.Pct = 0;
    rec.job.OutputDir = outDir;
    rec.job.CreatedAt = now;
    rec.job.UpdatedAt = now;
    rec.cancel = std::move(cancel);
    store_.addLocked(std::move(rec));
    running_[p.target]++;
  }
  store_.save();
  return id;
}

void Service::runningDone(const std::string& plugin) {
  std::lock_guard<std::mutex> l(store_.mu());
  auto it = running_.find(plugin);
  if (it == running_.end()) return;
  if (--it->second <= 0) running_.erase(it);
}

int Service::runningJobs(const std::string& pluginId) const {
  std::lock_guard<std::mutex> l(store_.mu());
  auto it = running_.find(pluginId);
  return it == running_.end() ? 0 : it->second;
}

std::string Service::jobOutputDir(const std::string& id) const { return store_.outputDirOf(id); }

// ---------------------------------------------------------------- execute

Result<contract::Job> Service::execute(const Context& jobCtx, const std::string& id, const plan& p,
                                       const contract::ProgressSink& sink) {
  Context dctx = jobCtx;
  CancelFunc release = [] {};
  if (p.timeout > 0) {
    auto d = WithTimeout(jobCtx, std::chrono::seconds(p.timeout) + deadlineGrace_);
    dctx = d.first;
    release = d.second;
  }
  struct Done {
    Service* s;
    const std::string& target;
    CancelFunc& release;
    ~Done() {
      release();
      s->runningDone(target);
    }
  } done{this, p.target, release};

  progress(id, sink, contract::ProgressParams{"", "queued", 0, "Bắt đầu", 0, ""});

  std::optional<contract::BrainResult> brainResult;
  if (p.brain) {
    auto br = runBrain(dctx, id, p, sink);
    if (br.ok()) {
      brainResult = std::move(*br);
    } else if (p.brain->Optional && !dctx.IsDone()) {
      auto e = contract::AsError(br.err());
      std::string um = e->Data ? e->Data->UserMessage : e->Message;
      progress(id, sink, contract::ProgressParams{"", "brain", -1, "Bỏ qua Cloud Brain: " + um, 0, ""});
    } else {
      return finish(jobCtx, dctx, id, std::nullopt, br.err(), "brain");
    }
  }

  contract::GenerateParams gp;
  gp.JobID = id;
  gp.Capability = p.targetCap;
  gp.Input = p.input;
  gp.Brain = brainResult;
  gp.OutputDir = jobOutputDir(id);
  gp.DeadlineMs = int64_t{p.timeout} * 1000;

  auto onProgress = [this, &id, &sink](const contract::ProgressParams& pp) { progress(id, sink, pp); };
  Result<contract::GenerateResult> res = Err::New("no attempt");
  for (int attempt = 0;; ++attempt) {
    res = host_->Generate(dctx, p.target, gp, onProgress);
    if (res.ok()) break;
    auto e = res.err().As<contract::Error>();
    bool transient = e && e->Code == contract::kCodeTransient;
    if (!transient || attempt >= p.retry || dctx.IsDone()) break;
    progress(id, sink, contract::ProgressParams{"", "submit", -1, "Lỗi tạm thời, đang thử lại", 0, ""});
  }
  if (res.ok()) return finish(jobCtx, dctx, id, std::move(*res), Err(), "");
  return finish(jobCtx, dctx, id, std::nullopt, res.err(), "");
}

Result<contract::BrainResult> Service::runBrain(const Context& dctx, const std::string& id, const plan& p,
                                                const contract::ProgressSink& sink) {
  progress(id, sink, contract::ProgressParams{"", "brain", -1, "Đang xử lý với Cloud Brain", 0, ""});
  std::string method = p.brain->Method;
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Json body;  // null: no body at all
  if (method != "GET") body = BrainBody(p.brain->Map, p.input);
  if (!brain_) {
    contract::Error e = contract::NewErrorRecord(contract::kCodeBrainFailed, "brain_failed: no_client",
                                                 "Chưa cấu hình kết nối Cloud Brain");
    e.Data->Reason = "no_client";
    return contract::MakeError(std::move(e));
  }
  auto r = brain_->Do(dctx, method, p.brain->Path, body);
  if (!r.ok()) return r.err();
  contract::BrainResult out;
  out.Endpoint = method + " " + p.brain->Path;
  out.Response = std::move(*r);
  return out;
}

std::optional<Json> brainValue(const Json& value, const Json& input) {
  if (value.is_null()) return std::nullopt;
  if (value.is_object()) return BrainBody(value, input);
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    static const std::string kRef = "$.input.";
    if (!HasPrefix(s, kRef)) return value;
    const Json* cur = &input;
    for (const auto& part : Split(s.substr(kRef.size()), ".")) {
      if (!cur->is_object()) return std::nullopt;
      auto it = cur->find(part);
      if (it == cur->end()) return std::nullopt;
      cur = &*it;
    }
    if (cur->is_null()) return std::nullopt;
    return *cur;
  }
  return value;
}

Json BrainBody(const Json& tmpl, const Json& input) {
  Json out = Json::object();
  if (!tmpl.is_object()) return out;
  for (auto it = tmpl.begin(); it != tmpl.end(); ++it) {
    auto v = brainValue(it.value(), input);
    if (!v || (v->is_string() && v->get_ref<const std::string&>().empty())) continue;
    out[it.key()] = std::move(*v);
  }
  return out;
}

// ---------------------------------------------------------------- changes

contract::Job Service::update(const std::string& id, const std::string& eventType,
                              std::optional<contract::ProgressParams> progress,
                              const std::function<void(contract::Job&)>& change) {
  return store_.update(id, eventType, std::move(progress), change);
}

void Service::progress(const std::string& id, const contract::ProgressSink& sink,
                       contract::ProgressParams report) {
  report.JobID = id;
  update(id, contract::kEventProgress, report, [&report](contract::Job& j) {
    if (contract::IsTerminal(j.Status)) return;
    j.Status = contract::kJobRunning;
    if (!report.Stage.empty()) j.Stage = report.Stage;
    if (report.Pct >= 0) j.Pct = report.Pct;
    j.Message = report.Message;
  });
  if (sink) sink(report);
}

Result<contract::Job> Service::finish(const Context& jobCtx, const Context& dctx, const std::string& id,
                                      std::optional<contract::GenerateResult> result, const Err& err,
                                      const std::string& stage) {
  if (!err) {
    contract::GenerateResult r = result ? std::move(*result) : contract::GenerateResult{};
    auto copy = update(id, contract::kJobDone, std::nullopt, [&r](contract::Job& j) {
      j.Status = contract::kJobDone;
      j.Stage = "done";
      j.Pct = 100;
      j.Message.clear();
      j.Result = r;
    });
    store_.save();
    return copy;
  }

  contract::Error e;
  std::string status = contract::kJobFailed;
  auto structured = err.As<contract::Error>();
  if (!jobCtx.IsDone() && dctx.IsDone()) {
    e = contract::NewErrorRecord(contract::kCodeTimeout, "engine_timeout", "Hết thời gian chờ");
  } else if (jobCtx.IsDone() || (structured && structured->Code == contract::kCodeCancelled) ||
             err.Is(ErrKind::kCanceled)) {
    e = contract::NewErrorRecord(contract::kCodeCancelled, "cancelled", "Đã huỷ");
    status = contract::kJobCancelled;
  } else {
    e = *contract::AsError(err);  // a copy: the caller's error stays as it was
    if (stage == "brain" && e.Code != contract::kCodeBrainFailed) {
      std::string um = e.Data ? e.Data->UserMessage : e.Message;
      e = contract::NewErrorRecord(contract::kCodeBrainFailed, "brain_failed: " + e.Message,
                                   "Cloud Brain lỗi: " + um, true);
    }
  }
  if (!e.Data) e.Data = contract::ErrorData{false, e.Message, "", "", {}};
  if (!stage.empty() && e.Data->Stage.empty()) e.Data->Stage = stage;

  auto copy = update(id, status, std::nullopt, [&](contract::Job& j) {
    j.Status = status;
    j.Error = e;
    if (!stage.empty()) {
      j.Stage = stage;
    } else if (!e.Data->Stage.empty()) {
      j.Stage = e.Data->Stage;
    }
  });
  store_.save();
  return contract::MakeError(std::move(e));
}

}  // namespace kavo::jobs
