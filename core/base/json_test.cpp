/*
 * Checks member lookup, typed reads, compact and HTML-safe writing and the two parse forms,
 * largely through tables of inputs and expected results. An Err converts to true when it holds an
 * error, so EXPECT_FALSE around a Read call means the read succeeded and EXPECT_TRUE that it was
 * refused. The depth cases build their texts with Nested from kMaxJsonDepth, so they follow the
 * limit if it changes.
 */
#include "core/base/json.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

TEST(Json, FindMemberPrefersExactThenIgnoresCase) {
  // Holds both spellings with the inexact one first, so a lookup that took the first match
  // ignoring case would give 1 instead of 2.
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
  // `s` still holds "x" from the read before, and the null member must not clear it.
  EXPECT_FALSE(ReadString(j, "n", &s));
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(ReadBool(j, "b", &b));
  EXPECT_TRUE(b);
  // 2.0 is stored as a float yet counts as a whole number; 1.5 below does not.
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
  // [0] and {"a":null} are not empty because only the number of elements matters, not what they
  // hold.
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
  // The last letter is non-ASCII but not among the escaped characters, so it comes through as it
  // is, while U+2028 turns into its escape.
  Json j = {{"t", "<b>&\u2028ả"}};
  EXPECT_EQ(DumpHTMLSafe(j), R"({"t":"\u003cb\u003e\u0026\u2028ả"})");
  Json bad = {{"t", std::string("a\xFF")}};
  EXPECT_EQ(Dump(bad), "{\"t\":\"a\xEF\xBF\xBD\"}");
  EXPECT_FALSE(ParseJson("{").ok());
  EXPECT_EQ(*ParseJson(" [1] "), Json::parse("[1]"));
}

// Nested arrays and objects `depth` levels deep around a scalar.
std::string Nested(int depth, bool objects = false) {
  // Nested(2) gives [[1]] and Nested(2, true) gives {"a":{"a":1}}; the scalar adds no level. No
  // white space is written, so a parsed value dumps back to the very same text.
  std::string s;
  for (int i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  s += "1";
  for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

TEST(Json, ParseRefusesNestingBeyondTheDepthLimit) {
  // The mixed case is one object around 512 arrays, 513 levels in all. The wide case holds two
  // arms of 511 inside one array, 512 at the deepest; it passes only because closing a level
  // lowers the count, or the second arm would reach 1023.
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", Nested(kMaxJsonDepth), true},
      {"objects at the limit", Nested(kMaxJsonDepth, true), true},
      {"arrays one past the limit", Nested(kMaxJsonDepth + 1), false},
      {"objects one past the limit", Nested(kMaxJsonDepth + 1, true), false},
      {"mixed past the limit", "{\"x\":" + Nested(kMaxJsonDepth) + "}", false},
      // Unbalanced: the parser must stop at the limit, not at the missing end.
      {"100 KB of [", std::string(100 * 1024, '['), false},
      {"deep but wide", "[" + Nested(kMaxJsonDepth - 1) + "," + Nested(kMaxJsonDepth - 1) + "]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseJson(c.text);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) continue;
    Json copy = *r;  // copying and writing recurse: must be safe for anything parsed
    EXPECT_EQ(Dump(copy), c.text);
  }
  // The error has to mention nesting, which shows that the depth check refused the text and not a
  // syntax error.
  auto deep = ParseJson(Nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.err().Text().find("nesting"), std::string::npos) << deep.err().Text();
  // A smaller limit for callers that want one.
  EXPECT_TRUE(ParseJson(Nested(3), 3).ok());
  EXPECT_FALSE(ParseJson(Nested(4), 3).ok());
}

TEST(Json, ParsePrefixReadsTheFirstValueOnly) {
  struct Case {
    std::string text;
    bool ok;
    std::string value;  // compact form of the value read
  } cases[] = {
      {R"({"a":1} trailing garbage)", true, R"({"a":1})"},
      {"[1][2]", true, "[1]"},
      {"  \"s\"  ", true, R"("s")"},
      {"", false, ""},
      {"{", false, ""},
      {Nested(kMaxJsonDepth) + "x", true, Nested(kMaxJsonDepth)},
      {Nested(kMaxJsonDepth + 1), false, ""},
      {std::string(100 * 1024, '['), false, ""},
  };
  for (const Case& c : cases) {
    // Cut short because one of the texts is 102400 characters long.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = ParseJsonPrefix(c.text);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? Dump(*r) : r.err().Text());
    if (c.ok) {
      EXPECT_EQ(Dump(*r), c.value);
    }
  }
  // The whole-text form refuses what follows the value.
  EXPECT_FALSE(ParseJson("[1][2]").ok());
}

TEST(Json, IntegerReadsRefuseValuesOutOfRange) {
  // big32 is 2^32 + 1, which would shrink to 1 in 32 bits, and edge is 2^63 as a double, the first
  // value past int64_t. Every key is read through both ReadInt overloads.
  Json j = ParseJson(R"({"big32":4294967297,"neg32":-2147483649,"max32":2147483647,"min32":-2147483648,
      "u64":18446744073709551615,"max64":9223372036854775807,"min64":-9223372036854775808,
      "huge":1e300,"nhuge":-1e300,"edge":9223372036854775808.0,"whole":3.0,"frac":2.5})")
               .value();
  struct Case {
    const char* key;
    bool ok32, ok64;
    int64_t want;  // when ok64
  } cases[] = {
      {"big32", false, true, 4294967297},
      {"neg32", false, true, -2147483649},
      {"max32", true, true, 2147483647},
      {"min32", true, true, -2147483648LL},
      {"u64", false, false, 0},
      {"max64", false, true, INT64_MAX},
      {"min64", false, true, INT64_MIN},
      {"huge", false, false, 0},
      {"nhuge", false, false, 0},
      {"edge", false, false, 0},
      {"whole", true, true, 3},
      {"frac", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // No row expects 7, so an untouched output can be told from a written one.
    int small = 7;
    int64_t wide = 7;
    Err e32 = ReadInt(j, c.key, &small);
    Err e64 = ReadInt(j, c.key, &wide);
    EXPECT_EQ(!e32, c.ok32) << (e32 ? e32.Text() : std::to_string(small));
    EXPECT_EQ(!e64, c.ok64) << (e64 ? e64.Text() : std::to_string(wide));
    if (c.ok64) {
      EXPECT_EQ(wide, c.want);
    }
    if (c.ok32) {
      EXPECT_EQ(small, c.want);
    }
    if (e32) {
      EXPECT_EQ(small, 7);  // a refused value leaves the field alone
      EXPECT_NE(e32.Text().find(c.key), std::string::npos) << e32.Text();
    }
    if (e64) {
      EXPECT_EQ(wide, 7);
    }
  }
}

}  // namespace
}  // namespace kavo
