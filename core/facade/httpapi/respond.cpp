// Answers and request bodies: the JSON form of every answer and error, the
// mapping from error codes to HTTP statuses, and the capped body readers.

#include "core/base/text.h"
#include "core/facade/httpapi/internal.h"

namespace kavo::httpapi::internal {

namespace {
// Turns results and errors into HTTP answers and reads request bodies under a size cap. The
// writers build on each other: WriteError picks a status, WriteErrorStatus wraps the error in an
// "error" object, and WriteJSON and WriteEncodedJSON fill the response. On the way in, DecodeJSON
// gets its text from ReadBody, which also reports through the Call whether the body was fully
// read, a fact the server uses to decide about reusing the connection.
constexpr size_t kJSONBodyLimit = 1048576;  // 1 MiB
}

void SetHeader(httplib::Response& res, const std::string& key, const std::string& value) {
  // httplib keeps headers in a multimap and set_header adds an entry, so without the erase a
  // second call would send the header twice.
  res.headers.erase(key);
  res.set_header(key, value);
}

// Codes without a case, the internal one among them, become 500.
int StatusForCode(int code) {
  switch (code) {
    case contract::kCodeParseError:
    case contract::kCodeInvalidParams:
    case contract::kCodeInvalidRequest:
      return 400;
    case contract::kCodeUnauthorized:
      return 401;
    case contract::kCodeConflict:
      return 409;
    case contract::kCodeNotFound:
    case contract::kCodeCapabilityNotFound:
      return 404;
    case contract::kCodeBrainFailed:
      return 502;
    case contract::kCodeLoginRequired:
      return 428;
    case contract::kCodePluginCrashed:
    case contract::kCodeUnavailable:
      return 503;
    case contract::kCodePluginRejected:
    case contract::kCodePluginRefused:
      return 422;
    default:
      return 500;
  }
}

void WriteJSON(httplib::Response& res, int status, const Json& value) { WriteEncodedJSON(res, status, Dump(value) + "\n"); }

void WriteEncodedJSON(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.body = std::move(body);
  SetHeader(res, "Content-Type", "application/json; charset=utf-8");
  SetHeader(res, "Cache-Control", "no-store");
}

// Takes the status separately because some callers need another than the code maps to: the gate
// sends 403 with the unauthorized code, which maps to 401. An err that holds no contract error is
// answered as "internal_error", without its own text.
void WriteErrorStatus(httplib::Response& res, int status, const Err& err) {
  auto e = contract::AsError(err);
  if (e == nullptr) e = contract::AsError(contract::NewError(contract::kCodeInternal, "internal_error", "Lỗi nội bộ"));
  Json env = Json::object();
  env["error"] = e->ToJson();
  WriteJSON(res, status, env);
}

void WriteError(httplib::Response& res, const Err& err) {
  auto e = contract::AsError(err);
  WriteErrorStatus(res, StatusForCode(e ? e->Code : contract::kCodeInternal), err);
}

void WriteOK(httplib::Response& res) {
  Json ok = Json::object();
  ok["ok"] = true;
  WriteJSON(res, 200, ok);
}

Err InvalidParams(const std::string& field, const std::string& message) {
  contract::Error e = contract::NewErrorRecord(contract::kCodeInvalidParams, "invalid_params",
                                               "Tham số không hợp lệ");
  // Relies on NewErrorRecord having filled in Data.
  e.Data->Fields.push_back(contract::FieldError{field, message});
  return contract::MakeError(std::move(e));
}

// A body of exactly `cap` bytes is accepted. On an error, *too_large tells an oversized body from
// a failed read, and *out may hold a partial body.
Err ReadBody(Call& c, size_t cap, std::string* out, bool* too_large) {
  *too_large = false;
  out->clear();
  if (c.req.has_header("Content-Length")) {
    uint64_t declared = c.req.get_header_value<uint64_t>("Content-Length");
    // Refuses on the declared length before reading any of the body.
    if (declared > cap) {
      *too_large = true;
      return Err::New("body over the limit");
    }
  }
  // Without a reader the body is already in req.body.
  if (c.reader == nullptr) {
    out->assign(c.req.body, 0, std::min(c.req.body.size(), cap));
    if (c.req.body.size() > cap) *too_large = true;
    return *too_large ? Err::New("body over the limit") : Err();
  }
  bool ok = (*c.reader)([&](const char* data, size_t n) {
    // Tested before appending, so *out stays within the cap even when no length was declared;
    // returning false ends the read.
    if (out->size() + n > cap) {
      *too_large = true;
      return false;
    }
    out->append(data, n);
    return true;
  });
  if (!ok) return Err::New(*too_large ? "body over the limit" : "read body failed");
  *c.body_consumed = true;
  return Err();
}

Err DecodeJSON(Call& c, Json* out) {
  std::string body;
  bool too_large = false;
  // A returned error counts as true here, so this branch is the failure path.
  if (ReadBody(c, kJSONBodyLimit, &body, &too_large)) {
    if (too_large) {
      return contract::NewError(contract::kCodeInvalidRequest, "body_too_large",
                                "Dữ liệu gửi lên quá lớn (tối đa 1MB)");
    }
    return contract::NewError(contract::kCodeParseError, "invalid_json", "Dữ liệu JSON không hợp lệ");
  }
  // One value is read; whatever follows it is left unread, as a streaming
  // decoder would. Text nested too deeply is refused like malformed text.
  auto parsed = ParseJsonPrefix(body);
  if (!parsed.ok()) {
    return contract::NewError(contract::kCodeParseError, "invalid_json", "Dữ liệu JSON không hợp lệ");
  }
  *out = std::move(parsed).value();
  return Err();
}

// Gives the type without parameters, in lower case: "Multipart/Form-Data; boundary=x" becomes
// "multipart/form-data". With no ';' the npos length keeps the whole value.
std::string MediaType(const httplib::Request& req) {
  std::string ct = req.get_header_value("Content-Type");
  size_t semi = ct.find(';');
  return ToLowerAscii(TrimSpace(std::string_view(ct).substr(0, semi)));
}

}  // namespace kavo::httpapi::internal
