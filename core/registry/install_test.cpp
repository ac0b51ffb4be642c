/*
 * Runs packages through the install path against a real Registry in a temporary directory: a
 * package is built as a folder or zip, staged, and then refused, committed, swapped, rolled back
 * or removed. The fixture makes a valid package with checksums, and the refusal tests damage it
 * afterwards, so that a refusal comes from that one change. Refusals are compared by code, machine
 * message and Vietnamese user text, and must leave the staging folder empty. Steps within a test
 * build on each other; in particular, Scan has to follow Commit before the snapshot shows the new
 * plugin.
 */
#include "core/registry/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/contract/errors.h"
#include "core/registry/registry.h"
#include "core/registry/testutil.h"

namespace kavo::registry {
namespace {

using testing::CapText;
using testing::ManifestText;
using testing::RunShell;
using testing::ShellQuote;
using testing::TempDir;
using testing::WriteChecksums;
using testing::WritePlugin;
using testing::WriteTestFile;

// Writes hostile zips the zip tool will not make. Usage:
//   hostile.py OUTDIR MANIFEST_FILE KIND... (writes OUTDIR/hostile-KIND.zip)
constexpr char kHostileZip[] = R"PY(
import sys, zipfile, struct
def make(out, kind, manifest):
    zf = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)
    zf.writestr('manifest.json', manifest)
    def entry(name, data=b'x', mode=None):
        info = zipfile.ZipInfo(name)
        info.compress_type = zipfile.ZIP_DEFLATED
        if mode is not None:
            info.external_attr = mode << 16
            info.create_system = 3
        zf.writestr(info, data)
    if kind == 'dotdot': entry('../evil.txt')
    elif kind == 'dotdot-backslash': entry('docs\\..\\..\\evil.txt')
    elif kind == 'absolute': entry('/etc/evil')
    elif kind == 'drive': entry('C:/evil')
    elif kind == 'duplicate':
        entry('docs/a.txt'); entry('docs\\a.txt')
    elif kind == 'symlink': entry('link', b'/etc/passwd', 0o120777)
    elif kind == 'fifo': entry('pipe', b'', 0o010644)
    elif kind == 'bomb':
        info = zipfile.ZipInfo('big.bin')
        info.compress_type = zipfile.ZIP_DEFLATED
        with zf.open(info, 'w', force_zip64=False) as f:
            chunk = b'\0' * (1 << 20)
            for _ in range(201): f.write(chunk)
    zf.close()
    if kind == 'bomb':
        # Make the entry claim 1 KiB in both headers.
        data = bytearray(open(out, 'rb').read())
        name = b'big.bin'
        i = 0
        while True:
            i = data.find(b'PK\x03\x04', i)
            if data[i+30:i+30+len(name)] == name: break
            i += 4
        struct.pack_into('<I', data, i + 22, 1024)
        c = data.find(b'PK\x01\x02' )
        while data[c+46:c+46+len(name)] != name:
            c = data.find(b'PK\x01\x02', c + 4)
        struct.pack_into('<I', data, c + 24, 1024)
        open(out, 'wb').write(data)

outdir, manifest_path = sys.argv[1], sys.argv[2]
manifest = open(manifest_path, 'rb').read()
for kind in sys.argv[3:]:
    make(outdir + '/hostile-' + kind + '.zip', kind, manifest)
)PY";

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTestFile(tmp_ / "hostile.py", kHostileZip);
    reg_ = Make(false);
  }
  std::string Plugins() const { return tmp_ / "plugins"; }
  // Sets TrustedKeys to an empty set, which Registry::Keys prefers to the built-in keys, so
  // results do not depend on those. The paths are the same on each call: a second registry works
  // on the same plugins and state as the first.
  std::shared_ptr<Registry> Make(bool dev) {
    Options o;
    o.PluginsDir = Plugins();
    o.StateFile = tmp_ / "state.json";
    o.Dev = dev;
    o.TrustedKeys = PublicKeys{};
    return Registry::New(o);
  }
  // A package folder outside the plugins directory, with checksums.
  std::string Package(const std::string& id, const std::string& caps = "", const std::string& version = "1.0.0") {
    // Id and version both go into the folder name, so two versions of one plugin can exist side by
    // side. Clearing the folder first lets a test build the same pair twice.
    std::string dir = tmp_ / ("src/" + id + "-" + version);
    std::filesystem::remove_all(dir);
    std::string manifest = ManifestText(id, caps, R"({"version":")" + version + R"(","bundles":{"prompts":"prompts"}})");
    WriteTestFile(dir + "/manifest.json", manifest);
    // The modes set here, 0700 for this file and 0600 for private.txt, differ on purpose from the
    // 0755 and 0644 that staging must produce; otherwise the mode checks would prove nothing.
    WriteTestFile(dir + "/main.js", "run()\n");
    ::chmod((dir + "/main.js").c_str(), 0700);
    // The heading in this file is the prompt title that StageFolderCopiesAndVerifies expects.
    WriteTestFile(dir + "/prompts/p.md", "# Prompt");
    WriteTestFile(dir + "/data/private.txt", "x");
    ::chmod((dir + "/data/private.txt").c_str(), 0600);
    // Has to come last, because the checksums must match the final contents. A test that edits
    // main.js after this call gets a checksum mismatch.
    WriteChecksums(dir);
    return dir;
  }
  // "what" is pasted in unquoted so that the shell expands "*", which leaves out dot files at the
  // top level. The zip tool adds to an archive that already exists, so use a new name unless
  // adding is intended.
  std::string ZipOf(const std::string& dir, const std::string& name, const std::string& what = ".") {
    std::string out = tmp_ / name;
    RunShell("cd " + ShellQuote(dir) + " && zip -q -r " + ShellQuote(out) + " " + what);
    return out;
  }
  // Makes the hostile zips of these kinds (one Python run) and returns the
  // path of the first.
  std::string Hostile(const std::vector<std::string>& kinds) {
    WriteTestFile(tmp_ / "hostile-manifest.json", ManifestText("hostile"));
    RunShell("python3 " + ShellQuote(tmp_ / "hostile.py") + " " + ShellQuote(tmp_.Path()) + " " +
             ShellQuote(tmp_ / "hostile-manifest.json") + " " + Join(kinds, " "));
    // Only the first path is returned; the others follow the same "hostile-KIND.zip" pattern,
    // which HostileZips uses to build them itself.
    return tmp_ / ("hostile-" + kinds[0] + ".zip");
  }
  // A staging folder that is missing or cannot be read counts as empty, so a refusal that comes
  // before the folder is created passes too.
  std::vector<std::string> StagingLeft() {
    auto names = ReadDirNames(Plugins() + "/.staging");
    return names.ok() ? *names : std::vector<std::string>{};
  }
  // Stages and expects a refusal with this code, machine and user message.
  void ExpectRefused(const std::string& path, int code, const std::string& message, const std::string& user) {
    auto r = reg_->Stage(path);
    // A failed ASSERT returns from this helper only; the calling test still goes on to its next
    // case.
    ASSERT_FALSE(r.ok()) << path;
    auto e = contract::AsError(r.err());
    EXPECT_EQ(e->Code, code) << path;
    EXPECT_EQ(e->Message, message) << path;
    EXPECT_EQ(e->Data->UserMessage, user) << path;
    EXPECT_TRUE(StagingLeft().empty()) << "a failed stage leaves no staged folder";
  }

  // Declared before reg_, so it is destroyed after it: the registry lets go before the directory
  // is cleaned up.
  TempDir tmp_;
  std::shared_ptr<Registry> reg_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission bits only, dropping the file type, so that the result compares directly
  // with values such as 0755.
  return st.st_mode & 0777;
}

TEST_F(InstallTest, StageFolderCopiesAndVerifies) {
  std::string src = Package("demo");
  // Both files are added after Package wrote the checksums, so they are not listed there. Staging
  // must leave them out of the copy and still accept the package.
  WriteTestFile(src + "/.DS_Store", "mac");
  WriteTestFile(src + "/lib/__pycache__/m.pyc", "bytecode");
  auto staged = reg_->Stage(src);
  ASSERT_TRUE(staged.ok()) << staged.err().Text();
  EXPECT_EQ(DirName(staged->Dir), Plugins() + "/.staging");
  // Only the prefix is pinned: the folder name is the plugin id, a dash and a suffix that may
  // vary.
  EXPECT_EQ(BaseName(staged->Dir).rfind("demo-", 0), 0u);
  EXPECT_EQ(staged->Plugin.ID, "demo");
  EXPECT_EQ(staged->Plugin.State, contract::kStateInstalled);
  EXPECT_EQ(staged->Manifest->ID, "demo");
  EXPECT_FALSE(PathExists(staged->Dir + "/.DS_Store"));
  EXPECT_FALSE(PathExists(staged->Dir + "/lib/__pycache__"));
  // The owner's execute bit decides the outcome: 0700 becomes 0755 and 0600 becomes 0644, whatever
  // group and others had in the source.
  EXPECT_EQ(ModeOf(staged->Dir + "/main.js"), 0755u);
  EXPECT_EQ(ModeOf(staged->Dir + "/data/private.txt"), 0644u);
  EXPECT_EQ(testing::ReadTestFile(staged->Dir + "/main.js"), "run()\n");
  ASSERT_EQ(staged->Plugin.Prompts.size(), 1u);
  EXPECT_EQ(staged->Plugin.Prompts[0].Title, "Prompt");
}

TEST_F(InstallTest, StageFolderRefusals) {
  ExpectRefused(tmp_ / "nowhere", contract::kCodeNotFound, "source_not_found",
                "Không tìm thấy gói plugin: " + (tmp_ / "nowhere"));

  std::string empty = tmp_ / "empty";
  std::filesystem::create_directories(empty);
  ExpectRefused(empty, contract::kCodeInvalidRequest, "manifest_missing", "Thư mục không chứa manifest.json");

  std::string bad = Package("bad");
  // The parser's own text must appear in both messages. There is no "invalid_plugin" prefix as for
  // the tampered package below: a bad manifest is reported on its own.
  WriteTestFile(bad + "/manifest.json", R"({"schema":"x"})");
  ExpectRefused(bad, contract::kCodeInvalidRequest, R"(manifest_invalid: schema must be "kavo-plugin/1", got "x")",
                R"(manifest.json không hợp lệ: schema must be "kavo-plugin/1", got "x")");

  std::string linked = Package("linked");
  // The message names the link by its path inside the package, "data/pw", not by its target or its
  // place on disk.
  ASSERT_EQ(::symlink("/etc/passwd", (linked + "/data/pw").c_str()), 0);
  ExpectRefused(linked, contract::kCodeInvalidRequest, "symlink_forbidden",
                "Gói plugin không được chứa symlink: data/pw");

  std::string fifo = Package("fifo");
  // Opening a FIFO for reading normally blocks until a writer appears, so code that opened this
  // one as a file could hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((fifo + "/data/pipe").c_str(), 0644), 0);
  ExpectRefused(fifo, contract::kCodeInvalidRequest, "bad_file_type", "Loại tệp không hỗ trợ: data/pipe");

  // A manifest that is a FIFO or a link to an endless device is refused at
  // once: the install neither waits for a writer nor reads without end.
  for (const char* kind : {"fifo", "dev-zero"}) {
    SCOPED_TRACE(kind);
    std::string odd = Package(std::string("odd-manifest-") + kind);
    const std::string manifest = odd + "/manifest.json";
    ASSERT_EQ(::unlink(manifest.c_str()), 0);
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(manifest.c_str(), 0644), 0);
    } else {
      ASSERT_EQ(::symlink("/dev/zero", manifest.c_str()), 0);
    }
    // Both kinds give the same answer as an absent manifest, since only a regular file counts as
    // one.
    ExpectRefused(odd, contract::kCodeInvalidRequest, "manifest_missing", "Thư mục không chứa manifest.json");
  }

  std::string tampered = Package("tampered");
  // The reason after "invalid_plugin: " is the one Registry::Load records in the broken plugin,
  // carried over into both messages.
  WriteTestFile(tampered + "/main.js", "evil()\n");
  ExpectRefused(tampered, contract::kCodeInvalidRequest, "invalid_plugin: checksum_mismatch: hash differs: main.js",
                "Gói plugin không hợp lệ: checksum_mismatch: hash differs: main.js");

  // Dev mode changes nothing for staging.
  reg_ = Make(true);
  // Scan skips verification for a dev registry, so the same tampered folder would load there with
  // a warning. Staging must refuse it all the same.
  ExpectRefused(tampered, contract::kCodeInvalidRequest, "invalid_plugin: checksum_mismatch: hash differs: main.js",
                "Gói plugin không hợp lệ: checksum_mismatch: hash differs: main.js");
}

TEST_F(InstallTest, StageZipLayouts) {
  std::string src = Package("zipped");
  WriteTestFile(src + "/.DS_Store", "mac");
  // Bytecode the checksum file does not cover never reaches the staged copy.
  WriteTestFile(src + "/lib/__pycache__/m.pyc", "bytecode");
  WriteTestFile(src + "/__pycache__/top.pyc", "bytecode");
  std::filesystem::create_directories(tmp_ / "wrap");
  std::filesystem::copy(src, tmp_ / "wrap/zipped-1.0", std::filesystem::copy_options::recursive);
  // In the zip this makes a second top-level folder next to "zipped-1.0". The root is found only
  // if "__MACOSX" is left out when the top-level names are compared.
  WriteTestFile(tmp_ / "wrap/__MACOSX/zipped-1.0/._main.js", "resource fork");

  // Covers three layouts: the manifest at the top, the same with names expanded by the shell, and
  // one folder wrapping everything.
  for (const std::string& zip : {ZipOf(src, "top.zip"), ZipOf(src, "top-star.zip", "*"),
                                 ZipOf(tmp_ / "wrap", "wrapped.zip")}) {
    auto staged = reg_->Stage(zip);
    ASSERT_TRUE(staged.ok()) << zip << ": " << staged.err().Text();
    EXPECT_EQ(testing::ReadTestFile(staged->Dir + "/main.js"), "run()\n") << zip;
    EXPECT_EQ(ModeOf(staged->Dir + "/main.js"), 0755u) << zip;
    EXPECT_FALSE(PathExists(staged->Dir + "/lib/__pycache__")) << zip;
    EXPECT_FALSE(PathExists(staged->Dir + "/__pycache__")) << zip;
    // lib held nothing but "__pycache__". Its own directory entry is kept while the contents are
    // dropped, so an empty folder remains.
    EXPECT_TRUE(PathExists(staged->Dir + "/lib")) << zip;
    EXPECT_FALSE(PathExists(staged->Dir + "/.DS_Store")) << zip;
    EXPECT_FALSE(PathExists(staged->Dir + "/__MACOSX")) << zip;
    // RemoveAll returns an Err, which is false on success. The caller owns a staged folder, and
    // the refusal below needs staging to be empty again.
    EXPECT_FALSE(RemoveAll(staged->Dir)) << zip;
  }

  // Two top-level folders and no manifest at the top.
  std::filesystem::copy(src, tmp_ / "wrap/second", std::filesystem::copy_options::recursive);
  // Both folders hold a valid manifest, yet neither is picked: with two candidates there is no
  // single root.
  ExpectRefused(ZipOf(tmp_ / "wrap", "two.zip"), contract::kCodeInvalidRequest, "manifest_missing",
                "Tệp zip không chứa manifest.json ở gốc");

  WriteTestFile(tmp_ / "not-a.zip", "definitely not a zip");
  auto r = reg_->Stage(tmp_ / "not-a.zip");
  ASSERT_FALSE(r.ok());
  // Compares the prefix only, since the rest describes the reader's failure and may vary.
  EXPECT_EQ(contract::AsError(r.err())->Message.rfind("bad_zip: ", 0), 0u);
  EXPECT_EQ(contract::AsError(r.err())->Data->UserMessage.rfind("Không mở được tệp zip: ", 0), 0u);
}

TEST_F(InstallTest, HostileZips) {
  // Each kind breaks one rule, next to a valid manifest at the top. The expected user texts show
  // paths after backslashes have become "/", which is also why "docs/a.txt" and "docs\a.txt" count
  // as duplicates.
  struct Case {
    const char* kind;
    const char* message;
    std::string user;
  } cases[] = {
      {"dotdot", "zip_slip", "Đường dẫn trong zip không an toàn: ../evil.txt"},
      {"dotdot-backslash", "zip_slip", "Đường dẫn trong zip không an toàn: docs/../../evil.txt"},
      {"absolute", "zip_slip", "Đường dẫn trong zip không an toàn: /etc/evil"},
      {"drive", "zip_slip", "Đường dẫn trong zip không an toàn: C:/evil"},
      {"duplicate", "bad_zip_duplicate", "Tệp lặp trong zip: docs/a.txt"},
      {"symlink", "symlink_forbidden", "Gói plugin không được chứa symlink: link"},
      {"fifo", "bad_file_type", "Loại tệp không hỗ trợ trong zip: pipe"},
  };
  std::vector<std::string> kinds;
  for (const auto& c : cases) kinds.push_back(c.kind);
  // Builds all the zips in one Python run; the loop below works out their paths from the kind.
  Hostile(kinds);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ExpectRefused(tmp_ / ("hostile-" + std::string(c.kind) + ".zip"), contract::kCodeInvalidRequest, c.message, c.user);
  }
  // An entry that climbed one level out of its staged folder would land in ".staging", where
  // ExpectRefused looks. These two checks cover the next levels up.
  EXPECT_FALSE(PathExists(tmp_ / "evil.txt"));
  EXPECT_FALSE(PathExists(Plugins() + "/evil.txt"));
}

TEST_F(InstallTest, EntryOutsideWrappedRootIsBadLayout) {
  std::string src = Package("wrapped");
  std::filesystem::create_directories(tmp_ / "w");
  std::filesystem::copy(src, tmp_ / "w/pkg", std::filesystem::copy_options::recursive);
  std::string zip = ZipOf(tmp_ / "w", "layout.zip");
  // Appending a top-level file makes two top-level names: no root at all.
  WriteTestFile(tmp_ / "w/stray.txt", "x");
  // Adds to the existing layout.zip instead of making a new one. The names now start with "pkg/"
  // or are "stray.txt", so no one folder wraps everything and the manifest inside pkg is not
  // accepted.
  RunShell("cd " + ShellQuote(tmp_ / "w") + " && zip -q " + ShellQuote(zip) + " stray.txt");
  ExpectRefused(zip, contract::kCodeInvalidRequest, "manifest_missing", "Tệp zip không chứa manifest.json ở gốc");
  // With the manifest at the top, an entry under "./" breaks the layout.
  EXPECT_EQ(FindZipRoot({"manifest.json", "./a"}).value().Prefix, "");
  // The place of the manifest decides the prefix here. "b" does not carry "./", but that does not
  // make this call fail.
  auto root = FindZipRoot({"./manifest.json", "./a", "b"});
  EXPECT_EQ(root.value().Prefix, "./");
}

TEST_F(InstallTest, LyingSizeIsStoppedByBytesWritten) {
  // The entry unpacks to 201 chunks of 1 MiB, 210763776 bytes, which is 1 MiB over
  // kMaxPackageFile, while both headers claim 1024. Only counting the bytes as they are written
  // can catch it.
  std::string zip = Hostile({"bomb"});
  // Confirms that the headers were really patched. With the true size declared, a check of the
  // header alone would give the same refusal and the test would prove nothing.
  ASSERT_NE(RunShell("unzip -Z -l " + ShellQuote(zip) + " big.bin").find(" 1024 "), std::string::npos)
      << "the entry must declare 1 KiB";
  ExpectRefused(zip, contract::kCodeInvalidRequest, "file_too_large", "Tệp quá lớn trong zip: big.bin");
}

TEST(ZipHelpers, Table) {
  EXPECT_TRUE(IgnoredZipEntry("__MACOSX/x/._a"));
  EXPECT_TRUE(IgnoredZipEntry("a/.DS_Store"));
  EXPECT_TRUE(IgnoredZipEntry(".DS_Store/"));
  // "__MACOSX" counts only as the first segment, whereas ".DS_Store" and "__pycache__" count at
  // any depth.
  EXPECT_FALSE(IgnoredZipEntry("a/__MACOSX/b"));
  EXPECT_FALSE(IgnoredZipEntry("x.DS_Store"));
  for (const char* cache : {"__pycache__/", "__pycache__/a.pyc", "lib/__pycache__/", "lib/__pycache__/m.pyc",
                            "pkg/lib/__pycache__/sub/x.pyc", "lib\\__pycache__/m.pyc"}) {
    std::string name = ReplaceAll(cache, "\\", "/");  // staging turns backslashes into "/" first
    EXPECT_TRUE(IgnoredZipEntry(name)) << cache;
  }
  // The name must be a whole segment followed by "/". "lib/__pycache__" without the slash is a
  // file of that name, not a folder, and is kept.
  for (const char* kept : {"lib/__pycache__", "__pycache__x/a.pyc", "lib/x__pycache__/a", "a/__pycache__.py"}) {
    EXPECT_FALSE(IgnoredZipEntry(kept)) << kept;
  }

  // Only a segment that is exactly ".." is refused; dots inside a name, as in "a..b", are fine,
  // and so are "." segments.
  for (const char* ok : {"a", "a/b.txt", "./a", "a/./b", "a..b/c"}) EXPECT_TRUE(SafeZipPath(ok)) << ok;
  // Uses std::string with an explicit length for the NUL case; built from a plain literal, the
  // string would end at "a" and pass as a good path.
  for (const std::string& bad : std::vector<std::string>{"", "/a", "C:/a", "a/../b", "..", std::string("a\0b", 3)}) {
    EXPECT_FALSE(SafeZipPath(bad)) << bad;
  }

  EXPECT_EQ(FindZipRoot({"pkg/", "pkg/manifest.json", "pkg/a", "__MACOSX/pkg/._a"}).value().Prefix, "pkg/");
  auto r = FindZipRoot({"pkg\\manifest.json", "pkg\\a"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Prefix, "pkg/");
  // The index counts positions in the list as given, ignored entries and folders included, so it
  // can be used on the zip's own entry order.
  EXPECT_EQ(r->ManifestIndex, 0);
  EXPECT_FALSE(FindZipRoot({"a/manifest.json", "b/x"}).ok());
  // Only one wrapping folder is looked through; a manifest two levels down is not found.
  EXPECT_FALSE(FindZipRoot({"a/b/manifest.json"}).ok());
}

TEST_F(InstallTest, CommitSwapRollbackRemove) {
  auto staged = reg_->Stage(Package("demo", "", "1.0.0"));
  ASSERT_TRUE(staged.ok()) << staged.err().Text();
  // Nothing is installed yet, so there is nothing to replace. The refusal must leave the staged
  // package usable, because the same one is committed next.
  auto swapMissing = reg_->Swap(*staged);
  ASSERT_FALSE(swapMissing.ok());
  EXPECT_EQ(contract::AsError(swapMissing.err())->Message, "plugin_not_found");

  ASSERT_FALSE(reg_->Commit(*staged));
  // Commit moves the package and updates Dir in the caller's struct, so the old staging path must
  // not be kept.
  EXPECT_EQ(staged->Dir, Plugins() + "/demo");
  ASSERT_FALSE(reg_->Scan());
  EXPECT_EQ(reg_->Cur()->FindPlugin("demo")->State, contract::kStateInstalled);

  auto again = reg_->Stage(Package("demo", "", "1.0.0"));
  ASSERT_TRUE(again.ok()) << "an update of its own plugin does not clash";
  auto e = contract::AsError(reg_->Commit(*again));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, contract::kCodeConflict);
  EXPECT_EQ(e->Message, "plugin_exists");
  EXPECT_EQ(e->Data->UserMessage, "Plugin demo đã được cài (hãy dùng Cập nhật)");
  // A refused commit leaves the staged folder with the caller, who has to delete it.
  EXPECT_FALSE(RemoveAll(again->Dir));

  auto v2 = reg_->Stage(Package("demo", "", "2.0.0"));
  ASSERT_TRUE(v2.ok());
  auto swapped = reg_->Swap(*v2);
  ASSERT_TRUE(swapped.ok()) << swapped.err().Text();
  EXPECT_EQ(swapped->OldVersion, "1.0.0");
  // The folder is named after the version being replaced, as id@version, not after the new one.
  EXPECT_EQ(swapped->RollbackDir, Plugins() + "/.rollback/demo@1.0.0");
  EXPECT_EQ(v2->Dir, Plugins() + "/demo");
  EXPECT_NE(testing::ReadTestFile(Plugins() + "/demo/manifest.json").find("2.0.0"), std::string::npos);

  ASSERT_FALSE(swapped->Rollback());
  EXPECT_NE(testing::ReadTestFile(Plugins() + "/demo/manifest.json").find("1.0.0"), std::string::npos);
  EXPECT_FALSE(PathExists(Plugins() + "/.staging/demo-failed"));
  // Rolling back uses up the kept copy: the old version is the plugin folder again and nothing is
  // left under ".rollback".
  EXPECT_FALSE(PathExists(swapped->RollbackDir));

  // Disabling first puts an entry for demo in the state, so the "{}" expected below shows that
  // RemovePlugin clears it.
  ASSERT_FALSE(reg_->SetEnabled("demo", false));
  ASSERT_FALSE(reg_->RemovePlugin("demo"));
  EXPECT_FALSE(PathExists(Plugins() + "/demo"));
  EXPECT_EQ(testing::ReadTestFile(tmp_ / "state.json"), "{}");
  // The id becomes part of a path, so one that could lead out of the plugins directory is refused
  // by its form, before the question of whether it exists.
  auto badID = contract::AsError(reg_->RemovePlugin("../x"));
  EXPECT_EQ(badID->Message, "invalid_plugin_id");
  EXPECT_EQ(badID->Data->UserMessage, "ID plugin không hợp lệ: ../x");
}

TEST_F(InstallTest, StagingClashWithAnotherPlugin) {
  // The clash is checked against the published snapshot, so first must be committed and scanned
  // before second is staged.
  auto first = reg_->Stage(Package("first", "[" + CapText("img.gen") + "]"));
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE(reg_->Commit(*first));
  ASSERT_FALSE(reg_->Scan());
  // second.x is free and img.gen is taken: one clash is enough to refuse the whole package, and
  // the message names the capability and its owner.
  ExpectRefused(Package("second", "[" + CapText("second.x") + "," + CapText("img.gen") + "]"),
                contract::kCodeConflict, "capability_conflict: img.gen (đã có trong first)",
                "Trùng capability: img.gen (đã có trong first)");
}

TEST_F(InstallTest, Proposals) {
  // demo.b turns MCP exposure off, so its surfaces in the expected JSON are "ui" and "cli" while
  // demo.a also has "mcp".
  std::string caps = "[" + CapText("demo.a") + "," + CapText("demo.b", R"("mcp":{"expose":false})") + "]";
  std::string src = tmp_ / "prop";
  WriteTestFile(src + "/manifest.json",
                ManifestText("demo", caps, R"({"requires_login":true,"login":{"label":"Đăng nhập"},
                  "permissions":["network"],"dependencies":[{"id":"base-dep","version":">=1"}]})"));
  WriteChecksums(src);
  auto staged = reg_->Stage(src);
  ASSERT_TRUE(staged.ok()) << staged.err().Text();
  // The proposal is made from the staged plugin before anything is installed. base-dep is not in
  // the snapshot, so its action is "missing", and the login label turns up under "needs".
  Json j = reg_->ProposalFor(staged->Plugin).ToJson();
  EXPECT_EQ(Dump(j),
            R"({"plugin":"demo","version":"1.0.0","capabilities":[{"id":"demo.a","title":"T demo.a","surfaces":["ui","mcp","cli"]},)"
            R"({"id":"demo.b","title":"T demo.b","surfaces":["ui","cli"]}],"prompts":[],"skills":[],)"
            R"("dependencies":[{"id":"base-dep","action":"missing"}],"needs":["Đăng nhập"],"permissions":["network"]})");
  // A missing dependency is reported in the proposal but does not stop the commit.
  ASSERT_FALSE(reg_->Commit(*staged));
  ASSERT_FALSE(reg_->Scan());
  auto p = reg_->Proposal("demo");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Capabilities.size(), 2u);

  EXPECT_EQ(contract::AsError(reg_->Proposal("ghost").err())->Message, "plugin_not_found");
  // A folder without a manifest still enters the snapshot, as a broken plugin. Its proposal is
  // therefore "unavailable" with the reason, unlike "ghost", which is not found at all.
  WriteTestFile(Plugins() + "/broken/readme", "x");
  ASSERT_FALSE(reg_->Scan());
  auto broken = contract::AsError(reg_->Proposal("broken").err());
  EXPECT_EQ(broken->Code, contract::kCodeUnavailable);
  EXPECT_EQ(broken->Message, "plugin_broken");
  EXPECT_EQ(broken->Data->UserMessage, "Plugin hỏng: manifest_missing");
}

}  // namespace
}  // namespace kavo::registry
