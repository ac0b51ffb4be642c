// The run-argument parser, the capability help, tables, the result object
// and the copying of result files.
#include "core/facade/cli/runargs.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/base/text.h"
#include "core/facade/cli/runner.h"
#include "core/platform/fs.h"
#include "core/platform/tempdir.h"

namespace kavo::cli {
namespace {

// Schema shared by every table row; the argument only picks which property takes the bare words.
// "prompt" joins them into one text, "seed" accepts a single word, "tags" collects them, "free" is
// absent from the schema, and "" allows none. "prompt" is listed as required, yet rows such as
// --seed -1 succeed without it, so the parser is not expected to enforce that list.
contract::CapabilityInfo TestCap(const std::string& positional = "prompt") {
  contract::CapabilityInfo cap;
  // Two expected error texts in the table quote this ID, so changing it means changing those rows.
  cap.ID = "echo.image";
  cap.Plugin = "kavo-echo";
  cap.Title = "Ảnh";
  cap.CLI.Name = "image";
  cap.CLI.Positional = positional;
  cap.Params = *ParseJson(R"({
    "type": "object",
    "required": ["prompt"],
    "properties": {
      "prompt": {"type": "string"},
      "seed": {"type": "integer"},
      "scale": {"type": ["null", "number"]},
      "hd": {"type": "boolean"},
      "size": {"type": "string", "enum": ["small", "large"]},
      "level": {"type": "integer", "enum": [1, 2.0]},
      "tags": {"type": "array", "items": {"type": "integer"}},
      "names": {"type": "array"},
      "extra": {"type": "object"},
      "out": {"type": "string"}
    }
  })");
  return cap;
}

// An object's members by name (the parser's insertion order is not part
// of its contract).
std::map<std::string, std::string> Members(const Json& obj) {
  // The map sorts the names, so two objects compare equal whatever order their members were added
  // in. Values are compared as dumped text, so how a number is written counts too.
  std::map<std::string, std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out[it.key()] = Dump(it.value());
  return out;
}

// One row of the parser table. Exactly one of input and error is filled in, and an empty input
// selects the failure branch of the loop.
struct Case {
  const char* name;
  std::vector<std::string> words;
  std::string input;  // the input object, compact; "" when an error is expected
  // Compared as a prefix, so a row may stop before detail that comes from elsewhere, as the one
  // for broken JSON in --extra does after the colon.
  std::string error;  // the usage error text
  // Placed last with a default so that most rows can leave it out; a row that sets it must also
  // spell out error, even when empty.
  std::string positional = "prompt";
};

TEST(ParseRunArgsTest, Table) {
  const std::vector<Case> cases = {
      {"positional words joined", {"a", "con", "mèo"}, R"({"prompt":"a con mèo"})", ""},
      {"integer takes a next word that begins with a dash", {"--seed", "-1"}, R"({"seed":-1})", ""},
      {"integer trimmed", {"--seed= 7 "}, R"({"seed":7})", ""},
      {"integer with plus", {"--seed", "+7"}, R"({"seed":7})", ""},
      {"integer refused", {"--seed", "1.5"}, "", "--seed phải là số nguyên, nhận \"1.5\""},
      {"number through a nullable type", {"--scale", "0.5"}, R"({"scale":0.5})", ""},
      {"integral number written without fraction", {"--scale=2"}, R"({"scale":2})", ""},
      {"number refused", {"--scale", "x1"}, "", "--scale phải là số, nhận \"x1\""},
      {"number not finite", {"--scale", "inf"}, "", "--scale phải là số, nhận \"inf\""},
      {"boolean flag does not take the next word", {"--hd", "false"}, R"({"hd":true,"prompt":"false"})", ""},
      {"boolean inline", {"--hd=false"}, R"({"hd":false})", ""},
      {"boolean negated", {"--no-hd"}, R"({"hd":false})", ""},
      {"negated with a value", {"--no-hd=1"}, "", "--no-hd không nhận giá trị"},
      {"boolean with spaces refused", {"--hd= true"}, "", "--hd cần giá trị true/false, nhận \" true\""},
      {"enum member", {"--size", "large"}, R"({"size":"large"})", ""},
      {"enum refused", {"--size", "huge"}, "", "--size không hợp lệ: \"huge\" (chọn một trong: small, large)"},
      {"integer enum matches 2.0", {"--level", "2"}, R"({"level":2})", ""},
      {"integer enum refused", {"--level", "3"}, "", "--level không hợp lệ: \"3\" (chọn một trong: 1, 2)"},
      {"array repeated", {"--tags", "1", "--tags=2", "--tags", "-3"}, R"({"tags":[1,2,-3]})", ""},
      {"array items without schema are texts", {"--names", "a b"}, R"({"names":["a b"]})", ""},
      {"array item refused", {"--tags", "x"}, "", "--tags phải là số nguyên, nhận \"x\""},
      {"object value", {"--extra", R"({"a":[1]})"}, R"({"extra":{"a":[1]}})", ""},
      {"object value not JSON", {"--extra", "{"}, "", "--extra cần giá trị JSON hợp lệ: "},
      {"repeated scalar replaces", {"--seed", "1", "--seed", "2"}, R"({"seed":2})", ""},
      {"flag wins over positional", {"x", "--prompt", "y"}, R"({"prompt":"y"})", ""},
      {"missing value", {"--seed"}, "", "thiếu giá trị cho --seed"},
      {"unknown flag", {"--bogus=1"}, "", "tham số không hỗ trợ: --bogus (xem: kavo-media run echo.image --help)"},
      {"double dash makes bare words", {"--", "--seed", "-h"}, R"({"prompt":"--seed -h"})", ""},
      {"single dash is a bare word", {"-"}, R"({"prompt":"-"})", ""},
      {"schema property named out is the property", {"--out", "d"}, R"({"out":"d"})", ""},
      {"bare words without positional", {"a", "b\"c"}, "", "echo.image không nhận đối số trần: \"a b\\\"c\"", ""},
      {"integer positional", {"5"}, R"({"seed":5})", "", "seed"},
      {"too many for a scalar positional", {"5", "6", "7"}, "", "thừa đối số: \"6 7\"", "seed"},
      {"array positional", {"5", "6"}, R"({"tags":[5,6]})", "", "tags"},
      {"positional missing from the schema is a text", {"a", "b"}, R"({"free":"a b"})", "", "free"},
      {"quiet with a value", {"--quiet=maybe"}, "", "--quiet cần giá trị true/false, nhận \"maybe\""},
  };
  // No row uses --json-input, so this reader should not be called. It returns an error rather than
  // a text, so that an unexpected read makes a row that expects success fail.
  InputReader no_file = [](const std::string&) -> Result<std::string> { return Err::New("unused"); };
  for (const auto& c : cases) {
    // The capability is built again for each row because the positional property differs between
    // rows.
    auto got = ParseRunArgs(c.words, no_file, TestCap(c.positional));
    // An empty string cannot be mistaken for a successful parse without members, since that would
    // be written as "{}".
    if (c.input.empty()) {
      // An ASSERT leaves the whole test, so the rows after it do not run; the EXPECT checks below
      // let the loop go on. It also guards the err() calls that follow.
      ASSERT_FALSE(got.ok()) << c.name;
      // The kind of error is checked as well as its text: a plain Err with the right words would
      // fail here.
      ASSERT_NE(got.err().As<UsageError>(), nullptr) << c.name;
      EXPECT_TRUE(HasPrefix(got.err().Text(), c.error)) << c.name << ": " << got.err().Text();
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.err().Text();
      // Both sides go through Members, so --hd false matches whether "hd" or "prompt" was stored
      // first.
      EXPECT_EQ(Members(got->input), Members(*ParseJson(c.input))) << c.name;
    }
  }
}

TEST(ParseRunArgsTest, JsonInputReservedFlagsAndHelp) {
  // Names the parser asked the reader for, kept so that the help cases can prove that nothing was
  // read.
  std::vector<std::string> asked;
  InputReader read = [&](const std::string& name) -> Result<std::string> {
    asked.push_back(name);
    // "prompt" and "seed" are there to be overridden by the command line, while "keep" is in no
    // schema and shows that unknown members of the file pass through.
    if (name == "-") return std::string(R"({"prompt":"từ stdin","seed":1,"keep":true})");
    if (name == "null.json") return std::string("null");
    // Valid JSON but not an object, so the refusal comes from the shape of the value and not from
    // a syntax error.
    if (name == "list.json") return std::string("[1]");
    return Err::New("open " + name + ": no such file");
  };
  contract::CapabilityInfo cap = TestCap();
  // Unlike the table's schema this one has no "out" property, so --out is the reserved flag here
  // and its value lands in the out field instead of the input. "prompt" has an empty schema and
  // still takes a text.
  cap.Params = *ParseJson(R"({"properties":{"prompt":{},"seed":{"type":"integer"}}})");

  // The file supplies prompt "từ stdin", seed 1 and keep true; the bare word then replaces the
  // prompt and --seed=2 replaces the 1.
  auto merged = ParseRunArgs({"--json-input", "-", "bare", "--seed=2", "--quiet", "--out", "dir"}, read, cap);
  ASSERT_TRUE(merged.ok()) << merged.err().Text();
  // Compared as exact text, so order matters here: overridden members stay where the file put
  // them, and "keep" remains last.
  EXPECT_EQ(Dump(merged->input), R"({"prompt":"bare","seed":2,"keep":true})");
  EXPECT_TRUE(merged->quiet);
  EXPECT_EQ(merged->out, "dir");

  // A file holding null counts as an empty input, not as an error.
  auto null_file = ParseRunArgs({"--json-input=null.json"}, read, cap);
  ASSERT_TRUE(null_file.ok());
  EXPECT_EQ(Dump(null_file->input), "{}");

  auto not_object = ParseRunArgs({"--json-input", "list.json"}, read, cap);
  ASSERT_FALSE(not_object.ok());
  EXPECT_TRUE(HasPrefix(not_object.err().Text(), "file --json-input không phải JSON object hợp lệ: "));

  auto missing = ParseRunArgs({"--json-input", "gone.json"}, read, cap);
  ASSERT_FALSE(missing.ok());
  // The reader's own message is appended after the file name, so the cause stays visible to the
  // user.
  EXPECT_EQ(missing.err().Text(), "không đọc được file --json-input gone.json: open gone.json: no such file");

  // A reserved flag that ends the words gives the same missing-value error as a schema flag such
  // as --seed.
  auto out_missing = ParseRunArgs({"--out"}, read, cap);
  EXPECT_EQ(out_missing.err().Text(), "thiếu giá trị cho --out");

  // Help: nothing else is read or checked.
  asked.clear();
  // Without a positional the word "bare" would be a usage error, and gone.json cannot be read.
  // Success below therefore shows that help takes effect before either is looked at, even though
  // "bare" comes first.
  cap.CLI.Positional = "";
  // "--help=no" still asks for help: the inline value is ignored, unlike the true/false value of
  // --quiet.
  for (const char* help : {"--help", "-h", "--help=no"}) {
    auto h = ParseRunArgs({"bare", help, "--json-input", "gone.json"}, read, cap);
    ASSERT_TRUE(h.ok()) << help;
    EXPECT_TRUE(h->help);
    EXPECT_EQ(Dump(h->input), "{}");
  }
  // The list was cleared just before the help cases, so this covers those three calls alone.
  EXPECT_TRUE(asked.empty());
}

// "zeta" sorts last by name but must be printed first because it is required; the others follow as
// alpha, files, flag, although the schema lists flag before files.
TEST(CapHelpTest, RequiredFirstThenSortedWithNotes) {
  contract::CapabilityInfo cap;
  cap.ID = "echo.voice";
  cap.Plugin = "kavo-echo";
  cap.Title = "Giọng nói";
  cap.Description = "Đọc văn bản";
  cap.CLI.Name = "voice";
  cap.CLI.Positional = "zeta";
  // Each property brings out a different note: a default with only a title to describe it, an enum
  // with a description, a boolean with its negated form, and an array that shows its item type and
  // a file format.
  cap.Params = *ParseJson(R"({
    "required": ["zeta"],
    "properties": {
      "alpha": {"type": "number", "default": 1000000, "title": "Alpha"},
      "zeta": {"type": "string", "description": "Văn bản", "enum": ["a", "b"]},
      "flag": {"type": "boolean"},
      "files": {"type": "array", "items": {"type": "string"}, "format": "file-path"}
    }
  })");
  std::ostringstream out;
  PrintCapHelp(out, cap);
  // The whole text is compared, padding included. The longest label, "--files <string> (lặp lại)",
  // has 26 characters, so notes start 28 characters after the label's start; "--flag / --no-flag"
  // has 18 and is followed by 10 spaces even though its note is empty.
  EXPECT_EQ(out.str(),
            "Giọng nói\n"
            "Đọc văn bản\n"
            "\n"
            "Cách dùng:\n"
            "  kavo-media run echo.voice <zeta> [--field giá-trị ...]\n"
            "  kavo-media echo voice <zeta> [...]\n"
            "\n"
            "Tham số:\n"
            "  --zeta <string>             Văn bản (bắt buộc; chọn: a, b)\n"
            "  --alpha <number>            Alpha (mặc định: 1e+06)\n"
            "  --files <string> (lặp lại)  (đường dẫn file)\n"
            "  --flag / --no-flag          \n"
            "  --json-input <file>         đọc input từ file JSON (\"-\" = stdin); flag ghi đè\n"
            "  --out <dir>                 sao chép file kết quả vào thư mục\n"
            "  --quiet                     không in tiến trình\n");
}

TEST(FormatTableTest, PadsByCharactersNotBytes) {
  // "dài hơn" has 7 characters but more bytes, so the first column is 7 + 2 = 9 wide and "ID" gets
  // 7 spaces. Counting bytes would shift the first row. The second row ends in an empty cell,
  // which leaves the padding of "OK" at the end of the line.
  EXPECT_EQ(FormatTable({"ID\tTRẠNG THÁI\tX", "dài hơn\tOK\t"}),
            "ID       TRẠNG THÁI  X\n"
            "dài hơn  OK          \n");
}

// Builds a job that has a result, even for an empty path list; tests that need a job without one
// declare a bare Job instead. The paths are only recorded, so a test that copies must create the
// files itself.
contract::Job JobWithFiles(const std::vector<std::string>& paths, Json meta) {
  contract::Job job;
  job.ID = "job_1";
  contract::GenerateResult result;
  for (const auto& p : paths) {
    contract::FileOut f;
    f.Path = p;
    f.Mime = "image/png";
    result.Files.push_back(f);
  }
  result.Meta = std::move(meta);
  job.Result = result;
  return job;
}

TEST(ResultJSONTest, MetaMembersAlsoAtTheTopWithoutReplacingTheFixedOnes) {
  // "files" and "jobId" inside the meta collide with the fixed members on purpose, and "z" before
  // "b" and "y" before "x" show that sorting reaches nested objects.
  contract::Job job = JobWithFiles({"/o/a.png"}, *ParseJson(R"({"z":1,"files":"no","jobId":"no","b":{"y":1,"x":2}})"));
  // The colliding "no" values survive only under "meta". The file record keeps "path" before
  // "mime", so sorting does not apply inside it.
  EXPECT_EQ(DumpHTMLSafe(ResultJSON(job)),
            R"({"b":{"x":2,"y":1},"files":[{"path":"/o/a.png","mime":"image/png"}],"jobId":"job_1",)"
            R"("meta":{"b":{"x":2,"y":1},"files":"no","jobId":"no","z":1},"z":1})");
  // A job without a result still gets an empty "files" list and an empty "meta" object, so readers
  // of the output find the same three keys.
  contract::Job empty;
  empty.ID = "job_2";
  EXPECT_EQ(Dump(ResultJSON(empty)), R"({"files":[],"jobId":"job_2","meta":{}})");
}

TEST(CopyFilesTest, IntoANewFolderItsOwnFolderAndAFailingOne) {
  platform::TempDir dir("kavo-copy");
  // The folder where the job's files already lie, used as the source throughout and later as the
  // destination too.
  const std::string own = JoinPath(dir.Path(), "job_1");
  // An Err converts to true on failure, hence ASSERT_FALSE. Nothing else creates the job_1 folder,
  // so this write has to.
  ASSERT_FALSE(WriteFileAtomic(JoinPath(own, "a.png"), "AAA", 0644));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(own, "b.png"), "BBB", 0644));
  contract::Job job = JobWithFiles({JoinPath(own, "a.png"), JoinPath(own, "b.png")}, Json());

  auto copied = CopyFiles(job, JoinPath(dir.Path(), "new/deep"));
  ASSERT_TRUE(copied.ok()) << copied.err().Text();
  // Guards the index below; the records come back in the order of the job's files, so [1] is
  // b.png.
  ASSERT_EQ(copied->size(), 2u);
  EXPECT_EQ((*copied)[1].Path, JoinPath(dir.Path(), "new/deep/b.png"));
  EXPECT_EQ(*ReadFile((*copied)[1].Path), "BBB");
  // An exact listing also proves that no ".part" file was left after the renames.
  EXPECT_EQ(*ReadDirNames(JoinPath(dir.Path(), "new/deep")), (std::vector<std::string>{"a.png", "b.png"}));

  // Source and destination are the same path for each file here. The call must succeed, return
  // those paths and add no name to the folder.
  auto in_place = CopyFiles(job, own);
  ASSERT_TRUE(in_place.ok());
  EXPECT_EQ((*in_place)[0].Path, JoinPath(own, "a.png"));
  EXPECT_EQ(*ReadDirNames(own), (std::vector<std::string>{"a.png", "b.png"}));

  // The second source is gone: the first is copied, the failure leaves no
  // ".part" behind.
  contract::Job broken = JobWithFiles({JoinPath(own, "a.png"), JoinPath(own, "gone.png")}, Json());
  // A destination not used before, so the listing shows only what this call produced.
  auto failed = CopyFiles(broken, JoinPath(dir.Path(), "partial"));
  ASSERT_FALSE(failed.ok());
  // Files copied before the failure stay; the call does not undo them.
  EXPECT_EQ(*ReadDirNames(JoinPath(dir.Path(), "partial")), std::vector<std::string>{"a.png"});

  // No result: nothing is created.
  contract::Job none;
  auto nothing = CopyFiles(none, JoinPath(dir.Path(), "never"));
  // Having no result counts as success, not as an error.
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(PathExists(JoinPath(dir.Path(), "never")));
}

}  // namespace
}  // namespace kavo::cli
