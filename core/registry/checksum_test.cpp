/*
 * Tests the checksum and signature checks on a small package written to a temporary folder. A test
 * first records valid checksums, and for signatures signs a message derived from the package, then
 * changes one thing and compares the exact error text. Order matters: a file written after the
 * checksums is unlisted, and a change to the checksum file after signing breaks the signature.
 * Expected digests and messages come from test helpers or the sha256sum tool, so the code is not
 * measured against itself.
 */
#include "core/registry/checksum.h"

#include <functional>

#include <gtest/gtest.h>

#include "core/registry/signature.h"
#include "core/registry/testutil.h"

namespace kavo::registry {
namespace {

using testing::RunShell;
using testing::SignedMessageOf;
using testing::SumLayout;
using testing::TempDir;
using testing::TestKey;
using testing::WriteChecksums;
using testing::WriteTestFile;

// The three files matter to the tests: they give three checksum lines, which the expected line
// numbers count on, and the space in "a b.md" shows that a path is not cut at its second space.
void MakePackage(const std::string& dir) {
  WriteTestFile(JoinPath(dir, "manifest.json"), R"({"id":"demo-plugin"})");
  WriteTestFile(JoinPath(dir, "bin/run.sh"), "#!/bin/sh\necho hi\n");
  WriteTestFile(JoinPath(dir, "prompts/a b.md"), "# Title\n");
}

// SetUp writes the package without a checksum file; a test adds one with WriteChecksums or
// SetSums.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override { MakePackage(dir_.Path()); }
  std::string Sums() { return testing::ReadTestFile(dir_ / "CHECKSUMS.sha256"); }
  void SetSums(const std::string& s) { WriteTestFile(dir_ / "CHECKSUMS.sha256", s); }
  // Gives the error text, or "" when the package passes, so success and failure can be compared
  // the same way.
  std::string Check() {
    Err e = VerifyChecksums(dir_.Path());
    return e ? e.Text() : "";
  }

  TempDir dir_;
};

TEST_F(PackageTest, BothSha256sumLayoutsPass) {
  for (SumLayout layout : {SumLayout::kText, SumLayout::kBinary}) {
    WriteChecksums(dir_.Path(), layout);
    EXPECT_EQ(Check(), "");
  }
  // The binary layout was written last, so its "*" must be in the file. This proves that the loop
  // really tried two layouts.
  EXPECT_NE(Sums().find(" *bin/run.sh"), std::string::npos);
}

TEST_F(PackageTest, WindowsLineEndsUpperCaseBackslashesAndDotSlash) {
  WriteChecksums(dir_.Path());
  std::string out;
  for (const std::string& line : Split(Sums(), "\n")) {
    if (line.empty()) continue;
    // A line has 64 digits, two separator characters and then the path, which is why the path is
    // taken from offset 66 below.
    std::string digest = line.substr(0, 64);
    for (char& c : digest) c = static_cast<char>(toupper(c));
    std::string path = ReplaceAll(line.substr(66), "/", "\\");
    out += digest + "  .\\" + path + "\r\n";
  }
  // ".\" becomes "./" and is then dropped.
  SetSums(out);
  EXPECT_EQ(Check(), "");
}

TEST(VerifyChecksums, ReasonsAndDetails) {
  // These helpers take the folder as an argument, since each case below damages a package of its
  // own.
  auto SetSums = [](const std::string& d, const std::string& s) { WriteTestFile(JoinPath(d, "CHECKSUMS.sha256"), s); };
  auto Sums = [](const std::string& d) { return testing::ReadTestFile(JoinPath(d, "CHECKSUMS.sha256")); };
  // Each damage function gets a folder that would pass and breaks one rule. In the line number
  // case three entries come first, then an empty line and one of two spaces, so the bad line is
  // number 6.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    std::string want;
  } cases[] = {
      {"missing checksum file", [](const std::string& d) { ::unlink(JoinPath(d, "CHECKSUMS.sha256").c_str()); },
       "checksum_missing: CHECKSUMS.sha256 not found"},
      {"tampered manifest",
       [](const std::string& d) { WriteTestFile(JoinPath(d, "manifest.json"), R"({"id":"demo-plugiN"})"); },
       "checksum_mismatch: hash differs: manifest.json"},
      {"extra file", [](const std::string& d) { WriteTestFile(JoinPath(d, "bin/extra"), "x"); },
       "checksum_mismatch: file not listed: bin/extra"},
      {"signature in subfolder must be listed",
       [](const std::string& d) { WriteTestFile(JoinPath(d, "bin/manifest.sig"), "x"); },
       "checksum_mismatch: file not listed: bin/manifest.sig"},
      {"missing file", [](const std::string& d) { ::unlink(JoinPath(d, "bin/run.sh").c_str()); },
       "checksum_mismatch: file missing: bin/run.sh"},
      {"blank lines count for line numbers",
       [&](const std::string& d) { SetSums(d, Sums(d) + "\n  \nnot-a-valid-line\n"); },
       "checksum_mismatch: bad line 6"},
      {"short digest", [&](const std::string& d) { SetSums(d, "abc  manifest.json\n"); },
       "checksum_mismatch: bad line 1"},
      {"empty path", [&](const std::string& d) { SetSums(d, std::string(64, 'a') + "  ./\n"); },
       "checksum_mismatch: bad line 1"},
      {"symlink",
       [](const std::string& d) { ASSERT_EQ(::symlink("run.sh", JoinPath(d, "bin/link").c_str()), 0); },
       "checksum_mismatch: symlink not allowed: bin/link"},
      {"fifo", [](const std::string& d) { ASSERT_EQ(::mkfifo(JoinPath(d, "prompts/pipe").c_str(), 0644), 0); },
       "checksum_mismatch: unsupported file type: prompts/pipe"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakePackage(dir.Path());
    WriteChecksums(dir.Path());
    c.damage(dir.Path());
    Err e = VerifyChecksums(dir.Path());
    EXPECT_EQ(e.Text(), c.want);
    // The text alone is not enough: callers read the reason from the ReasonError, so the payload
    // type is checked too.
    EXPECT_TRUE(e.As<ReasonError>());
  }
  // A checksum file that is not a regular file is missing, at once (no wait
  // for a FIFO's writer, no endless read of a device).
  std::function<void(const std::string&)> odd[] = {
      [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
      [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
      [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
  };
  for (auto& make : odd) {
    TempDir dir;
    MakePackage(dir.Path());
    make(JoinPath(dir.Path(), "CHECKSUMS.sha256"));
    // A FIFO without a writer or a link to /dev/zero would hang a plain open or read here, so the
    // check must refuse them by file type first.
    Err e = VerifyChecksums(dir.Path());
    EXPECT_TRUE(HasPrefix(e.Text(), "checksum_missing: ")) << e.Text();
    EXPECT_TRUE(HasSuffix(e.Text(), "not a regular file")) << e.Text();
  }
}

TEST_F(PackageTest, IgnoredFilesAndLaterLinesWin) {
  // The files below are added after the checksums were written and are therefore not listed, yet
  // the package must still pass.
  WriteChecksums(dir_.Path());
  WriteTestFile(dir_ / ".DS_Store", "mac");
  WriteTestFile(dir_ / "prompts/.DS_Store", "mac");
  WriteTestFile(dir_ / "lib/__pycache__/x.pyc", "bytecode");
  WriteTestFile(dir_ / "manifest.sig", "whatever");
  EXPECT_EQ(Check(), "");
  // A later line for the same path replaces an earlier one.
  SetSums(std::string(64, '0') + "  manifest.json\n" + Sums());
  EXPECT_EQ(Check(), "");
  // Now the wrong digest comes last and replaces the right one, so the manifest no longer matches.
  SetSums(Sums() + std::string(64, '0') + "  manifest.json\n");
  EXPECT_EQ(Check(), "checksum_mismatch: hash differs: manifest.json");
}

TEST(HashFile, StreamsLargeFile) {
  TempDir dir;
  // 196625 bytes, that is three full 64 KiB reads and a last one of 17 bytes, so both full and
  // partial chunks are hashed.
  std::string big(3 * 65536 + 17, 'k');
  WriteTestFile(dir / "big", big);
  std::string want = RunShell("sha256sum " + testing::ShellQuote(dir / "big") + " | cut -c1-64");
  EXPECT_EQ(*HashFile(dir / "big"), TrimSpace(want));
}

// Adds checksums to the package and two key pairs. Signatures are made with key_, which is second
// in the list given to VerifySignature, so a match requires going past a key that does not fit.
class SignatureTest : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    WriteChecksums(dir_.Path());
  }
  Result<SignatureResult> Verify() { return VerifySignature(dir_.Path(), {other_.PublicRaw(), key_.PublicRaw()}); }
  TestKey key_, other_;
};

// An absent manifest.sig is no error and gives no warning; the caller just learns that the package
// is not signed.
TEST_F(SignatureTest, UnsignedPackageIsNeitherSignedNorWarned) {
  auto r = Verify();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Signed);
  EXPECT_EQ(r->Warning, "");
}

TEST_F(SignatureTest, RawAndBase64SignaturesVerify) {
  std::string sig = key_.Sign(SignedMessageOf(dir_.Path()));
  ASSERT_EQ(sig.size(), 64u);
  // The signature may be the 64 raw bytes or their Base64 form with blanks and line ends around
  // it.
  for (const std::string& file : {sig, Base64Encode(sig) + "\n", "  " + Base64Encode(sig) + "\r\n"}) {
    WriteTestFile(dir_ / "manifest.sig", file);
    auto r = Verify();
    ASSERT_TRUE(r.ok()) << r.err().Text();
    EXPECT_TRUE(r->Signed);
    EXPECT_EQ(r->Warning, "");
  }
  // Guards the test helper: if it built another message than the code under test, the signatures
  // above would prove nothing.
  EXPECT_EQ(*SignedMessage(dir_.Path()), SignedMessageOf(dir_.Path()));
}

// Without configured keys a signature cannot be judged, so the result is unsigned with a warning,
// not a failure.
TEST_F(SignatureTest, NoTrustedKeysIsOnlyAWarning) {
  WriteTestFile(dir_ / "manifest.sig", key_.Sign(SignedMessageOf(dir_.Path())));
  auto r = VerifySignature(dir_.Path(), {});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Signed);
  EXPECT_EQ(r->Warning, "manifest.sig present but no trusted key configured; signature not verified");
}

TEST_F(SignatureTest, Failures) {
  std::string sig = key_.Sign(SignedMessageOf(dir_.Path()));
  // 63 raw bytes are not a raw signature and are tried as Base64, which fails. Base64 text that
  // decodes to 63 or 65 bytes gets as far as the size check. The last case has the right form but
  // a key that is not in the list.
  struct Case {
    std::string file;
    std::string want;
  } cases[] = {
      {sig.substr(0, 63), "signature_invalid: manifest.sig not base64"},
      {Base64Encode(sig.substr(0, 63)), "signature_invalid: manifest.sig wrong size"},
      {Base64Encode(sig + "x"), "signature_invalid: manifest.sig wrong size"},
      {TestKey().Sign(SignedMessageOf(dir_.Path())), "signature_invalid: no trusted key matches"},
  };
  for (const auto& c : cases) {
    WriteTestFile(dir_ / "manifest.sig", c.file);
    auto r = Verify();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Text(), c.want);
    EXPECT_EQ(r.err().As<ReasonError>()->Reason, "signature_invalid");
  }
}

// The parser skips blank lines, but the signature depends on the checksum file's exact bytes, so
// one added newline invalidates it.
TEST_F(SignatureTest, BlankLineInChecksumsKeepsChecksumsButBreaksSignature) {
  WriteTestFile(dir_ / "manifest.sig", key_.Sign(SignedMessageOf(dir_.Path())));
  ASSERT_TRUE(Verify()->Signed);
  SetSums(Sums() + "\n");
  EXPECT_EQ(Check(), "");
  auto r = Verify();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Text(), "signature_invalid: no trusted key matches");
}

TEST(TrustedKeys, ParseSkipsBadEntries) {
  std::string a(32, 'a'), b(32, 'b');
  // Entries are split at commas and trimmed. The empty one, the one that is not Base64 and the one
  // that decodes to 5 bytes are skipped, and the two keys of 32 bytes keep their order.
  auto keys = ParseTrustedKeys(" " + Base64Encode(a) + " ,, not-base64, " + Base64Encode("short") + "," +
                               Base64Encode(b) + "\n");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], a);
  EXPECT_EQ(keys[1], b);
  EXPECT_TRUE(ParseTrustedKeys("").empty());
}

}  // namespace
}  // namespace kavo::registry
