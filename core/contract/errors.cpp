/*
 * Converts structured errors to and from JSON and moves them in and out of Err. NewErrorRecord
 * builds a record and MakeError puts it in an Err, filling in missing Data first; AsError later
 * takes that record back out, or builds a new one for an error that holds none. ExitCode goes
 * through AsError, so it can judge errors of any origin by code alone. The FromJson readers nest
 * from Error to ErrorData to FieldError and stop at the first bad member.
 */
#include "core/contract/errors.h"


#include "core/base/text.h"

namespace kavo::contract {

Json FieldError::ToJson() const {
  Json j = Json::object();
  j["field"] = Field;
  j["message"] = Message;
  return j;
}

Result<FieldError> FieldError::FromJson(const Json& j) {
  if (!j.is_object()) return Errorf("json: cannot unmarshal %s into FieldError", j.type_name());
  FieldError f;
  if (Err e = ReadString(j, "field", &f.Field)) return e;
  if (Err e = ReadString(j, "message", &f.Message)) return e;
  return f;
}

Json ErrorData::ToJson() const {
  Json j = Json::object();
  j["retryable"] = Retryable;
  j["userMessage"] = UserMessage;
  PutOmitEmpty(j, "reason", Reason);
  PutOmitEmpty(j, "stage", Stage);
  if (!Fields.empty()) {
    Json a = Json::array();
    for (const auto& f : Fields) a.push_back(f.ToJson());
    j["fields"] = std::move(a);
  }
  return j;
}

Result<ErrorData> ErrorData::FromJson(const Json& j) {
  if (!j.is_object()) return Errorf("json: cannot unmarshal %s into ErrorData", j.type_name());
  ErrorData d;
  if (Err e = ReadBool(j, "retryable", &d.Retryable)) return e;
  if (Err e = ReadString(j, "userMessage", &d.UserMessage)) return e;
  if (Err e = ReadString(j, "reason", &d.Reason)) return e;
  if (Err e = ReadString(j, "stage", &d.Stage)) return e;
  // A missing or null list leaves Fields empty. One bad item fails the whole read, and the partly
  // filled d is dropped.
  if (const Json* fs = FindMember(j, "fields"); fs != nullptr && !fs->is_null()) {
    if (!fs->is_array()) return Errorf("json: cannot unmarshal %s into field fields", fs->type_name());
    for (const auto& item : *fs) {
      auto f = FieldError::FromJson(item);
      if (!f.ok()) return f.err();
      d.Fields.push_back(std::move(*f));
    }
  }
  return d;
}

std::string Error::Text() const {
  // Repeating Message would add nothing: "plugin_down" with the same user message gives
  // "plugin_down (-32021)", not the text twice.
  if (Data && !Data->UserMessage.empty() && Data->UserMessage != Message) {
    return Sprintf("%s (%d): %s", Message.c_str(), Code, Data->UserMessage.c_str());
  }
  return Sprintf("%s (%d)", Message.c_str(), Code);
}

Json Error::ToJson() const {
  Json j = Json::object();
  j["code"] = Code;
  j["message"] = Message;
  if (Data) j["data"] = Data->ToJson();
  return j;
}

Result<Error> Error::FromJson(const Json& j) {
  if (!j.is_object()) return Errorf("json: cannot unmarshal %s into Error", j.type_name());
  Error out;
  if (Err e = ReadInt(j, "code", &out.Code)) return e;
  if (Err e = ReadString(j, "message", &out.Message)) return e;
  if (const Json* d = FindMember(j, "data"); d != nullptr && !d->is_null()) {
    auto data = ErrorData::FromJson(*d);
    if (!data.ok()) return data.err();
    out.Data = std::move(*data);
  }
  return out;
}

Error NewErrorRecord(int code, std::string message, std::string userMessage, bool retryable) {
  ErrorData d;
  d.Retryable = retryable;
  // message is copied here when userMessage is empty, so this must come before the next line moves
  // message away.
  d.UserMessage = userMessage.empty() ? message : std::move(userMessage);
  return Error(code, std::move(message), std::move(d));
}

Err NewError(int code, std::string message, std::string userMessage, bool retryable) {
  return MakeError(NewErrorRecord(code, std::move(message), std::move(userMessage), retryable));
}

Err MakeError(Error e) { return MakeError(std::make_shared<Error>(std::move(e))); }

Err MakeError(std::shared_ptr<Error> e) {
  // A null record means no error, not an empty one.
  if (!e) return Err();
  // The data is filled while the record has one owner, before the error can
  // travel to other threads: readers never write it.
  if (!e->Data) {
    ErrorData d;
    d.UserMessage = e->Message;
    e->Data = std::move(d);
  }
  return Err::FromPayload(std::move(e));
}

std::shared_ptr<Error> AsError(const Err& err) {
  if (!err) return nullptr;
  // The record is looked for before cancellation and deadline, so a chain that holds one keeps its
  // own code and text.
  if (auto e = err.As<Error>()) return e;  // its Data was filled by MakeError
  if (err.Is(ErrKind::kCanceled)) {
    return std::make_shared<Error>(NewErrorRecord(kCodeCancelled, "cancelled", "Đã huỷ"));
  }
  if (err.Is(ErrKind::kDeadline)) {
    return std::make_shared<Error>(
        NewErrorRecord(kCodeTimeout, "engine_timeout", "Hết thời gian chờ"));
  }
  // The text of the full chain goes into both members: "write jobs: disk full" becomes Message,
  // and UserMessage gets it behind the Vietnamese prefix.
  const std::string text = err.Text();
  return std::make_shared<Error>(NewErrorRecord(kCodeInternal, text, "Lỗi nội bộ: " + text));
}

// Codes without a case, such as the timeout -32005 or a code of a plugin's own, end with 1; only a
// missing error gives 0.
int ExitCode(const Err& err) {
  auto e = AsError(err);
  if (!e) return 0;
  switch (e->Code) {
    case kCodeInvalidParams:
    case kCodeInvalidRequest:
    case kCodeCapabilityNotFound:
      return 2;
    case kCodeLoginRequired:
      return 3;
    case kCodePluginRejected:
    case kCodePluginRefused:
      return 4;
    case kCodePluginCrashed:
    case kCodeUnavailable:
      return 5;
    case kCodeCancelled:
      return 130;
    default:
      return 1;
  }
}

}  // namespace kavo::contract
