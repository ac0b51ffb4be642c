#include "core/base/json.h"

#include "core/base/text.h"

namespace kavo {

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Err::New(e.what());
  }
}

std::string Dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string DumpHTMLSafe(const Json& v) {
  // '<', '>', '&' and the two line separators can only occur inside strings
  // of the compact text, so replacing them byte-wise keeps it valid.
  const std::string s = Dump(v);
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

const Json* FindMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    if (EqualFold(m.key(), key)) return &*m;
  }
  return nullptr;
}

bool IsEmptyValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() == 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() == 0;
    case Json::value_t::number_float: return v.get<double>() == 0;
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    default: return false;
  }
}

namespace {

Err TypeError(std::string_view key, const char* want, const Json& got) {
  return Errorf("json: cannot unmarshal %s into field %.*s of type %s", got.type_name(),
                static_cast<int>(key.size()), key.data(), want);
}

}  // namespace

Err ReadString(const Json& obj, std::string_view key, std::string* out) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return Err();
  if (!m->is_string()) return TypeError(key, "string", *m);
  *out = m->get<std::string>();
  return Err();
}

Err ReadBool(const Json& obj, std::string_view key, bool* out) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return Err();
  if (!m->is_boolean()) return TypeError(key, "bool", *m);
  *out = m->get<bool>();
  return Err();
}

Err ReadInt(const Json& obj, std::string_view key, int64_t* out) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return Err();
  if (m->is_number_integer()) {
    *out = m->get<int64_t>();
    return Err();
  }
  if (m->is_number_float()) {
    double d = m->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      *out = static_cast<int64_t>(d);
      return Err();
    }
  }
  return TypeError(key, "int", *m);
}

Err ReadInt(const Json& obj, std::string_view key, int* out) {
  int64_t v = *out;
  if (Err e = ReadInt(obj, key, &v)) return e;
  *out = static_cast<int>(v);
  return Err();
}

Err ReadDouble(const Json& obj, std::string_view key, double* out) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return Err();
  if (!m->is_number()) return TypeError(key, "float64", *m);
  *out = m->get<double>();
  return Err();
}

Err ReadStringList(const Json& obj, std::string_view key, std::vector<std::string>* out) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return Err();
  if (!m->is_array()) return TypeError(key, "[]string", *m);
  std::vector<std::string> v;
  for (const auto& item : *m) {
    if (!item.is_string()) return TypeError(key, "string", item);
    v.push_back(item.get<std::string>());
  }
  *out = std::move(v);
  return Err();
}

Json StringArray(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace kavo
