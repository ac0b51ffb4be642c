// Endpoints over the optional service operations (plugin calls, logs,
// updates, the remote catalogue). A service without the operation answers
// with the matching "*_not_supported" error.
#include <climits>

#include "core/base/text.h"
#include "core/facade/httpapi/internal.h"

namespace kavo::httpapi::internal {

namespace {

// Answers the HTTP calls for operations a service may or may not implement. Each handler asks for
// the matching interface with dynamic_cast on svc_ and answers "not supported" when the cast gives
// null. It then checks its input, calls the service and writes either the service's error or a
// JSON answer. The first error ends the handler, so a response is written once.
constexpr int kDefaultLogLines = 100;

// The internal code has no case of its own in StatusForCode, so these answers go out with status
// 500.
Err NotSupported(const char* message, const char* user_message) {
  return contract::NewError(contract::kCodeInternal, message, user_message);
}

Err InvalidJSON() {
  return contract::NewError(contract::kCodeParseError, "invalid_json", "Dữ liệu JSON không hợp lệ");
}

// A whole number as a strict decimal parser reads it (optional sign, digits
// only, within int); anything else, zero or negative gives the default.
int LinesParam(const std::string& s) {
  size_t i = 0;
  bool neg = false;
  // Steps over the sign; a sign with nothing after it then counts as no number.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return kDefaultLogLines;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return kDefaultLogLines;
    v = v * 10 + (s[i] - '0');
    // Checked after each digit, so v is at most INT_MAX before the next multiplication and cannot
    // overflow. "2147483648" gives the default of 100, "+50" gives 50.
    if (v > INT_MAX) return kDefaultLogLines;
  }
  if (neg || v <= 0) return kDefaultLogLines;
  return static_cast<int>(v);
}

// Decodes the body into a record; null bodies give the empty record.
template <typename T>
Err DecodeRecord(Call& c, T* out) {
  Json body;
  if (Err e = DecodeJSON(c, &body)) return e;
  // Leaves *out as the caller built it, so the handlers' own checks for empty fields report what
  // is missing.
  if (body.is_null()) return Err();
  auto r = T::FromJson(body);
  // Valid JSON that does not fit the record gets the same answer as malformed JSON.
  if (!r.ok()) return InvalidJSON();
  *out = std::move(r).value();
  return Err();
}

}  // namespace

void Api::Update(Call& c) {
  // Tested before the body is read; on a refusal the body stays unread and Dispatch marks the
  // connection to be closed.
  auto* updater = dynamic_cast<contract::Updater*>(svc_);
  if (updater == nullptr) {
    WriteError(c.res, NotSupported("update_not_supported", "Core không hỗ trợ cập nhật plugin"));
    return;
  }
  contract::InstallRequest req;
  if (Err e = DecodeRecord(c, &req)) {
    WriteError(c.res, e);
    return;
  }
  if (TrimSpace(req.Path).empty()) {
    WriteError(c.res, InvalidParams("path", "Cần đường dẫn file .zip hoặc thư mục plugin"));
    return;
  }
  // Trimming served only the emptiness test: the path goes on as it was sent, outer blanks
  // included.
  if (Err err = updater->Update(c.ctx, c.Var("id"), req.Path)) {
    WriteError(c.res, err);
    return;
  }
  WriteOK(c.res);
}

void Api::CallPlugin(Call& c) {
  auto* caller = dynamic_cast<contract::PluginCaller*>(svc_);
  if (caller == nullptr) {
    WriteError(c.res, NotSupported("call_not_supported", "Core không hỗ trợ lệnh plugin"));
    return;
  }
  contract::CallRequest req;
  if (Err e = DecodeRecord(c, &req)) {
    WriteError(c.res, e);
    return;
  }
  if (TrimSpace(req.Method).empty()) {
    WriteError(c.res, InvalidParams("method", "Thiếu tên lệnh"));
    return;
  }
  // Params are passed on without a check here; judging them is left to the service.
  auto result = caller->CallPlugin(c.ctx, c.Var("id"), req.Method, req.Params);
  if (!result.ok()) {
    WriteError(c.res, result.err());
    return;
  }
  contract::CallResponse out;
  out.Result = std::move(result).value();
  WriteJSON(c.res, 200, out.ToJson());
}

void Api::PluginLogs(Call& c) {
  auto* reader = dynamic_cast<contract::PluginLogReader*>(svc_);
  if (reader == nullptr) {
    WriteError(c.res, NotSupported("logs_not_supported", "Hệ thống chưa hỗ trợ đọc log"));
    return;
  }
  std::string id = c.Var("id");
  if (id.empty()) {
    WriteError(c.res, contract::NewError(contract::kCodeInvalidRequest, "invalid_id", "Thiếu ID plugin"));
    return;
  }
  // A bad count does not refuse the request. The answer's "lines" field shows the number used, so
  // "lines=abc" reports 100.
  int lines = LinesParam(c.Query("lines"));
  auto content = reader->PluginLogs(c.ctx, id, lines);
  if (!content.ok()) {
    WriteError(c.res, content.err());
    return;
  }
  Json out = Json::object();
  out["id"] = id;
  out["lines"] = lines;
  out["content"] = *content;
  WriteJSON(c.res, 200, out);
}

void Api::RegistryList(Call& c) {
  // The same interface serves both registry handlers, so listing and installing are available
  // together or not at all.
  auto* reg = dynamic_cast<contract::RegistryManager*>(svc_);
  if (reg == nullptr) {
    WriteError(c.res, NotSupported("registry_not_supported", "Hệ thống chưa hỗ trợ kho plugin từ xa"));
    return;
  }
  auto list = reg->ListRegistry(c.ctx);
  if (!list.ok()) {
    WriteError(c.res, list.err());
    return;
  }
  Json plugins = Json::array();
  for (const auto& p : *list) plugins.push_back(p.ToJson());
  Json out = Json::object();
  out["plugins"] = plugins;
  out["count"] = list->size();
  WriteJSON(c.res, 200, out);
}

void Api::RegistryInstall(Call& c) {
  auto* reg = dynamic_cast<contract::RegistryManager*>(svc_);
  if (reg == nullptr) {
    WriteError(c.res, NotSupported("registry_not_supported", "Hệ thống chưa hỗ trợ kho plugin từ xa"));
    return;
  }
  Json body;
  if (Err e = DecodeJSON(c, &body)) {
    WriteError(c.res, e);
    return;
  }
  std::string id;
  if (!body.is_null()) {
    // The object test must come first, since ReadString looks up a key; a true result from it
    // counts as failure.
    if (!body.is_object() || ReadString(body, "id", &id)) {
      WriteError(c.res, InvalidJSON());
      return;
    }
  }
  // Unlike the path in Update, the trimmed id is what the service receives. A null body also ends
  // here, as a missing id and not as bad JSON.
  id = TrimSpace(id);
  if (id.empty()) {
    WriteError(c.res, InvalidParams("id", "Thiếu ID plugin cần cài đặt"));
    return;
  }
  auto p = reg->InstallFromRegistry(c.ctx, id);
  if (!p.ok()) {
    WriteError(c.res, p.err());
    return;
  }
  WriteJSON(c.res, 200, NormProposal(*p));
}

}  // namespace kavo::httpapi::internal
