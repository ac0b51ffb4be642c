#include "core/base/json.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

TEST(Json, FindMemberPrefersExactThenIgnoresCase) {
  Json j = Json::parse(R"({"Name":1,"name":2,"OTHER":3})");
  EXPECT_EQ(*FindMember(j, "name"), 2);
  EXPECT_EQ(*FindMember(j, "other"), 3);
  EXPECT_EQ(FindMember(j, "missing"), nullptr);
  EXPECT_EQ(FindMember(Json::array(), "x"), nullptr);
}

TEST(Json, TypedReadsReportWrongTypesAndLeaveAbsentFieldsAlone) {
  Json j = Json::parse(R"({"s":"x","b":true,"i":3,"f":2.0,"l":["a"],"n":null,"bad":1.5})");
  std::string s = "keep";
  bool b = false;
  int64_t i = 0;
  std::vector<std::string> l;
  EXPECT_FALSE(ReadString(j, "S", &s));
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(ReadString(j, "n", &s));
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(ReadBool(j, "b", &b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(ReadInt(j, "f", &i));
  EXPECT_EQ(i, 2);
  EXPECT_TRUE(ReadInt(j, "bad", &i));
  EXPECT_TRUE(ReadString(j, "i", &s));
  EXPECT_FALSE(ReadStringList(j, "l", &l));
  EXPECT_EQ(l, std::vector<std::string>{"a"});
}

TEST(Json, EmptyValuesAndWriters) {
  for (const char* empty : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_TRUE(IsEmptyValue(Json::parse(empty))) << empty;
  }
  for (const char* full : {"true", "1", "-0.5", "\"x\"", "[0]", "{\"a\":null}"}) {
    EXPECT_FALSE(IsEmptyValue(Json::parse(full))) << full;
  }
  Json o = Json::object();
  PutOmitEmpty(o, "z", std::string());
  PutOmitEmpty(o, "b", std::string("v"));
  PutOmitEmpty(o, "a", int64_t{0});
  o["list"] = StringArray({});
  EXPECT_EQ(Dump(o), R"({"b":"v","list":[]})");  // insertion order, [] not null
}

TEST(Json, DumpEscapesForHtmlAndReplacesInvalidUtf8) {
  Json j = {{"t", "<b>&\u2028ả"}};
  EXPECT_EQ(DumpHTMLSafe(j), R"({"t":"\u003cb\u003e\u0026\u2028ả"})");
  Json bad = {{"t", std::string("a\xFF")}};
  EXPECT_EQ(Dump(bad), "{\"t\":\"a\xEF\xBF\xBD\"}");
  EXPECT_FALSE(ParseJson("{").ok());
  EXPECT_EQ(*ParseJson(" [1] "), Json::parse("[1]"));
}

}  // namespace
}  // namespace kavo
