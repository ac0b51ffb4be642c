// Internal helpers for the records' JSON forms: typed reads of nested
// records, lists, raw members and timestamps; writers for lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/err.h"
#include "core/base/json.h"
#include "core/base/time.h"

// Returns the error of a read step from the enclosing FromJson.
#define KAVO_READ(expr)                       \
  do {                                        \
    if (::kavo::Err read_err_ = (expr)) {     \
      return read_err_;                       \
    }                                         \
  } while (0)

namespace kavo::contract::detail {

inline Err NotObject(const Json& j, const char* type) {
  return Errorf("json: cannot unmarshal %s into Go value of type %s", j.type_name(), type);
}

inline Err WrongType(std::string_view key, const Json& j, const char* want) {
  return Errorf("json: cannot unmarshal %s into field %.*s of type %s", j.type_name(),
                static_cast<int>(key.size()), key.data(), want);
}

// The member verbatim; a JSON null when absent.
inline void ReadRaw(const Json& obj, std::string_view key, Json* out) {
  const Json* m = FindMember(obj, key);
  *out = m != nullptr ? *m : Json();
}

// A nested record; absent or null leaves `out` as is.
template <typename T>
Err ReadRecord(const Json& obj, std::string_view key, T* out) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return Err();
  auto r = T::FromJson(*m);
  if (!r.ok()) return r.err();
  *out = std::move(r).value();
  return Err();
}

// A nullable record reference; null stays nullopt.
template <typename T>
Err ReadRecord(const Json& obj, std::string_view key, std::optional<T>* out) {
  if (const Json* m = FindMember(obj, key); m == nullptr || m->is_null()) return Err();
  T v;
  if (Err e = ReadRecord(obj, key, &v)) return e;
  *out = std::move(v);
  return Err();
}

template <typename T>
Err ReadRecordList(const Json& obj, std::string_view key, std::vector<T>* out) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return Err();
  if (!m->is_array()) return WrongType(key, *m, "array");
  std::vector<T> v;
  v.reserve(m->size());
  for (const auto& item : *m) {
    auto r = T::FromJson(item);
    if (!r.ok()) return r.err();
    v.push_back(std::move(r).value());
  }
  *out = std::move(v);
  return Err();
}

inline Err ReadOptBool(const Json& obj, std::string_view key, std::optional<bool>* out) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return Err();
  if (!m->is_boolean()) return WrongType(key, *m, "bool");
  *out = m->get<bool>();
  return Err();
}

// The text of the zero time (no time set).
inline constexpr char kZeroTimeText[] = "0001-01-01T00:00:00Z";

// RFC 3339 with up to nine fractional digits; the zero time as kZeroTimeText.
inline std::string FormatTime(const WallTime& t) {
  return t.IsZero() ? std::string(kZeroTimeText) : FormatRFC3339Nano(t);
}

// An RFC 3339 timestamp; absent, null, "" or the zero-time text leave the
// zero time.
inline Err ReadTime(const Json& obj, std::string_view key, WallTime* out) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return Err();
  if (!m->is_string()) return WrongType(key, *m, "time");
  const auto& s = m->get_ref<const std::string&>();
  if (s.empty() || s == kZeroTimeText) return Err();
  auto t = ParseRFC3339(s);
  if (!t.ok()) return t.err();
  *out = *t;
  return Err();
}

// A floating-point member as JSON: whole values are written without a
// fraction (1 rather than 1.0), as readers of these records expect.
inline Json Number(double v) {
  // The range test comes first: converting a double outside int64's range
  // is undefined.
  if (v > -1e15 && v < 1e15 && v == static_cast<double>(static_cast<int64_t>(v))) {
    return static_cast<int64_t>(v);
  }
  return v;
}

// A list of records, [] when empty.
template <typename T>
Json RecordArray(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& item : v) a.push_back(item.ToJson());
  return a;
}

}  // namespace kavo::contract::detail
