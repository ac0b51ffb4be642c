/*
 * Pins down how a manifest is decoded, validated and written back, using tables of inputs with the
 * exact texts expected. The rule cases start from one valid manifest, change it as JSON, dump it
 * to text and pass it through ParseManifest, so decoding and validation run together as they would
 * for a real package. Path rules, command selection and derived values are called directly, which
 * lets them see values a full parse would refuse. Nothing is shared between tests: each builds its
 * own manifest or struct. The error texts are part of what is tested, so rewording a message means
 * changing its row here.
 */
#include "core/contract/manifest.h"

#include <functional>

#include <gtest/gtest.h>

#include "core/base/text.h"

namespace kavo::contract {
namespace {

// A manifest that passes every rule; cases break one thing each.
Json ValidManifest() {
  // The literal is fixed and must parse, so value() is taken without a check. It leaves out
  // methods, panels, login and limits, so a case that adds one of them starts with nothing there
  // to clash with.
  return ParseJson(R"({
    "schema": "kavo-plugin/1",
    "id": "kavo-echo",
    "name": "Echo",
    "version": "1.0.0",
    "types": ["image"],
    "entry": {"runtime": "node", "command": "main.js"},
    "requires_cloud_brain": false,
    "requires_login": false,
    "capabilities": [{
      "id": "image.echo",
      "type": "image",
      "title": "Echo",
      "params": {"type": "object", "properties": {"prompt": {"type": "string"}}}
    }]
  })")
      .value();
}

// Returns a reference into `m`, so writing through it edits the manifest itself. It needs at least
// one capability, and the reference must not be used after the capabilities array is replaced or
// grown.
Json& Cap0(Json& m) { return m["capabilities"][0]; }

// One row of the rule table: a change to the valid manifest and the whole error text it must lead
// to.
struct Case {
  const char* name;
  // A std::function and not a plain function pointer, because the name cases capture the long
  // strings built at the top of the test.
  std::function<void(Json&)> edit;
  std::string want;  // "" = valid
};

// Dumps to text first so that the size check and decoder run too, not just Validate. Success gives
// "", the same mark the table uses for a valid manifest, so one comparison covers both outcomes.
std::string ParseError(const Json& j) {
  auto m = ParseManifest(Dump(j));
  return m.ok() ? "" : m.err().Text();
}

// The numbered groups follow the order of the rules. Since only the first violated rule is
// reported, a case must leave every earlier rule satisfied, or its row would see another rule's
// message.
TEST(ManifestValidate, Rules) {
  // Sits exactly on the name limit: 80 characters pass, and the case that appends one more "x"
  // must fail.
  const std::string name80(80, 'x');
  // The same limit in characters that take 3 bytes each in UTF-8. The 80 of them come to 240 bytes
  // and must still pass, so a length check that counted bytes would fail here.
  std::string vn80;
  for (int i = 0; i < 80; ++i) vn80 += "ệ";
  const Case cases[] = {
      {"valid", [](Json&) {}, ""},
      // 1 schema
      {"schema", [](Json& m) { m["schema"] = "kavo-plugin/2"; },
       R"(schema must be "kavo-plugin/1", got "kavo-plugin/2")"},
      {"schema missing", [](Json& m) { m.erase("schema"); },
       R"(schema must be "kavo-plugin/1", got "")"},
      // 2 id
      {"id two chars", [](Json& m) { m["id"] = "ab"; },
       R"(id "ab" invalid (want ^[a-z0-9][a-z0-9-]{2,63}$))"},
      {"id 65 chars", [](Json& m) { m["id"] = std::string(65, 'a'); },
       "id \"" + std::string(65, 'a') + "\" invalid (want ^[a-z0-9][a-z0-9-]{2,63}$)"},
      {"id 64 chars", [](Json& m) { m["id"] = std::string(64, 'a'); }, ""},
      {"id upper", [](Json& m) { m["id"] = "Abc"; },
       R"(id "Abc" invalid (want ^[a-z0-9][a-z0-9-]{2,63}$))"},
      {"id leading hyphen", [](Json& m) { m["id"] = "-abc"; },
       R"(id "-abc" invalid (want ^[a-z0-9][a-z0-9-]{2,63}$))"},
      {"id three letters", [](Json& m) { m["id"] = "abc"; }, ""},
      // 3 name
      {"name blank", [](Json& m) { m["name"] = " \t "; }, "name required, ≤80 chars"},
      {"name nbsp only", [](Json& m) { m["name"] = "\u00a0"; }, "name required, ≤80 chars"},
      {"name 80 ascii", [&](Json& m) { m["name"] = name80; }, ""},
      {"name 81 ascii", [&](Json& m) { m["name"] = name80 + "x"; }, "name required, ≤80 chars"},
      {"name 80 vietnamese", [&](Json& m) { m["name"] = vn80; }, ""},
      {"name 81 vietnamese", [&](Json& m) { m["name"] = vn80 + "ệ"; }, "name required, ≤80 chars"},
      // 4 version
      {"version 1.2", [](Json& m) { m["version"] = "1.2"; }, R"(version "1.2" is not semver)"},
      {"version leading zero", [](Json& m) { m["version"] = "01.2.3"; },
       R"(version "01.2.3" is not semver)"},
      {"version pre+build", [](Json& m) { m["version"] = "1.2.3-beta.1+build.5"; }, ""},
      // 5 types
      {"types empty", [](Json& m) { m["types"] = Json::array(); }, "types required (≥1)"},
      {"types unknown", [](Json& m) { m["types"] = {"image", "music"}; }, R"(unknown type "music")"},
      // 6 runtime
      {"runtime upper", [](Json& m) { m["entry"]["runtime"] = "Node"; },
       R"(entry.runtime "Node" invalid)"},
      // 7 command
      {"command missing", [](Json& m) { m["entry"].erase("command"); }, "entry.command required"},
      {"command null", [](Json& m) { m["entry"]["command"] = nullptr; }, "entry.command: empty path"},
      {"command absolute", [](Json& m) { m["entry"]["command"] = "/bin/sh"; },
       "entry.command: must be relative"},
      {"command number", [](Json& m) { m["entry"]["command"] = 5; },
       "entry.command must be string or non-empty object"},
      {"command empty object",
       [](Json& m) {
         // The base manifest uses node, where a command object has an error of its own. Switching
         // to binary makes the empty object the only thing wrong.
         m["entry"]["runtime"] = "binary";
         m["entry"]["command"] = Json::object();
       },
       "entry.command must be string or non-empty object"},
      {"command object non-text",
       [](Json& m) {
         // The key is a fine platform name; the number as its value is what must be refused. It
         // gets the same message as an empty object.
         m["entry"]["runtime"] = "binary";
         m["entry"]["command"] = {{"linux-amd64", 1}};
       },
       "entry.command must be string or non-empty object"},
      {"command object with node", [](Json& m) { m["entry"]["command"] = {{"linux-amd64", "a"}}; },
       "entry.command object only allowed for runtime binary"},
      {"command object bad path",
       [](Json& m) {
         // The backslash counts as a separator, so "..\x.exe" has ".." as its first segment. The
         // message names the platform key, which tells the author which build is wrong.
         m["entry"]["runtime"] = "binary";
         m["entry"]["command"] = {{"windows-x64", "..\\x.exe"}};
       },
       "entry.command[windows-x64]: must not contain .."},
      {"command object ok",
       [](Json& m) {
         // Backslashes alone are no error: "bin\x.exe" is relative and has no ".." segment, so
         // both builds pass.
         m["entry"]["runtime"] = "binary";
         m["entry"]["command"] = {{"windows-x64", "bin\\x.exe"}, {"linux-amd64", "bin/x"}};
       },
       ""},
      // 8 env
      {"env key bad", [](Json& m) { m["env"] = {{"1ABC", "x"}}; }, R"(env key "1ABC" invalid)"},
      {"env key reserved lower", [](Json& m) { m["env"] = {{"kavo_token", "x"}}; },
       R"(env key "kavo_token" may not override KAVO_*)"},
      {"env ok", [](Json& m) { m["env"] = {{"NODE_ENV", "production"}}; }, ""},
      // 9 login
      {"login missing", [](Json& m) { m["requires_login"] = true; },
       "requires_login=true needs login.label"},
      {"login blank",
       [](Json& m) {
         // A label of spaces counts as no label, so this gives the same message as leaving out
         // login altogether.
         m["requires_login"] = true;
         m["login"] = {{"label", "  "}};
       },
       "requires_login=true needs login.label"},
      // 10 methods
      {"method reserved", [](Json& m) { m["methods"] = {"auth.login"}; },
       R"(methods: "auth.login" is a reserved protocol method)"},
      {"method one part", [](Json& m) { m["methods"] = {"describe"}; },
       R"(methods: "describe" invalid (want ns.verb))"},
      {"method five parts", [](Json& m) { m["methods"] = {"a.b.c.d.e"}; },
       R"(methods: "a.b.c.d.e" invalid (want ns.verb))"},
      {"method with underscore", [](Json& m) { m["methods"] = {"kling.chat", "kling.director_info"}; }, ""},
      {"method segment starting with underscore", [](Json& m) { m["methods"] = {"kling._info"}; },
       R"(methods: "kling._info" invalid (want ns.verb))"},
      {"method duplicate", [](Json& m) { m["methods"] = {"files.list", "files.list"}; },
       R"(methods: duplicate "files.list")"},
      // 11 panels
      {"panel bad id",
       [](Json& m) {
         // The method is listed first so that the panel's upper-case id is the only fault. In the
         // value below, the outer braces are the array, the next pair is one panel, and the
         // innermost are its keys and values.
         m["methods"] = {"files.list"};
         m["panels"] = {{{"id", "P"}, {"title", "t"}, {"method", "files.list"}}};
       },
       R"(panels: id "P" invalid or duplicate)"},
      {"panel duplicate",
       [](Json& m) {
         // Both panels are valid taken alone; only the repeated id is wrong. Bad and repeated ids
         // share one message.
         m["methods"] = {"files.list"};
         m["panels"] = {{{"id", "files"}, {"title", "t"}, {"method", "files.list"}},
                        {{"id", "files"}, {"title", "t"}, {"method", "files.list"}}};
       },
       R"(panels: id "files" invalid or duplicate)"},
      {"panel title",
       [](Json& m) {
         // The id is valid here, so the message can use it to say which panel lacks a title.
         m["methods"] = {"files.list"};
         m["panels"] = {{{"id", "files"}, {"title", ""}, {"method", "files.list"}}};
       },
       "panels[files]: title required"},
      {"panel method reserved not listed",
       [](Json& m) { m["panels"] = {{{"id", "files"}, {"title", "t"}, {"method", "auth.login"}}}; },
       R"(panels[files]: method "auth.login" must be listed in methods)"},
      // 12 dependencies
      {"dep bad id", [](Json& m) { m["dependencies"] = {{{"id", "X"}}}; },
       R"(dependency id "X" invalid)"},
      {"dep self", [](Json& m) { m["dependencies"] = {{{"id", "kavo-echo"}}}; },
       "plugin cannot depend on itself"},
      // 13 limits
      {"limits negative", [](Json& m) { m["limits"] = {{"memoryMB", -1}}; }, "limits must be ≥0"},
      // 14 permissions
      {"permission unknown", [](Json& m) { m["permissions"] = {"network", "camera"}; },
       R"(unknown permission "camera")"},
      // 15 paths
      {"icon drive", [](Json& m) { m["icon"] = "C:\\icon.png"; },
       R"(path "C:\\icon.png": must be relative)"},
      {"skills backslash", [](Json& m) { m["bundles"] = {{"skills", "\\skills"}}; },
       R"(path "\\skills": must be relative)"},
      {"prompts dotdot", [](Json& m) { m["bundles"] = {{"prompts", "a/../../p"}}; },
       R"(path "a/../../p": must not contain ..)"},
      // 16 bootstrap
      {"bootstrap post", [](Json& m) { m["brain"] = {{"bootstrap", {"POST /v1/x"}}}; },
       R"(brain.bootstrap "POST /v1/x" must be "GET /v1/...")"},
      {"bootstrap three words", [](Json& m) { m["brain"] = {{"bootstrap", {"GET /v1/x y"}}}; },
       R"(brain.bootstrap "GET /v1/x y" must be "GET /v1/...")"},
      {"bootstrap admin", [](Json& m) { m["brain"] = {{"bootstrap", {"get  /v1/admin"}}}; },
       R"(brain path "/v1/admin" is forbidden (/v1/admin/*))"},
      {"bootstrap ok", [](Json& m) { m["brain"] = {{"bootstrap", {"get /v1/models"}}}; }, ""},
      // 17 capabilities
      {"caps empty", [](Json& m) { m["capabilities"] = Json::array(); },
       "capabilities required (≥1)"},
      {"caps duplicate",
       [](Json& m) { m["capabilities"].push_back(m["capabilities"][0]); },
       R"(duplicate capability id "image.echo")"},
      {"cap id", [](Json& m) { Cap0(m)["id"] = "echo"; },
       R"(capability "echo": id invalid (want ^[a-z0-9]+(\.[a-z0-9-]+)+$))"},
      {"cap type", [](Json& m) { Cap0(m)["type"] = "music"; },
       R"(capability "image.echo": type "music" invalid)"},
      {"cap title", [](Json& m) { Cap0(m)["title"] = " "; },
       R"(capability "image.echo": title required)"},
      {"cap timeout", [](Json& m) { Cap0(m)["timeoutSec"] = -1; },
       R"(capability "image.echo": timeoutSec must be ≥0)"},
      {"cap retry", [](Json& m) { Cap0(m)["retry"] = {{"max", -1}}; },
       R"(capability "image.echo": retry.max must be ≥0)"},
      {"alias bad target",
       [](Json& m) {
         // Removing params leaves the alias target as the only fault: "gen" has no dot, and a
         // capability id needs at least two parts.
         Cap0(m).erase("params");
         Cap0(m)["alias"] = {{"plugin", "other"}, {"capability", "gen"}};
       },
       R"(capability "image.echo": alias.plugin/alias.capability invalid)"},
      {"alias params null",
       [](Json& m) {
         // A null params counts as not declared, so the alias is accepted. The prompt "../ignored"
         // would break the relative path rule, yet the manifest passes: the prompt of an alias is
         // not checked.
         Cap0(m)["params"] = nullptr;
         Cap0(m)["alias"] = {{"plugin", "other"}, {"capability", "image.gen"}};
         Cap0(m)["prompt"] = "../ignored";
       },
       ""},
      {"alias params empty object",
       [](Json& m) {
         // An empty object, unlike null, does count as declaring params, so the alias is refused.
         Cap0(m)["params"] = Json::object();
         Cap0(m)["alias"] = {{"plugin", "other"}, {"capability", "image.gen"}};
       },
       R"(capability "image.echo": alias capability must not declare params)"},
      {"alias brain",
       [](Json& m) {
         // With params gone, brain is the one member left that an alias may not declare. The brain
         // itself is well formed, so the refusal is about its presence.
         Cap0(m).erase("params");
         Cap0(m)["alias"] = {{"plugin", "other"}, {"capability", "image.gen"}};
         Cap0(m)["brain"] = {{"method", "GET"}, {"path", "/v1/x"}};
       },
       R"(capability "image.echo": alias capability must not declare brain)"},
      {"params missing", [](Json& m) { Cap0(m).erase("params"); },
       R"(capability "image.echo": params (JSON-Schema object) required)"},
      {"params array", [](Json& m) { Cap0(m)["params"] = Json::array(); },
       R"(capability "image.echo": params not an object: json: cannot unmarshal array into Go value of type map[string]interface {})"},
      {"params type array", [](Json& m) { Cap0(m)["params"] = {{"type", "array"}}; },
       R"(capability "image.echo": params.type must be "object")"},
      {"brain method", [](Json& m) { Cap0(m)["brain"] = {{"method", "PUT"}, {"path", "/v1/x"}}; },
       R"(capability "image.echo": brain.method "PUT" must be GET or POST)"},
      {"brain path", [](Json& m) { Cap0(m)["brain"] = {{"method", "post"}, {"path", "/v2/x"}}; },
       R"(capability "image.echo": brain path "/v2/x" must start with /v1/)"},
      {"prompt", [](Json& m) { Cap0(m)["prompt"] = "/p.md"; },
       R"(capability "image.echo": prompt: must be relative)"},
  };
  // Each round takes a new valid manifest, so an edit cannot leak into the next case and rows can
  // be added or moved freely.
  for (const auto& c : cases) {
    // All cases share one EXPECT_EQ, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    Json m = ValidManifest();
    c.edit(m);
    EXPECT_EQ(ParseError(m), c.want);
  }
}

// Covers both ends of decoding: the byte limit, which counts white space too, and text or types
// the decoder cannot accept.
TEST(ParseManifest, SizeLimitAndDecodeErrors) {
  // Pad a valid manifest with white space to exactly the limit.
  std::string text = Dump(ValidManifest());
  // White space after a JSON value is legal, so the padding changes the size and nothing else. The
  // subtraction is unsigned and relies on the valid manifest being shorter than the limit.
  std::string exact = text + std::string(kMaxManifestBytes - text.size(), ' ');
  ASSERT_EQ(exact.size(), 524288u);
  EXPECT_TRUE(ParseManifest(exact).ok());
  // One byte over the limit, 524289 against 524288, shows that the limit itself is still allowed.
  // The message must report the actual size.
  auto big = ParseManifest(exact + " ");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.err().Text(), "manifest too large (524289 bytes > 524288)");

  // Broken JSON. Only the prefix is compared, which leaves the decoder free to word the rest.
  auto bad = ParseManifest("{");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(HasPrefix(bad.err().Text(), "manifest json: ")) << bad.err().Text();
  // Well-formed JSON with a number where a text belongs. It must fail as a decoding error, before
  // the missing schema could be reported by validation.
  auto wrong = ParseManifest(R"({"id": 5})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(HasPrefix(wrong.err().Text(), "manifest json: ")) << wrong.err().Text();

  // Unknown keys ignored; names matched without regard to case.
  Json m = ValidManifest();
  m["whatever"] = {1, 2};
  // The value is copied to the upper-case key before the lower-case one is erased, so "NAME" is
  // the only source left for the name.
  m["NAME"] = m["name"];
  m.erase("name");
  auto ok = ParseManifest(Dump(m));
  ASSERT_TRUE(ok.ok()) << ok.err().Text();
  EXPECT_EQ(ok->Name, "Echo");
}

// Integers that do not fit their field are decode errors, never narrowed,
// wrapped or converted out of range (4294967297 s must not become 1 s).
TEST(ParseManifest, IntegersOutOfRangeAreDecodeErrors) {
  // The values sit just past or far past the 32-bit range: 2147483648 is one above the largest int
  // and -2147483649 one below the smallest. 4294967296 and 2 to the power 40 would both wrap to 0,
  // which would look like a field that was never set.
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* field;
  } cases[] = {
      {"timeout past 32 bits", [](Json& m) { Cap0(m)["timeoutSec"] = int64_t{4294967297}; }, "timeoutSec"},
      {"timeout wrapping negative", [](Json& m) { Cap0(m)["timeoutSec"] = uint64_t{18446744073709551615u}; },
       "timeoutSec"},
      {"timeout as a huge double", [](Json& m) { Cap0(m)["timeoutSec"] = 1e300; }, "timeoutSec"},
      {"retry past 32 bits", [](Json& m) { Cap0(m)["retry"] = {{"max", int64_t{2147483648}}}; }, "max"},
      {"concurrency past 32 bits", [](Json& m) { m["limits"] = {{"maxConcurrent", -2147483649.0}}; },
       "maxConcurrent"},
      {"memory past 32 bits", [](Json& m) { m["limits"] = {{"memoryMB", int64_t{1} << 40}}; }, "memoryMB"},
      {"login timeout", [](Json& m) {
         // The login is otherwise complete, so only its timeout can fail. 9.3e18 lies just above
         // the largest signed 64-bit integer, about 9.22e18, so even a conversion to int64_t would
         // be out of range.
         m["requires_login"] = true;
         m["login"] = {{"label", "Đăng nhập"}, {"timeoutSec", 9.3e18}};
       }, "timeoutSec"},
      {"ui order", [](Json& m) { Cap0(m)["ui"] = {{"order", int64_t{4294967296}}}; }, "order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json m = ValidManifest();
    c.edit(m);
    auto r = ParseManifest(Dump(m));
    ASSERT_FALSE(r.ok()) << "accepted";
    // The prefix matters as much as the failure. 18446744073709551615 wrapped to -1 would also be
    // refused, but by the "must be ≥0" rule, and the narrowing would go unnoticed.
    EXPECT_TRUE(HasPrefix(r.err().Text(), "manifest json: ")) << r.err().Text();
    // The message must name the field, so that the plugin's author can find the bad number.
    EXPECT_NE(r.err().Text().find(c.field), std::string::npos) << r.err().Text();
  }
  // The largest values that fit still decode.
  Json m = ValidManifest();
  // The largest 32-bit int, so the range check must include its upper end.
  Cap0(m)["timeoutSec"] = 2147483647;
  auto r = ParseManifest(Dump(m));
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(r->Capabilities[0].TimeoutSec, 2147483647);
}

TEST(CheckRelPath, Rules) {
  // A drive letter is refused even without a slash, as in "C:foo". Only a whole ".." segment
  // counts: "a/..b/c" passes, and so do "." segments and doubled slashes.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty path"},
      {"/abs", "must be relative"},
      {"\\abs", "must be relative"},
      {"C:foo", "must be relative"},
      {"c:\\x", "must be relative"},
      {"a\\..\\b", "must not contain .."},
      {"..", "must not contain .."},
      {"a/b/..", "must not contain .."},
      {"a/..b/c", ""},
      {"./a//b", ""},
      {"main.js", ""},
  };
  for (const auto& [path, want] : cases) {
    // An Err without an error has an empty text, which is why "" stands for an accepted path.
    EXPECT_EQ(CheckRelPath(path).Text(), want) << path;
  }
}

TEST(ValidateBrainPath, Rules) {
  // The admin ban ends at a segment border: "/v1/admin" and "/v1/admin/users" are refused,
  // "/v1/administrator" is not. A path with ".." is refused as it stands and not resolved first,
  // so "/v1/a/../admin" gets the forbidden characters message.
  const std::pair<const char*, const char*> cases[] = {
      {"/v1/models", ""},
      {"/v1/administrator", ""},
      {"/v1/adminx/y", ""},
      {"/v2/x", R"(brain path "/v2/x" must start with /v1/)"},
      {"v1/x", R"(brain path "v1/x" must start with /v1/)"},
      {"/v1/admin", R"(brain path "/v1/admin" is forbidden (/v1/admin/*))"},
      {"/v1/admin/users", R"(brain path "/v1/admin/users" is forbidden (/v1/admin/*))"},
      {"/v1/a/../admin", R"(brain path "/v1/a/../admin" contains forbidden characters)"},
      {"/v1/a?x=1", R"(brain path "/v1/a?x=1" contains forbidden characters)"},
      {"/v1/a#x", R"(brain path "/v1/a#x" contains forbidden characters)"},
      {"/v1/a b", R"(brain path "/v1/a b" contains forbidden characters)"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(ValidateBrainPath(path).Text(), want) << path;
  }
}

TEST(EntryCommandFor, Selection) {
  struct Case {
    const char* name;
    // Absent and null are kept apart: nullopt gives "must be string or object", while a JSON null
    // is treated like an empty text.
    std::optional<Json> command;
    const char* os;
    const char* arch;
    std::string want;  // command, or "error: <text>"
  };
  // The Go name is tried before its other spelling, so with both windows keys present amd64 wins
  // with "a.exe". An empty text under "linux-amd64" does not end the search, and "linux-x64" is
  // used. For arm64 the other spelling is aarch64; an x64 build is never a fallback.
  const Case cases[] = {
      {"text", Json("main.js"), "windows", "amd64", "main.js"},
      {"empty text", Json(""), "windows", "amd64", "error: entry.command empty"},
      {"null", Json(nullptr), "windows", "amd64", "error: entry.command empty"},
      {"absent", std::nullopt, "windows", "amd64", "error: entry.command must be string or object"},
      {"number", Json(3), "windows", "amd64", "error: entry.command must be string or object"},
      {"x64 only", Json{{"windows-x64", "w.exe"}}, "windows", "amd64", "w.exe"},
      {"amd64 first", Json{{"windows-x64", "x.exe"}, {"windows-amd64", "a.exe"}}, "windows",
       "amd64", "a.exe"},
      {"empty member skipped", Json{{"linux-amd64", ""}, {"linux-x64", "x"}}, "linux", "amd64",
       "x"},
      {"aarch64", Json{{"linux-aarch64", "arm"}}, "linux", "arm64", "arm"},
      {"x64 not for arm64", Json{{"linux-x64", "x"}}, "linux", "arm64",
       "error: entry.command has no build for linux-arm64"},
      {"no build", Json{{"darwin-arm64", "m"}}, "windows", "amd64",
       "error: entry.command has no build for windows-amd64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand and not parsed, since validation would refuse the null and number commands
    // before CommandFor could be called.
    Entry e;
    e.Runtime = "binary";
    e.Command = c.command;
    auto got = e.CommandFor(c.os, c.arch);
    // Folds the command or the error into one text, so a single column of the table can hold
    // either outcome.
    EXPECT_EQ(got.ok() ? *got : "error: " + got.err().Text(), c.want);
  }
}

TEST(EntryCommandFor, RunningPlatform) {
  Entry e;
  // The keys use the x64 spelling, so the running platform's amd64 has to be mapped here as well.
  // The expected "bin/plugin" is the Linux build, so this holds when the test runs on 64-bit x86
  // Linux.
  e.Command = Json{{"linux-x64", "bin/plugin"}, {"windows-x64", "bin/plugin.exe"}};
  auto got = e.CommandFor();
  ASSERT_TRUE(got.ok()) << got.err().Text();
  EXPECT_EQ(*got, "bin/plugin");
}

TEST(Capability, DerivedValues) {
  Capability c;
  c.ID = "image.generate";
  EXPECT_EQ(c.MCPName(), "image_generate");
  EXPECT_TRUE(c.MCPExposed());
  // The timeout is still 0, which means not set, so the default applies. The smallest value that
  // replaces it is 1.
  EXPECT_EQ(c.EffectiveTimeoutSec(), 600);
  c.TimeoutSec = 1;
  EXPECT_EQ(c.EffectiveTimeoutSec(), 1);

  // A hint that is present but empty must change nothing: the empty name falls back to the ID, and
  // an Expose without a value still means exposed.
  c.MCP = MCPHint{};
  EXPECT_EQ(c.MCPName(), "image_generate");
  EXPECT_TRUE(c.MCPExposed());
  c.MCP->Name = "draw";
  // Expose has three states, and only an explicit false hides the capability. Absent and true give
  // the same answer.
  c.MCP->Expose = false;
  EXPECT_EQ(c.MCPName(), "draw");
  EXPECT_FALSE(c.MCPExposed());
  c.MCP->Expose = true;
  EXPECT_TRUE(c.MCPExposed());

  Manifest m;
  // A concurrency of 0 means not set and becomes 1, so a caller never gets a limit that lets
  // nothing run.
  EXPECT_EQ(m.EffectiveMaxConcurrent(), 1);
  m.Limits.MaxConcurrent = 4;
  EXPECT_EQ(m.EffectiveMaxConcurrent(), 4);
  m.Methods = {"files.list"};
  EXPECT_TRUE(m.HasMethod("files.list"));
  // Method names are compared with regard to case, unlike the manifest's JSON keys.
  EXPECT_FALSE(m.HasMethod("Files.list"));
}

TEST(ManifestJson, RoundTripKeepsRawMembersAndOrder) {
  // Written without white space and with keys in the order ToJson emits them, because the
  // comparison is on the whole text. "windows-x64" stands before "linux-amd64" on purpose: sorted
  // members would break the match. Members left out, such as "multiple" or the second capability's
  // params, must not appear in the output either.
  const std::string text =
      R"({"schema":"kavo-plugin/1","id":"kavo-echo","name":"Echo","version":"1.0.0",)"
      R"("author":"A","icon":"icon.png","types":["image","voice"],)"
      R"("entry":{"runtime":"binary","command":{"windows-x64":"e.exe","linux-amd64":"e"},"args":["--x"]},)"
      R"("env":{"A":"1","B":"2"},"requires_cloud_brain":true,"requires_login":true,)"
      R"("login":{"label":"Đăng nhập","timeoutSec":120},"dependencies":[{"id":"kavo-base","version":"^1.0.0"}],)"
      R"("limits":{"maxConcurrent":2},"permissions":["network"],"bundles":{"prompts":"prompts"},)"
      R"("brain":{"bootstrap":["GET /v1/models"]},"methods":["files.list"],)"
      R"("panels":[{"id":"files","title":"Files","method":"files.list"}],)"
      R"("capabilities":[{"id":"image.echo","type":"image","title":"Echo",)"
      R"("params":{"type":"object","required":["prompt"]},"output":{"mime":["image/png"]},)"
      R"("brain":{"method":"POST","path":"/v1/enhance","map":{"p":"prompt"},"optional":true},)"
      R"("timeoutSec":30,"retry":{"max":2},"ui":{"order":1,"primary":true},"cli":{"positional":"prompt"},)"
      R"("mcp":{"expose":false},"prompt":"prompts/echo.md"},)"
      R"({"id":"image.other","type":"image","title":"Other","alias":{"plugin":"kavo-base","capability":"image.gen"}}]})";
  auto m = ParseManifest(text);
  ASSERT_TRUE(m.ok()) << m.err().Text();
  EXPECT_EQ(Dump(m->ToJson()), text);
  // The platform decides and not the order of members: "linux-amd64" comes second in the object
  // and is still chosen.
  EXPECT_EQ(*m->Entry.CommandFor("linux", "amd64"), "e");
  // Both optionals are checked before use. An explicit "expose":false must survive reading and
  // writing, since dropping it like other false flags would expose the capability again.
  ASSERT_TRUE(m->Capabilities[0].MCP && m->Capabilities[0].MCP->Expose);
  EXPECT_FALSE(m->Capabilities[0].MCPExposed());
}

TEST(ManifestJson, EmptyManifestWritesAlwaysPresentKeys) {
  // ToJson does not validate, so even an empty manifest can be written. An absent command comes
  // out as null, and limits and bundles stay as empty objects, while optional members such as env,
  // login and methods disappear.
  EXPECT_EQ(Dump(Manifest{}.ToJson()),
            R"({"schema":"","id":"","name":"","version":"","types":[],)"
            R"("entry":{"runtime":"","command":null},"requires_cloud_brain":false,)"
            R"("requires_login":false,"limits":{},"bundles":{},"capabilities":[]})");
}

}  // namespace
}  // namespace kavo::contract
