// The structured error that crosses every subsystem boundary.
//
// Declares: the error code constants (kCode*), FieldError, ErrorData, Error
// (a kavo::ErrPayload, so it travels inside kavo::Err), NewError,
// NewErrorRecord, MakeError, AsError and ExitCode.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/err.h"
#include "core/base/json.h"

namespace kavo::contract {

// Error codes. The HTTP status sent with each is chosen by the HTTP frame.
inline constexpr int kCodeParseError = -32700;          // body is not valid JSON ("invalid_json")
inline constexpr int kCodeInvalidRequest = -32600;      // invalid request or package
inline constexpr int kCodeMethodNotFound = -32601;      // unknown method (plugin -> core, MCP)
inline constexpr int kCodeInvalidParams = -32602;       // input failed validation; may carry Fields
inline constexpr int kCodeInternalMCP = -32603;         // internal error of the MCP server
inline constexpr int kCodeCancelled = -32001;           // "cancelled"
inline constexpr int kCodeLoginRequired = -32002;       // login required or failed
inline constexpr int kCodePluginRefused = -32003;       // passed through from plugins (HTTP 422)
inline constexpr int kCodePluginRejected = -32004;      // passed through from plugins (HTTP 422)
inline constexpr int kCodeTimeout = -32005;             // "engine_timeout"
inline constexpr int kCodeTransient = -32010;           // plugin transient failure: retried
inline constexpr int kCodeCapabilityNotFound = -32020;  // "capability_not_found"
inline constexpr int kCodeUnavailable = -32021;         // plugin, service or core not available
inline constexpr int kCodePluginCrashed = -32022;       // plugin died or broke the protocol
inline constexpr int kCodeBrainFailed = -32024;         // cloud brain service failed
inline constexpr int kCodeNotFound = -32025;            // job, plugin, file, route ... not found
inline constexpr int kCodeConflict = -32026;            // conflict with what is installed
inline constexpr int kCodeUnauthorized = -32027;        // refused by the HTTP API's gate
inline constexpr int kCodeInternal = -32099;            // internal or unsupported

// One input field that failed validation. Field is the input path ("" for
// the input as a whole); Message is the Vietnamese rule text.
struct FieldError {
  std::string Field;
  std::string Message;

  Json ToJson() const;
  static Result<FieldError> FromJson(const Json& j);
  bool operator==(const FieldError&) const = default;
};

struct ErrorData {
  bool Retryable = false;    // "retryable", always written
  std::string UserMessage;   // "userMessage", always written (Vietnamese)
  std::string Reason;        // "reason", omitted when empty
  std::string Stage;         // "stage", omitted when empty
  std::vector<FieldError> Fields;  // "fields", omitted when empty

  Json ToJson() const;
  static Result<ErrorData> FromJson(const Json& j);
  bool operator==(const ErrorData&) const = default;
};

// The structured error. Code is one of the kCode* constants (or a code a
// plugin reported); Message is the English machine text.
class Error : public ErrPayload {
 public:
  Error() = default;
  Error(int code, std::string message, std::optional<ErrorData> data = std::nullopt)
      : Code(code), Message(std::move(message)), Data(std::move(data)) {}

  int Code = 0;
  std::string Message;
  std::optional<ErrorData> Data;  // "data", omitted when absent

  // "message (code): user message" when Data holds a user message that
  // differs from Message; otherwise "message (code)".
  std::string Text() const override;

  Json ToJson() const;
  static Result<Error> FromJson(const Json& j);
  bool operator==(const Error& o) const {
    return Code == o.Code && Message == o.Message && Data == o.Data;
  }
};

// A fresh Error record whose Data holds the retryable flag and the user
// message (an empty user message is replaced by the message).
Error NewErrorRecord(int code, std::string message, std::string userMessage = "",
                     bool retryable = false);
// The same record, carried inside an Err.
Err NewError(int code, std::string message, std::string userMessage = "", bool retryable = false);

// Carries a record inside an Err. A record without Data gets it here (with
// UserMessage = Message), so the record is complete before the Err is
// shared and readers never change it. The shared_ptr form keeps the
// record's identity: every holder of the Err sees the same record.
Err MakeError(Error e);
Err MakeError(std::shared_ptr<Error> e);

// Turns any error into an Error:
//   no error                      -> null
//   an Error anywhere in the chain -> that very record (its Data was filled
//                                     by MakeError)
//   cancellation in the chain     -> new -32001 "cancelled" / "Đã huỷ"
//   deadline in the chain         -> new -32005 "engine_timeout" / "Hết thời gian chờ"
//   anything else                 -> new -32099 <text> / "Lỗi nội bộ: <text>"
std::shared_ptr<Error> AsError(const Err& err);

// The command line's exit code for an error (0 for no error; see the table
// in errors.cpp).
int ExitCode(const Err& err);

}  // namespace kavo::contract
