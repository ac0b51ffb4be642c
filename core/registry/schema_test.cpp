/*
 * Pins down Validate through its result: the error list with its order and Vietnamese texts, the
 * filled-in copy, and the untouched input of the caller. Schemas and inputs are written as JSON
 * text and parsed by J, while Errors builds an expected list. One table drives the type, bound and
 * enum rules; separate tests cover null and wrong-shaped schemas, required names with defaults,
 * and nesting.
 */
#include "core/registry/schema.h"

#include <gtest/gtest.h>

namespace kavo::registry {
namespace {

using contract::FieldError;

Json J(const std::string& text) { return Json::parse(text); }

std::vector<FieldError> Errors(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<FieldError> out;
  for (auto& [f, m] : list) out.push_back({f, m});
  return out;
}

// Json() and Json(nullptr) are both null, the case in which Validate returns its copy before
// building a Validator.
TEST(Validate, NoSchemaAcceptsEverything) {
  Json input = J(R"({"b":1,"a":[null]})");
  for (const Json& schema : {Json(), Json(nullptr)}) {
    auto r = Validate(schema, input);
    EXPECT_TRUE(r.Errors.empty());
    EXPECT_EQ(r.Input, input);
  }
  EXPECT_EQ(Validate(Json(), Json()).Input, Json::object());
}

TEST(Validate, SchemaNotAnObject) {
  auto r = Validate(J("[1]"), J(R"({"a":1})"));
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].Field, "");
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(r.Errors[0].Message.rfind("Schema không hợp lệ: ", 0), 0u);
  EXPECT_EQ(r.Input, J(R"({"a":1})"));
}

// Names are visited as count, flag, missing, prompt, seed, style, which puts missing before prompt
// in the errors. The null count takes its default 2, flag false and seed 0 count as present, the
// empty prompt counts as missing, and the 7 in required is skipped because it is not a text.
TEST(Validate, RequiredDefaultsAndUnknownMembers) {
  Json schema = J(R"({"type":"object","required":["prompt","count","flag","seed","missing", 7],
    "properties":{"prompt":{"type":"string"},"count":{"type":"integer","default":2},
                  "flag":{"type":"boolean"},"seed":{"type":"integer"},
                  "style":{"type":"object","default":{"k":[1,2]}}}})");
  Json input = J(R"({"prompt":"","flag":false,"seed":0,"extra":"kept","count":null})");
  Json before = input;
  auto r = Validate(schema, input);
  EXPECT_EQ(r.Errors, Errors({{"missing", "Bắt buộc"}, {"prompt", "Bắt buộc"}}));
  EXPECT_EQ(input, before) << "caller's object must stay untouched";
  EXPECT_EQ(r.Input["count"], 2);
  EXPECT_EQ(r.Input["extra"], "kept");
  EXPECT_EQ(r.Input["style"], J(R"({"k":[1,2]})"));
  // The default is a copy: changing the result never reaches the schema.
  r.Input["style"]["k"].push_back(3);
  EXPECT_EQ(schema["properties"]["style"]["default"], J(R"({"k":[1,2]})"));
}

// In these rows 2.5 with minimum 3 gives just the integer message, since a wrong type ends the
// checks. A bound prints as 100000000 while an enum entry of 1000000 prints as 1e+06, because the
// two go through different formatters.
TEST(Validate, TypeMessagesAndBounds) {
  struct Case {
    const char* schema;
    const char* value;
    std::vector<const char*> want;
  } cases[] = {
      {R"({"type":"integer"})", "2.5", {"Phải là số nguyên"}},
      {R"({"type":"integer","minimum":3})", "2.5", {"Phải là số nguyên"}},
      {R"({"type":"integer","maximum":1})", "2.0", {"Phải ≤ 1"}},
      {R"({"type":"integer"})", "2.0", {}},
      {R"({"type":"integer"})", R"("5")", {"Phải là số nguyên"}},
      {R"({"type":"number"})", R"("5")", {"Phải là số"}},
      {R"({"type":"number","minimum":0.5,"maximum":100000000})", "0.25", {"Phải ≥ 0.5"}},
      {R"({"type":"number","maximum":100000000})", "1e9", {"Phải ≤ 100000000"}},
      {R"({"type":"number","minimum":"3"})", "1", {}},
      {R"({"type":"string","minLength":4})", R"("Việt")", {}},
      {R"({"type":"string","maxLength":3})", R"("Việt")", {"Tối đa 3 ký tự"}},
      {R"({"type":"string","minLength":5})", R"("ấởữ")", {"Tối thiểu 5 ký tự"}},
      {R"({"type":"string"})", "1", {"Phải là chuỗi"}},
      {R"({"type":"boolean"})", "0", {"Phải là true/false"}},
      {R"({"type":"object"})", "[]", {"Phải là object"}},
      {R"({"type":"array"})", "{}", {"Phải là mảng"}},
      {R"({"type":"array","minItems":2,"maxItems":0})", "[1]", {"Cần ít nhất 2 phần tử", "Tối đa 0 phần tử"}},
      {R"({"type":"weird"})", "1", {}},
      {R"({"enum":[1,"a",true]})", "1.0", {}},
      {R"({"enum":["a","b"]})", "1", {"Giá trị phải thuộc: a, b"}},
      {R"({"enum":[1.5,1000000,false]})", "2", {"Giá trị phải thuộc: 1.5, 1e+06, false"}},
      {R"({"type":"string","enum":["a"]})", "1", {"Phải là chuỗi"}},
      {R"({"enum":[{"a":1,"b":[1]}]})", R"({"b":[1.0],"a":1})", {}},
      {R"({"enum":[{"a":1}]})", R"({"a":"1"})", {"Giá trị phải thuộc: map[a:1]"}},
  };
  for (const auto& c : cases) {
    // Wraps the row as the single property v, so each message is expected under the path "v". No
    // row has a default, hence the value must come back unchanged.
    Json schema = J(R"({"properties":{"v":)" + std::string(c.schema) + "}}");
    auto r = Validate(schema, J(R"({"v":)" + std::string(c.value) + "}"));
    std::vector<FieldError> want;
    for (const char* m : c.want) want.push_back({"v", m});
    EXPECT_EQ(r.Errors, want) << c.schema << " with " << c.value;
    EXPECT_EQ(r.Input["v"], J(c.value)) << "value keeps its type";
    // The equality above compares numbers by value and would accept 2 for 2.0, so the float type
    // needs its own check.
    if (std::string(c.value) == "2.0") {
      EXPECT_TRUE(r.Input["v"].is_number_float());
    }
  }
}

// The names come as a, b, shots at the root, as a, z within b, and as name, w within shots[2],
// whatever order the JSON text uses.
TEST(Validate, NestedPathsAndOrder) {
  Json schema = J(R"({"properties":{
    "shots":{"type":"array","items":{"type":"object","required":["name"],
      "properties":{"name":{"type":"string"},"w":{"type":"integer","default":512}}}},
    "b":{"type":"object","properties":{"z":{"type":"number"},"a":{"type":"string"}}},
    "a":{"type":"integer"}}})");
  Json input = J(R"({"shots":[{"name":"x"},null,{"w":"big"}],"b":{"z":"no","a":3},"a":"x"})");
  auto r = Validate(schema, input);
  EXPECT_EQ(r.Errors, Errors({{"a", "Phải là số nguyên"},
                            {"b.a", "Phải là chuỗi"},
                            {"b.z", "Phải là số"},
                            {"shots[1]", "Không được rỗng"},
                            {"shots[2].name", "Bắt buộc"},
                            {"shots[2].w", "Phải là số nguyên"}}));
  EXPECT_EQ(r.Input["shots"][0], J(R"({"name":"x","w":512})"));
  EXPECT_TRUE(r.Input["shots"][1].is_null());
  EXPECT_EQ(input["shots"][0], J(R"({"name":"x"})"));
  // Two runs give the same list.
  EXPECT_EQ(Validate(schema, input).Errors, r.Errors);
}

// An array as properties, a text as required and an array as items each switch their keyword off,
// so nothing is checked.
TEST(Validate, WrongShapedKeywordsAreIgnored) {
  auto r = Validate(J(R"({"properties":[1],"required":"a"})"), J(R"({"x":1})"));
  EXPECT_TRUE(r.Errors.empty());
  r = Validate(J(R"({"properties":{"l":{"type":"array","items":[{"type":"string"}]}}})"), J(R"({"l":[1]})"));
  EXPECT_TRUE(r.Errors.empty());
}

}  // namespace
}  // namespace kavo::registry
