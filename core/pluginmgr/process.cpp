#include "core/pluginmgr/process.h"

#include <execinfo.h>

#include <exception>

#include "core/base/text.h"
#include "core/pluginmgr/linereader.h"
#include "core/pluginmgr/rpc.h"

namespace kavo::pluginmgr {

namespace {

// A stack trace of the catching thread, at most 4096 bytes.
std::string StackText() {
  void* frames[32];
  int n = backtrace(frames, 32);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; syms && i < n && out.size() < 4096; ++i) {
    out += syms[i];
    out += "\n";
  }
  free(syms);
  if (out.size() > 4096) out.resize(4096);
  return out;
}

}  // namespace

Process::Process(std::string id, std::string cmd, std::shared_ptr<platform::Child> grp,
                 Logger log, int maxGarbage, platform::Fd stdinW, platform::Fd stdoutR,
                 platform::Fd stderrR)
    : id_(std::move(id)),
      cmd_(std::move(cmd)),
      grp_(std::move(grp)),
      pid_(grp_ ? grp_->Pid() : 0),
      log_(std::move(log)),
      max_garbage_(maxGarbage > 0 ? maxGarbage : 20),
      stdin_(std::move(stdinW)),
      stdout_reader_(std::move(stdoutR)),
      stderr_reader_(std::move(stderrR)),
      io_(log_) {}

Process::~Process() {
  stdin_.Interrupt();
  stdout_reader_.Interrupt();
  stderr_reader_.Interrupt();
  exited_.Fire();
  // The last owner may be one of these very tasks: the group then waits for
  // the other two only (see TaskGroup).
  io_.Wait();
}

// ---- requests ---------------------------------------------------------------

bool Process::Enqueue(std::string bytes, const Signal* giveUp) {
  Err failed;
  bool handled = true;  // written, queued, or failed (logged below)
  {
    MutexLock l(&write_mu_);
    if (exited_.Fired()) return true;  // dropped; the input closes under write_mu_
    if (writes_.empty() && !writing_) {
      auto n = stdin_.WriteNow(bytes.data(), bytes.size());
      if (!n.ok()) {
        failed = n.err();
      } else if (*n < bytes.size()) {
        // The rest goes first, from the writer: nothing is queued before it
        // and nobody else writes while it waits.
        bytes.erase(0, *n);
        writes_.push_back(std::move(bytes));
        write_cv_.SignalAll();
      }
    } else if (writes_.size() < kWriteQueueSize) {
      writes_.push_back(std::move(bytes));
      write_cv_.SignalAll();
    } else {
      handled = false;  // the queue is full: wait for room below
    }
  }
  // As the writer does: the process is gone or going, which the caller
  // learns from FailPending.
  if (failed) log_.Debug("write to plugin failed", {{"plugin", id_}, {"err", failed}});
  if (handled) return true;
  // Waits for room unless the process is gone (then the bytes are dropped
  // and the caller learns its fate from FailPending) or the caller gives up.
  // The callbacks are registered without write_mu_: one may run at once.
  auto onExit = exited_.OnFire([this] { WakeWriters(); });
  Signal::CallbackId onGiveUp = 0;
  if (giveUp) onGiveUp = giveUp->OnFire([this] { WakeWriters(); });
  bool pushed = false;
  {
    MutexLock l(&write_mu_);
    while (writes_.size() >= kWriteQueueSize && !exited_.Fired() && !(giveUp && giveUp->Fired())) {
      write_cv_.Wait(&write_mu_);
    }
    if (writes_.size() < kWriteQueueSize && !exited_.Fired()) {
      writes_.push_back(std::move(bytes));
      pushed = true;
      write_cv_.SignalAll();
    }
  }
  exited_.Remove(onExit);
  if (giveUp) giveUp->Remove(onGiveUp);
  return pushed || exited_.Fired();
}

void Process::WakeWriters() {
  MutexLock l(&write_mu_);
  write_cv_.SignalAll();
}

Result<Process::Sent> Process::Send(const Context& ctx, const std::string& method,
                                    const Json& params) {
  uint64_t n = seq_.fetch_add(1) + 1;
  std::string id = "c-" + std::to_string(n);
  auto bytes = EncodeRequest(id, method, params);
  if (!bytes.ok()) {
    return contract::NewError(contract::kCodeInternal, "marshal: " + bytes.err().Text(),
                              "Lỗi nội bộ khi gửi yêu cầu tới plugin");
  }
  auto slot = std::make_shared<OneShot<RpcResult>>();
  bool closed;
  {
    MutexLock l(&mu_);
    closed = closed_;
    if (!closed) pending_[id] = slot;
  }
  if (closed) return DeadErr();  // built outside mu_: it takes mu_ itself
  if (!Enqueue(std::move(bytes).value(), &ctx.Done())) {
    // A plugin that stops reading its input must not hold the caller past
    // its context.
    Forget(id);
    return CtxError(ctx);
  }
  return Sent{id, slot};
}

Result<Json> Process::Call(const Context& ctx, const std::string& method, const Json& params) {
  auto sent = Send(ctx, method, params);
  if (!sent.ok()) return sent.err();
  WaitAny({sent->slot->Ready(), ctx.Done()});
  if (auto r = sent->slot->Get()) {
    if (r->err) return r->err;
    return r->result;
  }
  Forget(sent->id);
  return CtxError(ctx);
}

Result<contract::GenerateResult> Process::Generate(const Context& ctx, contract::ProgressSink sink,
                                                   Duration cancelWait,
                                                   const contract::GenerateParams& params) {
  std::shared_ptr<JobSink> entry;
  if (sink && !params.JobID.empty()) {
    entry = std::make_shared<JobSink>();
    entry->sink = std::move(sink);
    MutexLock l(&mu_);
    jobs_[params.JobID] = entry;
  }
  struct Unregister {
    Process* p;
    const std::string& job;
    const std::shared_ptr<JobSink>& entry;
    ~Unregister() {
      if (entry) p->UnregisterSink(job, entry);
    }
  } unregister{this, params.JobID, entry};

  auto sent = Send(ctx, "generate", params.ToJson());
  if (!sent.ok()) return sent.err();
  WaitAny({sent->slot->Ready(), ctx.Done()});
  if (auto r = sent->slot->Get()) {
    if (r->err) return r->err;
    if (r->result.is_null()) return contract::GenerateResult{};
    auto res = contract::GenerateResult::FromJson(r->result);
    if (!res.ok()) {
      return contract::NewError(contract::kCodeInternal,
                                "invalid generate result: " + res.err().Text(),
                                "Plugin trả kết quả không hợp lệ");
    }
    return std::move(res).value();
  }

  // The job's context ended first: ask the plugin to cancel, then wait for
  // the first of the generate's own answer (the plugin has stopped working
  // on the job, so its concurrency slot is free) and the end of the cancel
  // wait. Progress keeps reaching the sink meanwhile. The answer to "cancel"
  // itself is not awaited. The context's end is reported whatever the
  // plugin says.
  Err kept = ctx.Error();
  auto [cctx, ccancel] = WithTimeout(Context::Background(), cancelWait);
  auto cancelSent = Send(cctx, "cancel", Json{{"jobId", params.JobID}});
  WaitAny({sent->slot->Ready(), cctx.Done()});
  if (!sent->slot->Ready().Fired()) Forget(sent->id);
  if (cancelSent.ok()) Forget(cancelSent->id);
  ccancel();
  return CtxError(kept);
}

void Process::UnregisterSink(const std::string& jobId, const std::shared_ptr<JobSink>& entry) {
  MutexLock l(&mu_);
  auto it = jobs_.find(jobId);
  if (it != jobs_.end() && it->second == entry) jobs_.erase(it);
  // A call the reader started before the erase ends first: the caller's
  // frame, which the sink may reference, is left only after it.
  while (entry->calling > 0) sink_idle_.Wait(&mu_);
}

void Process::Forget(const std::string& id) {
  MutexLock l(&mu_);
  pending_.erase(id);
}

// ---- state --------------------------------------------------------------------

std::string Process::Fault() const {
  MutexLock l(&mu_);
  return fault_reason_;
}

void Process::SetFault(const std::string& reason) {
  MutexLock l(&mu_);
  if (fault_reason_.empty()) fault_reason_ = reason;
}

void Process::SetKillReason(const std::string& reason) {
  MutexLock l(&mu_);
  kill_reason_ = reason;
}

void Process::SetExitStatus(const platform::ExitStatus& st) {
  MutexLock l(&mu_);
  exit_status_ = st;
}

std::string Process::ExitReason() const {
  MutexLock l(&mu_);
  if (!kill_reason_.empty()) return kill_reason_;
  if (exit_status_) return Sprintf("exited (code %d)", exit_status_->code);
  return "exited";
}

Err Process::DeadErr() const {
  std::string fault = this->Fault();
  if (!fault.empty()) {
    return CodedError(contract::kCodePluginCrashed, "plugin_faulted", fault,
                      Sprintf("Plugin %s bị dừng do lỗi giao tiếp (%s).", id_.c_str(), fault.c_str()),
                      false);
  }
  if (!Intentional()) {
    return CodedError(contract::kCodePluginCrashed, "plugin_crashed", ExitReason(),
                      Sprintf("Plugin %s bị dừng đột ngột. Vui lòng thử lại.", id_.c_str()), true);
  }
  return CodedError(contract::kCodeUnavailable, "plugin_stopped", "stopped",
                    Sprintf("Plugin %s đã dừng.", id_.c_str()), false);
}

void Process::FailPending() {
  Err e = DeadErr();
  std::map<std::string, std::shared_ptr<OneShot<RpcResult>>> taken;
  {
    MutexLock l(&mu_);
    closed_ = true;
    taken.swap(pending_);
    jobs_.clear();
  }
  for (auto& [id, slot] : taken) slot->Set(RpcResult{Json(), e});
}

void Process::KillGroup() {
  if (grp_) grp_->KillGroup();
}

void Process::TermGroup() {
  if (grp_) grp_->TermGroup();
}

// ---- tasks --------------------------------------------------------------------

void Process::StartIO(std::shared_ptr<RotWriter> errLog) {
  auto self = shared_from_this();
  io_.Go("write loop", [self] { self->WriteLoop(); });
  io_.Go("read loop", [self] { self->ReadLoop(); });
  io_.Go("stderr loop", [self, errLog] { self->StderrLoop(errLog); });
}

void Process::WriteLoop() {
  auto onExit = exited_.OnFire([this] { WakeWriters(); });
  try {
    for (;;) {
      std::string msg;
      {
        MutexLock l(&write_mu_);
        writing_ = false;
        write_cv_.SignalAll();  // room in the queue, or the caller may write itself
        while (writes_.empty() && !exited_.Fired()) write_cv_.Wait(&write_mu_);
        if (exited_.Fired()) break;
        msg = std::move(writes_.front());
        writes_.pop_front();
        writing_ = true;
      }
      if (Err e = stdin_.WriteAll(msg.data(), msg.size())) {
        log_.Debug("write to plugin failed", {{"plugin", id_}, {"err", e}});
      }
    }
  } catch (...) {
    log_.Error("panic in write loop", {{"plugin", id_}, {"panic", PanicText(std::current_exception())}});
  }
  exited_.Remove(onExit);
  writer_done_.Fire();
}

void Process::DiscardStdout() {
  char buf[65536];
  for (;;) {
    auto n = stdout_reader_.Read(buf, sizeof buf);
    if (!n.ok() || n.value() == 0) return;
  }
}

void Process::ReadLoop() {
  try {
    LineReader reader(stdout_reader_, kReadBufferBytes);
    int garbage = 0;
    for (;;) {
      LineReader::Line line = reader.ReadLine(kMaxLineBytes);
      if (line.tooLong) {
        log_.Error("plugin stdout line exceeds limit, faulting",
                   {{"plugin", id_}, {"limit", static_cast<int64_t>(kMaxLineBytes)}});
        SetFault("line_too_long");
        KillGroup();
        DiscardStdout();
        break;
      }
      std::string trimmed = TrimSpace(line.text);
      if (!trimmed.empty()) {
        if (HandleLine(trimmed)) {
          garbage = 0;
        } else {
          ++garbage;
          log_.Warn("plugin wrote non JSON-RPC line to stdout",
                    {{"plugin", id_}, {"consecutive", garbage}, {"line", trimmed.substr(0, 200)}});
          if (garbage >= max_garbage_) {
            log_.Error("too many garbage lines on plugin stdout, faulting", {{"plugin", id_}});
            SetFault("garbage_stdout");
            KillGroup();
            DiscardStdout();
            break;
          }
        }
      }
      if (line.err) break;
    }
  } catch (...) {
    log_.Error("panic in read loop", {{"plugin", id_},
                                      {"panic", PanicText(std::current_exception())},
                                      {"stack", StackText()}});
    SetFault("internal_error");
    KillGroup();
    try {
      DiscardStdout();
    } catch (...) {
    }
  }
  reader_done_.Fire();
}

bool Process::HandleLine(const std::string& trimmed) {
  auto decoded = DecodeMessage(trimmed);
  if (!decoded.ok()) return false;
  RPCMessage& m = decoded.value();
  const bool hasId = m.HasID();
  if (!m.method.empty() && !hasId) {
    HandleNotification(m.method, m.params);
    return true;
  }
  if (!m.method.empty() && hasId) {
    auto bytes = EncodeMethodNotFound(m.id, m.method);
    if (bytes.ok()) Enqueue(std::move(bytes).value(), nullptr);
    return true;
  }
  if (!hasId) return false;
  RpcResult res;
  if (m.error) {
    res.err = PluginError(std::move(*m.error));
  } else {
    res.result = std::move(m.result);
  }
  HandleResponse(m.id, std::move(res));
  return true;
}

void Process::HandleResponse(const Json& id, RpcResult res) {
  if (!id.is_string()) {
    log_.Warn("response with non-string id", {{"plugin", id_}, {"id", Dump(id)}});
    return;
  }
  std::shared_ptr<OneShot<RpcResult>> slot;
  {
    MutexLock l(&mu_);
    auto it = pending_.find(id.get<std::string>());
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  slot->Set(std::move(res));
}

void Process::HandleNotification(const std::string& method, const Json& params) {
  if (method == "progress") {
    auto p = contract::ProgressParams::FromJson(params);
    if (!p.ok()) {
      log_.Warn("invalid progress params", {{"plugin", id_}, {"err", p.err()}});
      return;
    }
    std::shared_ptr<JobSink> entry;
    {
      MutexLock l(&mu_);
      auto it = jobs_.find(p->JobID);
      if (it == jobs_.end()) return;
      entry = it->second;
      ++entry->calling;  // its generate does not return before this call ends
    }
    try {
      contract::ProgressParams copy = p.value();
      entry->sink(copy);
    } catch (...) {
      log_.Error("panic in progress callback",
                 {{"plugin", id_}, {"panic", PanicText(std::current_exception())}});
    }
    MutexLock l(&mu_);
    if (--entry->calling == 0) sink_idle_.SignalAll();
    return;
  }
  if (method == "log") {
    // Whatever decodes is used; a malformed member is simply left empty.
    std::string level, msg;
    if (params.is_object()) {
      if (const Json* v = FindMember(params, "level"); v && v->is_string()) level = v->get<std::string>();
      if (const Json* v = FindMember(params, "message"); v && v->is_string()) msg = v->get<std::string>();
    }
    LogLevel lv = LogLevel::kInfo;
    if (level == "debug") {
      lv = LogLevel::kDebug;
    } else if (level == "warn" || level == "warning") {
      lv = LogLevel::kWarn;
    } else if (level == "error") {
      lv = LogLevel::kError;
    }
    log_.Log(lv, "plugin log", {{"plugin", id_}, {"msg", msg}});
    return;
  }
  log_.Debug("unknown notification", {{"plugin", id_}, {"method", method}});
}

void Process::StderrLoop(std::shared_ptr<RotWriter> dest) {
  try {
    char buf[32768];
    for (;;) {
      auto n = stderr_reader_.Read(buf, sizeof buf);
      if (!n.ok() || n.value() == 0) break;
      if (dest) dest->Write(std::string_view(buf, n.value()));
    }
  } catch (...) {
    log_.Error("panic in stderr loop", {{"plugin", id_}, {"panic", PanicText(std::current_exception())}});
  }
  stderr_done_.Fire();
}

void Process::Watch(std::shared_ptr<RotWriter> errLog,
                    std::function<void(std::shared_ptr<Process>)> OnExit) {
  auto self = shared_from_this();
  try {
    platform::ExitStatus st;
    if (grp_) st = grp_->WaitExit();
    SetExitStatus(st);
    exited_.Fire();
    // Whatever the plugin left running in its group ends with it.
    KillGroup();
    // Close standard input: wake the writer (it ends on exited), then close.
    stdin_.Interrupt();
    writer_done_.Wait();
    {
      MutexLock l(&write_mu_);  // a caller writing itself has finished
      stdin_.Close();
    }
    if (!reader_done_.WaitFor(std::chrono::seconds(2))) {
      // A process outside the group may still hold standard output open.
      stdout_reader_.Interrupt();
      reader_done_.Wait();
    }
    if (!stderr_done_.WaitFor(std::chrono::seconds(1))) {
      stderr_reader_.Interrupt();
      stderr_done_.Wait();
    }
    // The three tasks end here, and with them their references to this
    // process, so the watcher's is the last one the group knows of.
    io_.Wait();
    stdout_reader_.Close();
    stderr_reader_.Close();
    if (grp_) grp_->Release();
    if (errLog) errLog->Close().IgnoreError();
    log_.Info("plugin process exited", {{"plugin", id_},
                                        {"pid", pid_},
                                        {"reason", ExitReason()},
                                        {"intentional", Intentional()},
                                        {"fault", Fault()}});
    if (OnExit) {
      try {
        OnExit(self);
      } catch (...) {
        log_.Error("panic in exit handler",
                   {{"plugin", id_}, {"panic", PanicText(std::current_exception())}});
      }
    }
    FailPending();
  } catch (...) {
    log_.Error("panic in watcher", {{"plugin", id_}, {"panic", PanicText(std::current_exception())}});
    FailPending();
  }
  done_.Fire();
}

}  // namespace kavo::pluginmgr
