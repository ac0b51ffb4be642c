// Wire records: request lines, message decoding, the method-not-found answer.
#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/pluginmgr/rpc.h"

namespace kavo::pluginmgr {
namespace {

TEST(RpcTest, EncodeRequestShape) {
  auto line = EncodeRequest("c-1", "health", Json());
  ASSERT_TRUE(line.ok());
  // The whole line is compared, which pins the member order, the {} written for null params and
  // the closing line feed.
  EXPECT_EQ(line.value(), "{\"jsonrpc\":\"2.0\",\"id\":\"c-1\",\"method\":\"health\",\"params\":{}}\n");
  auto multi = EncodeRequest("c-2", "x.y", Json{{"t", "a\nb"}});
  EXPECT_EQ(multi.value(), "{\"jsonrpc\":\"2.0\",\"id\":\"c-2\",\"method\":\"x.y\",\"params\":{\"t\":\"a\\nb\"}}\n");
  // The bytes ff fe are not valid UTF-8, so strict dumping throws and the Result carries the
  // error.
  auto bad = EncodeRequest("c-3", "x.y", Json{{"t", std::string("\xff\xfe")}});
  EXPECT_FALSE(bad.ok());
}

// Covers absent, null, differently cased and wrongly typed members. hasId and method are compared
// only for lines that decode, so their values in failing rows have no effect.
TEST(RpcTest, DecodeMessageTable) {
  struct Case {
    const char* line;
    bool decodes;
    bool hasId;
    const char* method;
  } cases[] = {
      {"{}", true, false, ""},
      {"{\"id\":null,\"result\":1}", true, false, ""},
      {"{\"ID\":\"c-1\",\"Result\":{\"a\":1}}", true, true, ""},
      {"{\"method\":\"mystery\"}", true, false, "mystery"},
      {"{\"method\":5}", false, false, ""},
      {"{\"jsonrpc\":2}", false, false, ""},
      {"{\"id\":\"c-1\",\"error\":{\"code\":\"x\"}}", false, false, ""},
      {"[1,2]", false, false, ""},
      {"not json", false, false, ""},
      {"null", true, false, ""},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessage(c.line);
    EXPECT_EQ(m.ok(), c.decodes) << c.line;
    if (!m.ok()) continue;
    EXPECT_EQ(m->HasID(), c.hasId) << c.line;
    EXPECT_EQ(m->method, c.method) << c.line;
  }
}

// A numeric id must come back as 5, not as the string "5". Comparing the re-dumped text also fixes
// the order error, id, jsonrpc.
TEST(RpcTest, MethodNotFoundEchoesIdAsReceived) {
  auto line = EncodeMethodNotFound(Json(5), "core.hello");
  ASSERT_TRUE(line.ok());
  auto j = ParseJson(line.value());
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(Dump(j.value()),
            "{\"error\":{\"code\":-32601,\"message\":\"method not found: core.hello\",\"data\":{"
            "\"retryable\":false,\"userMessage\":\"Core không hỗ trợ yêu cầu này\"}},\"id\":5,"
            "\"jsonrpc\":\"2.0\"}");
}

}  // namespace
}  // namespace kavo::pluginmgr
