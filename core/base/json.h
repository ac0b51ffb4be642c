// JSON helpers over nlohmann::ordered_json (insertion order = the field order
// records are written in). Reading matches member names without regard to
// letter case (an exact match is preferred); writing is compact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/err.h"

namespace kavo {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects a parse accepts. Copying,
// writing, comparing and validating a value recurse once per level, so text
// from outside (request bodies, plugin lines, brain answers, files) must
// never produce a deeper value: 512 levels is far beyond any real schema,
// record or result, and stays well within a worker thread's stack.
inline constexpr int kMaxJsonDepth = 512;

// Parses JSON text holding exactly one value (white space around it is
// allowed). Text nested deeper than `max_depth` is refused as malformed, and
// the parser stops there without reading further. Errors carry the parser's
// explanation.
Result<Json> ParseJson(std::string_view text, int max_depth = kMaxJsonDepth);

// Parses the first JSON value of the text and ignores whatever follows it,
// as a decoder reading one value from a stream does. Same depth rule.
Result<Json> ParseJsonPrefix(std::string_view text, int max_depth = kMaxJsonDepth);

// Compact text; invalid UTF-8 in strings is replaced by U+FFFD.
std::string Dump(const Json& v);
// Compact text that also escapes '<', '>', '&', U+2028 and U+2029 so it can
// be embedded in HTML or script safely.
std::string DumpHTMLSafe(const Json& v);

// The member named `key` of an object: an exact match, else the first
// member whose name equals `key` ignoring letter case. Null when absent or
// when `obj` is not an object.
const Json* FindMember(const Json& obj, std::string_view key);

// True for the values an omit-when-empty member leaves out: false, zero,
// the empty text, null, and empty lists or objects.
bool IsEmptyValue(const Json& v);

// Typed reads of a member (case-insensitive). A member of the wrong type is
// an error naming the member; an absent or null member leaves `out` as is.
Err ReadString(const Json& obj, std::string_view key, std::string* out);
Err ReadBool(const Json& obj, std::string_view key, bool* out);
Err ReadInt(const Json& obj, std::string_view key, int64_t* out);
Err ReadInt(const Json& obj, std::string_view key, int* out);
Err ReadDouble(const Json& obj, std::string_view key, double* out);
Err ReadStringList(const Json& obj, std::string_view key, std::vector<std::string>* out);

// Writers for omit-when-empty members.
inline void PutOmitEmpty(Json& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}
inline void PutOmitEmpty(Json& obj, const char* key, int64_t v) {
  if (v != 0) obj[key] = v;
}
inline void PutOmitEmpty(Json& obj, const char* key, double v) {
  if (v != 0) obj[key] = v;
}
inline void PutOmitEmpty(Json& obj, const char* key, bool v) {
  if (v) obj[key] = v;
}
inline void PutOmitEmptyJson(Json& obj, const char* key, const Json& v) {
  if (!IsEmptyValue(v)) obj[key] = v;
}
// A list of texts, written as [] (never null) when empty.
Json StringArray(const std::vector<std::string>& v);

}  // namespace kavo
