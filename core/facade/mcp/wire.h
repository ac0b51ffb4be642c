// The JSON-RPC wire of the MCP session: the raw members of a message (ids
// and tokens are echoed exactly as received, never re-encoded), the request
// shape, and the text of outgoing lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/err.h"
#include "core/base/json.h"

namespace kavo::mcp {

// Parses one protocol text (a line, a batch element, a params value). Every
// parse of client input goes through here.
Result<Json> ParseProtocolJson(std::string_view text);

// The members of a JSON object text, each value as its exact text, in the
// order written; keys decoded. Anything but an object gives none.
// REQUIRES: `text` is well-formed JSON (checked by ParseProtocolJson).
std::vector<std::pair<std::string, std::string_view>> RawMembers(std::string_view text);
// The elements of a JSON array text, each as its exact text.
// REQUIRES: as RawMembers.
std::vector<std::string_view> RawElements(std::string_view text);
// The exact text of one member: the last one named exactly `key`, else the
// first whose name equals it without regard to letter case; nullopt when
// there is none.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

// One incoming message.
struct Request {
  std::string method;  // "" when absent
  std::string id;      // raw text; "" when absent
  std::string params;  // raw text; "" when absent

  // Requests carry an id other than null; the rest are notifications.
  bool HasID() const { return !id.empty() && id != "null"; }
};

// A message is a JSON object (or null, which is empty) whose "jsonrpc" and
// "method" members, when present, are strings. The error names what did not
// fit.
Result<Request> ParseRequest(std::string_view text);

// A protocol error. Its text is its message.
struct RpcError {
  int code = 0;
  std::string message;
  Json data;  // null: left out
};

// What a method answers: a result, or an error.
struct Answer {
  Json result;  // null: an empty object is sent
  std::optional<RpcError> error;
};
Answer Fail(int code, std::string message, Json data = Json());

// One response line (with its line feed). `id` is the request's raw id; an
// empty one is written as null.
std::string ResponseLine(std::string_view id, const Answer& answer);
// One notification line; `params` is raw JSON text, left out when empty.
std::string NotificationLine(std::string_view method, std::string_view params);

}  // namespace kavo::mcp
