/*
 * Turns requests and answers into single JSON lines, and turns lines read from a plugin back into
 * RPCMessage values. An exception thrown while writing JSON is caught here and returned as an Err,
 * so callers check the Result instead of catching. The remaining functions turn codes, context
 * errors and plugin-sent records into coded Err values. No state is kept between calls.
 */
#include "core/pluginmgr/rpc.h"

namespace kavo::pluginmgr {

// Members go out in the order they are assigned here. Line feeds inside strings are escaped by
// dump, so the one appended at the end is the only raw one and marks the message boundary.
Result<std::string> EncodeRequest(std::string_view id, std::string_view method, const Json& params) {
  Json req = Json::object();
  req["jsonrpc"] = "2.0";
  if (!id.empty()) req["id"] = std::string(id);
  req["method"] = std::string(method);
  req["params"] = params.is_null() ? Json::object() : params;
  try {
    // Strict: a message that cannot be written faithfully is refused rather
    // than altered.
    return req.dump(-1, ' ', false, Json::error_handler_t::strict) + "\n";
  } catch (const std::exception& e) {
    return Err::New(e.what());
  }
}

namespace {

Err WrongType(std::string_view key, const Json& v) {
  return Errorf("json: cannot unmarshal %s into field %.*s", v.type_name(),
                static_cast<int>(key.size()), key.data());
}

}  // namespace

Result<RPCMessage> DecodeMessage(std::string_view line) {
  auto parsed = ParseJson(line);
  if (!parsed.ok()) return parsed.err();
  const Json& j = parsed.value();
  RPCMessage m;
  if (j.is_null()) return m;  // decodes to an empty message (garbage)
  if (!j.is_object()) return Errorf("json: cannot unmarshal %s into RPCMessage", j.type_name());
  if (const Json* v = FindMember(j, "jsonrpc"); v && !v->is_null() && !v->is_string()) {
    return WrongType("jsonrpc", *v);
  }
  // The id stays raw JSON, so a number or a string can be echoed unchanged. A literal null leaves
  // HasID() false, just as an absent id does.
  if (const Json* v = FindMember(j, "id")) m.id = *v;
  if (const Json* v = FindMember(j, "method"); v && !v->is_null()) {
    if (!v->is_string()) return WrongType("method", *v);
    m.method = v->get<std::string>();
  }
  if (const Json* v = FindMember(j, "params")) m.params = *v;
  if (const Json* v = FindMember(j, "result")) m.result = *v;
  if (const Json* v = FindMember(j, "error"); v && !v->is_null()) {
    // A malformed error record fails the whole message instead of being dropped; {"code":"x"} is
    // one such case.
    auto e = contract::Error::FromJson(*v);
    if (!e.ok()) return e.err();
    m.error = std::move(e).value();
  }
  return m;
}

Result<std::string> EncodeMethodNotFound(const Json& id, std::string_view method) {
  contract::Error e = contract::NewErrorRecord(
      contract::kCodeMethodNotFound, "method not found: " + std::string(method),
      "Core không hỗ trợ yêu cầu này", false);
  Json resp = Json::object();
  resp["error"] = e.ToJson();
  resp["id"] = id;
  resp["jsonrpc"] = "2.0";
  try {
    return resp.dump(-1, ' ', false, Json::error_handler_t::strict) + "\n";
  } catch (const std::exception& ex) {
    return Err::New(ex.what());
  }
}

Err PluginError(contract::Error e) {
  if (!e.Data) {
    contract::ErrorData d;
    d.UserMessage = e.Message;
    e.Data = std::move(d);
  }
  return contract::MakeError(std::move(e));
}

Err CodedError(int code, std::string message, std::string reason, std::string userMessage,
               bool retryable) {
  contract::Error e =
      contract::NewErrorRecord(code, std::move(message), std::move(userMessage), retryable);
  // NewErrorRecord takes no reason, so it is set afterwards; this line needs the returned record
  // to carry Data.
  e.Data->Reason = std::move(reason);
  return contract::MakeError(std::move(e));
}

Err CtxError(const Err& ctxErr) {
  if (ctxErr.Is(ErrKind::kDeadline)) {
    return contract::NewError(contract::kCodeTimeout, "engine_timeout", "Hết thời gian chờ");
  }
  return contract::NewError(contract::kCodeCancelled, "cancelled", "Đã huỷ");
}

}  // namespace kavo::pluginmgr
