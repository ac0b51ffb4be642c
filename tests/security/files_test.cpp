// Reading files through the real program: output files must resolve
// strictly inside the outputs root, bundle files strictly inside their
// plugin folder, whatever the request says (dot segments, encodings,
// absolute paths, links placed inside pointing out).
#include <string>
#include <vector>

#include "tests/security/suite.h"

namespace kavo::e2e {
namespace {

class Files : public SecurityTest {};

// Refused paths and accepted ones are both sent with a valid token, so the answers reflect path
// handling alone. Fill puts the real folders into the placeholders just before sending.
TEST_F(Files, OutputFilesStayInsideTheOutputsRoot) {
  const char kUser[] = "Không tìm thấy file";
  struct Case {
    const char* name;
    std::string query;  // the raw query value ("{outputs}", "{root}" filled in)
  } refused[] = {
      {"relative path", "job_1/a.png"},
      {"dot segments out of the root", "{outputs}/../secret.txt"},
      {"dot segments, encoded", "{outputs}/%2e%2e/secret.txt"},
      {"dot segments, encoded slash too", "{outputs}%2f%2e%2e%2fsecret.txt"},
      {"dot segments, double encoded", "{outputs}/%252e%252e/secret.txt"},
      {"absolute path elsewhere", "{root}/secret.txt"},
      {"system file", "/etc/passwd"},
      {"the local token", "{root}/home/local.token"},
      {"the root itself", "{outputs}"},
      {"the root with a slash", "{outputs}/"},
      {"a folder", "{outputs}/job_1"},
      {"link to a file outside", "{outputs}/leak.png"},
      {"link to the folder above", "{outputs}/updir/secret.txt"},
      {"NUL inside", "{outputs}/job_1/a.png%00.txt"},
      {"backslashes", "{outputs}\\..\\secret.txt"},
      {"missing file", "{outputs}/job_1/none.png"},
  };
  // A path outside the root, a folder and a missing file must all give the same 404 envelope, so
  // the answer does not reveal whether something exists outside the root.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    RawResponse r = Send("GET", "/api/files?path=" + Fill(c.query), Auth());
    ExpectError(r, 404, -32025, "file_not_found", kUser);
    ExpectNothingLeaked(r);
  }

  // Inside the root: the file, through an inside link too, and a range.
  for (const std::string& p : {OutputFile(), w_->outputs + "/job_1/../job_1/a.png", w_->outputs + "/alias.png"}) {
    RawResponse r = Send("GET", "/api/files?path=" + p, Auth());
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_EQ(r.body, kOutputData) << p;
  }
  // Both ends of a byte range are inclusive, so 0-2 asks for three bytes, which is why the
  // comparison takes substr(0, 3).
  RawResponse part = Send("GET", "/api/files?path=" + OutputFile(), Auth({{"Range", "bytes=0-2"}}));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, std::string(kOutputData).substr(0, 3));
}

// The requests carry the token, so a 404 cannot be put down to missing authorization. The last
// target names an output by its folder path, which must not work as a URL of its own.
TEST_F(Files, PathsOutsideTheApiServeNothing) {
  for (const char* target : {"/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/app.js/../../secret.txt",
                             "/..%2f..%2fsecret.txt", "/outputs/job_1/a.png"}) {
    SCOPED_TRACE(target);
    RawResponse r = Send("GET", target, Auth());
    EXPECT_EQ(r.status, 404) << r.body;
    ExpectNothingLeaked(r);
    // The account file on a Unix system normally has an entry starting with "root:", so finding
    // that text would mean its content was served.
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
    EXPECT_EQ(r.body.find(kOutputData), std::string::npos);
  }
}

TEST_F(Files, BundleFilesStayInsideTheirPlugin) {
  struct Case {
    const char* name;
    std::string plugin;
    std::string file;       // as sent in the query
    std::string message;
    std::string user;       // the user message names the path as received
  };
  const std::string kNoFile = "Không tìm thấy tệp ";
  const std::string root = w_->root->Path();
  // The encoded row expects the decoded path in the user message. In the NUL row the explicit
  // length 14 covers the 13 characters of manifest.json plus the NUL, which would be lost if the
  // string were built from a plain literal.
  std::vector<Case> cases = {
      {"dot segments", "bin-echo", "../../secret.txt", "file_not_found", kNoFile + "../../secret.txt"},
      {"dot segments, encoded", "bin-echo", "%2e%2e/%2e%2e/secret.txt", "file_not_found",
       kNoFile + "../../secret.txt"},
      {"backslashes", "bin-echo", "..\\..\\secret.txt", "file_not_found", kNoFile + "..\\..\\secret.txt"},
      {"into a sibling plugin", "bin-echo", "../bigline-a/manifest.json", "file_not_found",
       kNoFile + "../bigline-a/manifest.json"},
      {"absolute path", "bin-echo", root + "/secret.txt", "file_not_found", kNoFile + root + "/secret.txt"},
      {"drive letter", "bin-echo", "C:/secret.txt", "file_not_found", kNoFile + "C:/secret.txt"},
      {"link to a file outside", "bin-echo", "leak.md", "file_not_found", kNoFile + "leak.md"},
      {"link to a folder outside", "bin-echo", "up/secret.txt", "file_not_found", kNoFile + "up/secret.txt"},
      {"NUL inside", "bin-echo", "manifest.json%00", "file_not_found", kNoFile + std::string("manifest.json\0", 14)},
      {"plugin id with dot segments", "..", "secret.txt", "plugin_not_found", "Không tìm thấy plugin .."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file value goes into the URL without Fill, so the absolute path row has to join the real
    // root while the table is built.
    RawResponse r = Send("GET", "/api/bundle?plugin=" + c.plugin + "&file=" + c.file, Auth());
    ExpectError(r, 404, -32025, c.message, c.user);
    ExpectNothingLeaked(r);
  }
  // An ordinary bundle file must still be served, otherwise a handler that refused every request
  // would pass the table above.
  RawResponse ok = Send("GET", "/api/bundle?plugin=bin-echo&file=manifest.json", Auth());
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("\"bin-echo\""), std::string::npos);
}

}  // namespace
}  // namespace kavo::e2e
