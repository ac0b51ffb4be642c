/*
 * Checks an input object against a schema and returns a copy with defaults filled in, along with
 * the problems found. Validate copies the input's members, then hands the copy to a Validator,
 * whose Object and Value methods call each other down the schema: Object walks the members of one
 * object, Value checks a single value and returns it. Both append to one error list, so a problem
 * in one member does not stop the checks of the next.
 */
#include "core/registry/schema.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/base/text.h"

namespace kavo::registry {

namespace {

// Numeric value of a JSON number of any representation.
bool Number(const Json& v, double* out) {
  if (!v.is_number()) return false;
  *out = v.get<double>();
  return true;
}

// A bound keyword's value, when it is a number.
bool Bound(const Json& schema, const char* key, double* out) {
  // False for a missing keyword as well as a non-numeric one, so callers can join it to the
  // comparison with && and skip the check: "minimum":"3" sets no limit.
  auto it = schema.find(key);
  return it != schema.end() && Number(*it, out);
}

// Deep equality where members match by name regardless of order and numbers
// compare by value.
bool DeepEqual(const Json& a, const Json& b) {
  // Has to come before the type check, because the JSON library keeps integers and floats as
  // different types and 1 would otherwise differ from 1.0.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each name of a in b is enough; b cannot hold an extra one.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !DeepEqual(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!DeepEqual(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// An enum entry that is a number matches any number of the same value.
bool EqualJSON(const Json& entry, const Json& value) {
  if (entry.is_number()) return value.is_number() && entry.get<double>() == value.get<double>();
  return DeepEqual(entry, value);
}

// The default text form of a value: texts without quotes, numbers in
// shortest form, true/false.
std::string PlainText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return FormatFloatG(v.get<double>());
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::array: {
      std::vector<std::string> parts;
      for (const Json& e : v) parts.push_back(PlainText(e));
      return "[" + Join(parts, " ") + "]";
    }
    case Json::value_t::object: {
      std::vector<std::string> parts;
      for (auto it = v.begin(); it != v.end(); ++it) parts.push_back(it.key() + ":" + PlainText(it.value()));
      std::sort(parts.begin(), parts.end());
      return "map[" + Join(parts, " ") + "]";
    }
    default:
      return Dump(v);
  }
}

std::string JoinPath(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "." + name;
}

class Validator {
 public:
  std::vector<contract::FieldError> errors;

  // Expects obj to be an object already. Visits declared and required names together, so members
  // the schema does not mention stay as they are, and a required name without a declaration is
  // checked only for being there and not being an empty text.
  void Object(const std::string& path, const Json& schema, Json& obj) {
    static const Json kNoProps = Json::object();
    const Json* props = &kNoProps;
    if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) props = &*it;
    std::set<std::string> required;
    if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
      for (const Json& r : *it) {
        if (r.is_string()) required.insert(r.get<std::string>());
      }
    }
    std::set<std::string> names(required);
    for (auto it = props->begin(); it != props->end(); ++it) names.insert(it.key());

    for (const std::string& name : names) {  // std::set: ascending byte order
      std::string p = JoinPath(path, name);
      bool isRequired = required.count(name) > 0;
      auto propIt = props->find(name);
      const Json* prop = propIt != props->end() ? &*propIt : nullptr;
      auto member = obj.find(name);
      // A null counts as missing here, so it can still take the default below. false and 0 count
      // as present; an empty text does not when the name is required, and it gets the error
      // instead of the default.
      if (member != obj.end() && !member->is_null()) {
        if (member->is_string() && member->get_ref<const std::string&>().empty() && isRequired) {
          Record(p, "Bắt buộc");
        } else if (prop != nullptr) {
          *member = Value(p, *prop, std::move(*member));
        }
        continue;
      }
      if (prop != nullptr && prop->is_object()) {
        // The default goes in without being checked against prop, and it satisfies required, as
        // the continue skips the error below.
        if (auto def = prop->find("default"); def != prop->end()) {
          obj[name] = *def;  // a deep copy: later changes of the schema never show
          continue;
        }
      }
      if (isRequired) Record(p, "Bắt buộc");
    }
  }

  // A value of the wrong type gets one message and returns at once, before bounds and enum. A
  // broken bound lets the checks go on, so minItems 2 with maxItems 0 reports both for [1].
  Json Value(const std::string& path, const Json& schema, Json v) {
    if (!schema.is_object()) return v;
    // Stays empty when type is absent or not a text. Like an unknown name such as "weird", that
    // matches no branch below and leaves just the enum check.
    std::string type;
    if (auto it = schema.find("type"); it != schema.end() && it->is_string()) type = it->get<std::string>();
    double lo = 0, hi = 0;

    if (type == "array") {
      if (!v.is_array()) {
        Record(path, "Phải là mảng");
        return v;
      }
      double n = static_cast<double>(v.size());
      if (Bound(schema, "minItems", &lo) && lo > n) Record(path, "Cần ít nhất " + FormatFloatPlain(lo) + " phần tử");
      if (Bound(schema, "maxItems", &hi) && n > hi) Record(path, "Tối đa " + FormatFloatPlain(hi) + " phần tử");
      if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
        Json out = Json::array();
        for (size_t i = 0; i < v.size(); ++i) {
          std::string ip = Sprintf("%s[%zu]", path.c_str(), i);
          // Unlike a null member, a null item is an error; it still goes into out so that later
          // items keep their index.
          if (v[i].is_null()) {
            Record(ip, "Không được rỗng");
            out.push_back(nullptr);
          } else {
            out.push_back(Value(ip, *items, std::move(v[i])));
          }
        }
        v = std::move(out);
      }
    } else if (type == "number" || type == "integer") {
      const char* wrong = type == "integer" ? "Phải là số nguyên" : "Phải là số";
      double x = 0;
      if (!Number(v, &x)) {
        Record(path, wrong);
        return v;
      }
      if (type == "integer" && x != std::trunc(x)) {
        Record(path, wrong);
        return v;
      }
      if (Bound(schema, "minimum", &lo) && x < lo) Record(path, "Phải ≥ " + FormatFloatPlain(lo));
      if (Bound(schema, "maximum", &hi) && x > hi) Record(path, "Phải ≤ " + FormatFloatPlain(hi));
    } else if (type == "object") {
      if (!v.is_object()) {
        Record(path, "Phải là object");
        return v;
      }
      Json copy = v;
      Object(path, schema, copy);
      v = std::move(copy);
    } else if (type == "string") {
      if (!v.is_string()) {
        Record(path, "Phải là chuỗi");
        return v;
      }
      // Counts characters, not bytes, so "Việt" has length 4.
      double n = static_cast<double>(Utf8Count(v.get_ref<const std::string&>()));
      if (Bound(schema, "minLength", &lo) && n < lo) Record(path, "Tối thiểu " + FormatFloatPlain(lo) + " ký tự");
      if (Bound(schema, "maxLength", &hi) && n > hi) Record(path, "Tối đa " + FormatFloatPlain(hi) + " ký tự");
    } else if (type == "boolean") {
      if (!v.is_boolean()) {
        Record(path, "Phải là true/false");
        return v;
      }
    }

    if (auto en = schema.find("enum"); en != schema.end() && en->is_array() && !en->empty()) {
      bool found = false;
      std::vector<std::string> texts;
      for (const Json& entry : *en) {
        found = found || EqualJSON(entry, v);
        texts.push_back(PlainText(entry));
      }
      if (!found) Record(path, "Giá trị phải thuộc: " + Join(texts, ", "));
    }
    return v;
  }

 private:
  void Record(const std::string& path, std::string msg) { errors.push_back({path, std::move(msg)}); }
};

}  // namespace

// The root is treated as an object whatever its own type or enum says, since Object reads neither.
// An input that is not an object is replaced by an empty one, so required names without a default
// are then reported.
Validated Validate(const Json& schema, const Json& input) {
  Validated out;
  out.Input = Json::object();
  if (input.is_object()) {
    for (auto it = input.begin(); it != input.end(); ++it) out.Input[it.key()] = it.value();
  }
  if (schema.is_null()) return out;
  if (!schema.is_object()) {
    out.Errors.push_back({"", std::string("Schema không hợp lệ: ") + "cannot decode " + schema.type_name() +
                                  " as an object"});
    return out;
  }
  Validator v;
  v.Object("", schema, out.Input);
  out.Errors = std::move(v.errors);
  return out;
}

}  // namespace kavo::registry
