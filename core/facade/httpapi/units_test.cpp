// Pure pieces of the endpoints: upload names, output-file location, the
// status table and proposal normalisation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/text.h"
#include "core/facade/httpapi/internal.h"
#include "core/platform/fs.h"

namespace kavo::httpapi::internal {
namespace {

TEST(UploadNameTest, SanitizeStem) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Ảnh đẹp!!", "Ảnh_đẹp"},             // letters of any script kept, runs become one "_"
      {"!!!", "file"},                       // only symbols
      {"__..a..__", "a"},                    // "_" and "." trimmed at both ends
      {"x y\tz", "x_y_z"},
      {"照片-01_v2.final", "照片-01_v2.final"},
      {"a\xff\xfe" "b", "a_b"},              // invalid UTF-8 is not a letter
      {std::string(70, 'a'), std::string(60, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeStem(c.in), c.want) << c.in;

  // The 60 limit counts characters, not bytes.
  std::string many;
  for (int i = 0; i < 70; ++i) many += "đ";
  std::string got = SanitizeStem(many);
  EXPECT_EQ(Utf8Count(got), 60u);
  EXPECT_TRUE(ValidUtf8(got));
}

TEST(UploadNameTest, AcceptedExtensions) {
  for (const char* ext : {".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp", ".avif", ".mp4", ".mov", ".webm",
                          ".m4v", ".mp3", ".wav", ".m4a", ".ogg"}) {
    EXPECT_TRUE(AcceptedMediaExt(ext)) << ext;
  }
  for (const char* ext : {".txt", "", ".exe", ".svg", ".html", "png"}) EXPECT_FALSE(AcceptedMediaExt(ext)) << ext;
}

class LocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavo-locate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/outputs";
    ASSERT_FALSE(MkdirAll(root_ + "/job_1", 0755));
    ASSERT_FALSE(WriteFileAtomic(root_ + "/job_1/out.png", "png", 0644));
    ASSERT_FALSE(WriteFileAtomic(dir_ + "/secret.txt", "secret", 0644));
    ASSERT_EQ(symlink((dir_ + "/secret.txt").c_str(), (root_ + "/leak.txt").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/job_1/out.png").c_str(), (root_ + "/inside.png").c_str()), 0);
    ASSERT_FALSE(MkdirAll(dir_ + "/outputs-evil", 0755));
    ASSERT_FALSE(WriteFileAtomic(dir_ + "/outputs-evil/x.png", "x", 0644));
  }
  void TearDown() override { RemoveAll(dir_).IgnoreError(); }
  std::string dir_, root_;
};

TEST_F(LocateTest, OnlyFilesStrictlyInsideTheRealRoot) {
  char* rp = realpath(root_.c_str(), nullptr);
  ASSERT_NE(rp, nullptr);
  std::string real_root = rp;
  free(rp);
  EXPECT_EQ(LocateOutputFile(root_, root_ + "/job_1/out.png"), real_root + "/job_1/out.png");
  EXPECT_EQ(LocateOutputFile(root_, root_ + "//job_1/./out.png"), real_root + "/job_1/out.png");
  EXPECT_EQ(LocateOutputFile(root_, root_ + "/inside.png"), real_root + "/job_1/out.png");
  const std::string refused[] = {
      "job_1/out.png",                       // relative
      root_ + "/../secret.txt",              // ".." out of the root
      root_ + "/leak.txt",                   // symbolic link out of the root
      root_,                                 // the root itself
      root_ + "/",                           // the root itself
      dir_ + "/outputs-evil/x.png",          // shares the root's prefix only
      root_ + "/missing.png",
      root_ + "/job_1/out.png" + std::string(1, '\0') + "x",  // NUL inside
      "",
  };
  for (const std::string& p : refused) EXPECT_EQ(LocateOutputFile(root_, p), "") << p;
  EXPECT_EQ(LocateOutputFile("", root_ + "/job_1/out.png"), "");
  // A folder inside is located; the handler refuses it as not a regular file.
  EXPECT_EQ(LocateOutputFile(root_, root_ + "/job_1"), real_root + "/job_1");
}

TEST(StatusTest, CodesToStatuses) {
  const std::pair<int, int> cases[] = {
      {-32700, 400}, {-32602, 400}, {-32600, 400}, {-32027, 401}, {-32026, 409}, {-32025, 404},
      {-32020, 404}, {-32024, 502}, {-32002, 428}, {-32022, 503}, {-32021, 503}, {-32004, 422},
      {-32003, 422}, {-32099, 500}, {-32005, 500}, {-32001, 500}, {-32010, 500}, {-32601, 500},
  };
  for (auto [code, status] : cases) EXPECT_EQ(StatusForCode(code), status) << code;
}

TEST(ProposalTest, ListsAreArrays) {
  contract::Proposal p;
  p.Plugin = "kavo-echo";
  p.Version = "1.0.0";
  p.Capabilities.push_back(contract::ProposalCap{"echo.text", "Echo", {}});
  Json j = NormProposal(p);
  for (const char* key : {"capabilities", "prompts", "skills", "dependencies", "needs"}) {
    EXPECT_TRUE(j[key].is_array()) << key;
  }
  EXPECT_TRUE(j["capabilities"][0]["surfaces"].is_array());
  EXPECT_FALSE(j.contains("permissions"));
}

}  // namespace
}  // namespace kavo::httpapi::internal
