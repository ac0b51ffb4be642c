// JSON nested deeper than any real record (an attacker's 400 000 levels, or
// just past the parser's limit) is refused as invalid JSON by every route
// that reads a JSON body, and the program keeps serving.
#include <string>
#include <vector>

#include "core/base/json.h"
#include "tests/security/suite.h"

namespace kavo::e2e {
namespace {

class DeepJson : public SecurityTest {};

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(DeepJson, RequestBodiesNestedTooDeepAreInvalidJson) {
  struct Case {
    const char* name;
    const char* target;
    std::string body;
  } cases[] = {
      {"job input, 400 000 levels", "/api/jobs",
       R"({"cap":"binecho.image","input":{"prompt":"x","deep":)" + Nested(400000) + "}}"},
      {"job input, just past the limit", "/api/jobs",
       R"({"cap":"binecho.image","input":{"prompt":"x","deep":)" + Nested(kMaxJsonDepth) + "}}"},
      {"job input, unbalanced 100 KB", "/api/jobs",
       R"({"cap":"binecho.image","input":)" + std::string(100 * 1024, '[')},
      {"plugin call params", "/api/plugins/bin-echo/call", R"({"method":"echo.ping","params":)" + Nested(400000) + "}"},
      {"install path", "/api/plugins/install", R"({"path":)" + Nested(400000) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.body.size(), 1048576u) << "must stay under the body cap to reach the parser";
    RawResponse r = Send("POST", c.target, Auth({{"Content-Type", "application/json"}}), c.body);
    ExpectError(r, 400, -32700, "invalid_json", "Dữ liệu JSON không hợp lệ");
    ASSERT_TRUE(Core().Alive()) << Core().Output();
  }
  // Nesting within the limit is ordinary input.
  RawResponse ok = Send("POST", "/api/jobs", Auth({{"Content-Type", "application/json"}}),
                        R"({"cap":"binecho.image","input":{"prompt":"x","deep":)" + Nested(100) + "}}");
  EXPECT_EQ(ok.status, 202) << ok.body;
  EXPECT_EQ(Send("GET", "/api/health", Auth()).status, 200);
}

}  // namespace
}  // namespace kavo::e2e
