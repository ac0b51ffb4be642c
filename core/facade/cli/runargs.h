// The words after a capability on the command line, mapped onto its input
// object through its JSON Schema: flags for properties, bare words for the
// capability's positional property, an optional JSON file as the base, and
// the reserved flags --out, --json-input, --quiet and --help.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/base/err.h"
#include "core/base/json.h"
#include "core/contract/records.h"

namespace kavo::cli {

// The most read from a --json-input file or from standard input.
inline constexpr int64_t kJSONInputLimit = 64 << 20;

// A wrong word on the command line; its text is the message shown after
// "Lỗi: " (exit code 2).
class UsageError : public ErrPayload {
 public:
  explicit UsageError(std::string message) : message_(std::move(message)) {}
  std::string Text() const override { return message_; }

 private:
  std::string message_;
};
Err MakeUsageError(std::string message);

// The part of a capability's input schema the parser reads.
struct PropSchema {
  Json type;  // a type name, or an array of names
  std::string title;
  std::string description;
  Json enumValues = Json::array();  // "enum"
  Json defaultValue;                // "default"; null when absent
  bool hasDefault = false;
  std::string format;
  std::shared_ptr<PropSchema> items;  // for arrays; may be null

  // "string" unless `type` names another (the first non-"null" name of an
  // array of names).
  std::string TypeName() const;
};

struct ObjSchema {
  std::map<std::string, PropSchema> properties;
  std::vector<std::string> required;

  // Property names in sorted order.
  std::vector<std::string> Names() const;
};

// An empty or undecodable schema reads as far as it decodes.
ObjSchema ParseSchema(const Json& raw);

struct RunArgs {
  Json input = Json::object();
  std::string jsonInput;  // path of --json-input ("-": standard input)
  std::string out;        // --out folder; empty when not given
  bool quiet = false;
  bool help = false;
};

// Reads the --json-input source by name.
using InputReader = std::function<Result<std::string>(const std::string& name)>;

// A flag wins over a bare word, which wins over the JSON file. Errors are
// usage errors; the first one ends parsing.
Result<RunArgs> ParseRunArgs(const std::vector<std::string>& words, const InputReader& read,
                             const contract::CapabilityInfo& cap);

// A flag's text as the property's type (checked against its enumeration).
// `schema` may be null (a property without type: a string).
Result<Json> Coerce(const std::string& name, const PropSchema* schema, const std::string& text);
Result<bool> BoolValue(const std::string& name, const std::string& inline_value, bool has_inline);
bool InEnum(const Json& value, const Json& enumeration);
std::string EnumList(const Json& enumeration);

// Reads at most `limit` bytes of a file; a longer file is an error.
Result<std::string> ReadFileLimit(const std::string& path, int64_t limit);

// A plugin id as the shortcut shows it: without a leading "kavo-".
std::string ShortPluginName(const std::string& plugin);

// The help of one capability: usage lines and its flags.
void PrintCapHelp(std::ostream& out, const contract::CapabilityInfo& cap);

}  // namespace kavo::cli
