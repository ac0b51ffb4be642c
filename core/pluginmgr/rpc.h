// The wire records of the plugin protocol "kavo-sidecar/1": JSON-RPC 2.0,
// one compact JSON object per line, over the plugin's standard streams.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/err.h"
#include "core/base/json.h"
#include "core/contract/errors.h"

namespace kavo::pluginmgr {

inline constexpr char kProtocol[] = "kavo-sidecar/1";

// Lines read from a plugin may grow to this many bytes before their line
// feed; longer lines fault the plugin.
inline constexpr size_t kMaxLineBytes = 8388608;  // 8 MiB
inline constexpr size_t kReadBufferBytes = 65536;
inline constexpr size_t kWriteQueueSize = 128;

// Encodes a request {"jsonrpc","id","method","params"} followed by one line
// feed. An empty id is omitted; a null params becomes {}. Fails only when
// the params cannot be encoded (e.g. invalid UTF-8 with strict encoding).
Result<std::string> EncodeRequest(std::string_view id, std::string_view method, const Json& params);

// One message read from a plugin.
struct RPCMessage {
  Json id;               // raw; null when absent or the literal null
  std::string method;    // empty when absent
  Json params;           // raw
  Json result;           // raw; null when absent
  std::optional<contract::Error> error;

  bool HasID() const { return !id.is_null(); }
};

// Decodes one trimmed line. Member names match without regard to case; a
// member of the wrong JSON type makes the whole message undecodable.
Result<RPCMessage> DecodeMessage(std::string_view line);

// The answer to a request the plugin sent: {"error","id","jsonrpc"} with
// code -32601, the id echoed exactly as received. Ends with a line feed.
Result<std::string> EncodeMethodNotFound(const Json& id, std::string_view method);

// A plugin's error, normalised: without data it gains data whose user
// message repeats the message (not retryable).
Err PluginError(contract::Error e);

// The error of a request whose context ended first: deadline -> -32005
// "engine_timeout", anything else -> -32001 "cancelled".
Err CtxError(const Err& ctxErr);
inline Err CtxError(const Context& ctx) { return CtxError(ctx.Error()); }

// A fresh coded error with a reason.
Err CodedError(int code, std::string message, std::string reason, std::string userMessage,
               bool retryable);

}  // namespace kavo::pluginmgr
