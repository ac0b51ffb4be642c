// A capability's input schema as a tool's input schema: extension members
// dropped, titles standing in for missing descriptions, formats outside the
// standard set removed (file formats leave a note for the assistant).
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/text.h"
#include "core/facade/mcp/internal.h"

namespace kavo::mcp {

namespace {

constexpr std::string_view kStandardFormats[] = {
    "date-time", "date",         "time",         "duration",      "email",
    "idn-email", "hostname",     "idn-hostname", "ipv4",          "ipv6",
    "uri",       "uri-reference", "iri",         "iri-reference", "uuid",
    "uri-template", "json-pointer", "relative-json-pointer", "regex"};

// The match is exact and case-sensitive: "date" is found, "Date" is not.
bool StandardFormat(std::string_view f) {
  return std::find(std::begin(kStandardFormats), std::end(kStandardFormats), f) != std::end(kStandardFormats);
}

bool NonEmptyString(const Json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Into an object, or into each object element of an array.
void TransformSchemaOrList(Json& value) {
  if (value.is_object()) {
    TransformNode(value);
  } else if (value.is_array()) {
    for (Json& element : value) {
      if (element.is_object()) TransformNode(element);
    }
  }
}

}  // namespace

// Rewrites the node in place and recurses. The order matters: the title is copied before the
// format is handled, so the file note extends it. {"title":"Ảnh","format":"file-image"} ends with
// the description "Ảnh — đường dẫn file tuyệt đối", its title kept and its format gone.
void TransformNode(Json& node) {
  if (!node.is_object()) return;
  // erase returns the next position, so the iterator is advanced only past members that stay.
  for (auto it = node.begin(); it != node.end();) {
    if (HasPrefix(it.key(), "x-")) {
      it = node.erase(it);
    } else {
      ++it;
    }
  }
  if (NonEmptyString(node, "title") && !NonEmptyString(node, "description")) {
    node["description"] = node["title"];
  }
  if (auto it = node.find("format"); it != node.end() && it->is_string()) {
    // Copied because the erase below destroys the member, and the name is still needed to choose
    // the note.
    std::string format = it->get<std::string>();
    if (!StandardFormat(format)) {
      node.erase(it);
      if (format == "file" || format == "path" || HasPrefix(format, "file-")) {
        node["description"] = NonEmptyString(node, "description")
                                  ? node["description"].get<std::string>() + " — đường dẫn file tuyệt đối"
                                  : std::string("Đường dẫn file tuyệt đối");
      }
    }
  }
  // The map itself is not passed to TransformNode, since its keys are property names: a property
  // called "x-axis" must survive.
  if (auto it = node.find("properties"); it != node.end() && it->is_object()) {
    for (auto& [name, property] : it->items()) {
      if (property.is_object()) TransformNode(property);
    }
  }
  // Values may also be booleans, which pass through untouched, as in "additionalProperties":
  // false.
  for (const char* key : {"items", "additionalProperties", "not"}) {
    if (auto it = node.find(key); it != node.end()) TransformSchemaOrList(*it);
  }
  for (const char* key : {"anyOf", "oneOf", "allOf", "prefixItems"}) {
    if (auto it = node.find(key); it != node.end() && it->is_array()) TransformSchemaOrList(*it);
  }
  for (const char* key : {"$defs", "definitions"}) {
    if (auto it = node.find(key); it != node.end() && it->is_object()) {
      for (auto& [name, definition] : it->items()) {
        if (definition.is_object()) TransformNode(definition);
      }
    }
  }
}

// Works on a copy. Params that are not an object give {"properties":{},"type":"object"}. The
// defaults go in before the sort so that they land in order too, and an existing type is kept
// whatever it is.
Json TransformSchema(const Json& params) {
  Json root = params.is_object() ? params : Json::object();
  TransformNode(root);
  if (!root.contains("type")) root["type"] = "object";
  if (!root.contains("properties")) root["properties"] = Json::object();
  SortMembers(root);
  return root;
}

// Array elements keep their order; only members of objects are sorted, at every depth.
void SortMembers(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) SortMembers(element);
    return;
  }
  if (!value.is_object()) return;
  std::vector<std::pair<std::string, Json>> members;
  members.reserve(value.size());
  for (auto& [key, member] : value.items()) members.emplace_back(key, std::move(member));
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Emptied before refilling: the old values were moved out, and assigning to keys already present
  // would leave them in their old places.
  value = Json::object();
  for (auto& [key, member] : members) {
    SortMembers(member);
    value[key] = std::move(member);
  }
}

}  // namespace kavo::mcp
