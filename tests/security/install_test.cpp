// Hostile plugin packages through the real program's install endpoint, both
// as a path on this machine and as an uploaded file: each is refused with
// its code and names the offending entry, and nothing is left behind (no
// staged folder, no temporary upload, no file written where an entry
// pointed, no plugin installed).
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/platform/fs.h"
#include "tests/security/suite.h"

namespace kavo::e2e {
namespace {

const char kScript[] = KAVO_SECURITY_SRC "/packages.py";

class Install : public SecurityTest {
 protected:
  void SetUp() override {
    SecurityTest::SetUp();
    zips_ = w_->root->Path() + "/zips";
    (void)MkdirAll(zips_, 0755);
    abs_target_ = w_->root->Path() + "/abs-evil.txt";
  }

  // Writes <zips>/<kind>.zip for each kind.
  void Make(const std::vector<std::string>& kinds) {
    std::vector<std::string> argv = {"python3", kScript, zips_, "--abs", abs_target_, "--link", w_->secret_path};
    argv.insert(argv.end(), kinds.begin(), kinds.end());
    ASSERT_FALSE(RunProgram(argv, std::chrono::seconds(120)));
  }

  RawResponse InstallPath(const std::string& path) {
    Json body = {{"path", path}};
    return Send("POST", "/api/plugins/install", Auth({{"Content-Type", "application/json"}}), Dump(body));
  }

  RawResponse InstallUpload(const std::string& zip) {
    auto data = ReadFile(zip);
    EXPECT_TRUE(data.ok()) << zip;
    std::string body = MultipartHead("file", BaseName(zip)) + (data.ok() ? *data : "") + MultipartTail();
    return Send("POST", "/api/plugins/install",
                Auth({{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}}), body);
  }

  // Nothing of a refused package remains anywhere in the world.
  void ExpectNothingLeft(const std::string& id) {
    for (const std::string& rel : ListTree(w_->plugins)) {
      EXPECT_FALSE(HasPrefix(rel, ".staging/")) << "staged folder left: " << rel;
      EXPECT_EQ(BaseName(rel).find("evil"), std::string::npos) << "written through the package: " << rel;
    }
    for (const std::string& rel : ListTree(w_->root->Path())) {
      EXPECT_EQ(BaseName(rel).find("evil"), std::string::npos) << "written through the package: " << rel;
    }
    EXPECT_FALSE(PathExists(abs_target_));
    EXPECT_EQ(ListTree(w_->tmp), std::vector<std::string>{}) << "temporary upload left";
    auto secret = ReadFile(w_->secret_path);
    EXPECT_TRUE(secret.ok() && *secret == kSecret) << "the link target was changed";
    auto ids = PluginIDs();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << id << " was installed";
  }

  std::string zips_, abs_target_;
};

TEST_F(Install, HostileZipsAreRefusedAndLeaveNothing) {
  const std::string unsafe = "Đường dẫn trong zip không an toàn: ";
  const std::string link = "Gói plugin không được chứa symlink: ";
  const std::string dup = "Tệp lặp trong zip: ";
  struct Case {
    std::string kind;
    std::string message;
    std::string user;
  };
  const std::vector<Case> cases = {
      {"slip", "zip_slip", unsafe + "../evil.txt"},
      {"slip-deep", "zip_slip", unsafe + "docs/../../evil.txt"},
      {"slip-backslash", "zip_slip", unsafe + "docs/../../evil.txt"},
      {"absolute", "zip_slip", unsafe + abs_target_},
      {"drive", "zip_slip", unsafe + "C:/evil.txt"},
      {"symlink", "symlink_forbidden", link + "link"},
      {"symlink-dir", "symlink_forbidden", link + "d"},
      {"duplicate", "bad_zip_duplicate", dup + "docs/a.txt"},
      {"duplicate-backslash", "bad_zip_duplicate", dup + "docs/a.txt"},
  };
  std::vector<std::string> kinds;
  for (const Case& c : cases) kinds.push_back(c.kind);
  Make(kinds);
  for (const Case& c : cases) {
    const std::string zip = zips_ + "/" + c.kind + ".zip";
    const std::string id = "hostile-" + c.kind;
    {
      SCOPED_TRACE(c.kind + " as a path");
      ExpectError(InstallPath(zip), 400, -32600, c.message, c.user);
      ExpectNothingLeft(id);
    }
    {
      SCOPED_TRACE(c.kind + " uploaded");
      ExpectError(InstallUpload(zip), 400, -32600, c.message, c.user);
      ExpectNothingLeft(id);
    }
  }
}

TEST_F(Install, ZipBombIsStoppedByWhatItWrites) {
  // One entry that declares 1 KiB and inflates to 201 MiB.
  Make({"bomb"});
  RawResponse r = InstallUpload(zips_ + "/bomb.zip");
  ExpectError(r, 400, -32600, "file_too_large", "Tệp quá lớn trong zip: big.bin");
  ExpectNothingLeft("hostile-bomb");
  EXPECT_EQ(Send("GET", "/api/health", {{"Host", Host()}}).status, 200);
}

TEST_F(Install, FolderWithALinkIsRefused) {
  const std::string src = w_->root->Path() + "/pkg-with-link";
  Make({"good"});
  ASSERT_FALSE(RunProgram({"unzip", "-q", zips_ + "/good.zip", "-d", src}, std::chrono::seconds(60)));
  ASSERT_EQ(::symlink(w_->secret_path.c_str(), (src + "/notes.txt").c_str()), 0);
  ExpectError(InstallPath(src), 400, -32600, "symlink_forbidden", "Gói plugin không được chứa symlink: notes.txt");
  ExpectNothingLeft("good-pkg");
}

TEST_F(Install, WellFormedPackageInstalls) {
  // The same path through the endpoint accepts a sound package, so the
  // refusals above are the checks at work and not a broken endpoint.
  Make({"good"});
  RawResponse r = InstallUpload(zips_ + "/good.zip");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JsonBody().value("plugin", ""), "good-pkg");
  auto ids = PluginIDs();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "good-pkg"), ids.end());
  EXPECT_EQ(ListTree(w_->tmp), std::vector<std::string>{}) << "temporary upload left";
  for (const std::string& rel : ListTree(w_->plugins)) EXPECT_FALSE(HasPrefix(rel, ".staging/")) << rel;
}

}  // namespace
}  // namespace kavo::e2e
