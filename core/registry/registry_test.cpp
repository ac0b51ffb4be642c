/*
 * Exercises the registry against real plugin folders built in a temporary tree, comparing the
 * published snapshots, refusal reasons and state file with exact expectations. A typical fixture
 * test writes folders with Add, builds a registry with Make, calls Scan and then inspects Cur.
 * Folder changes made after a Scan show up only after the next one, while SetEnabled republishes
 * by itself. An Err converts to true on failure, so ASSERT_FALSE around a call means that it
 * succeeded. CycleMembers, ReadLimited and WriteFileAtomic are also tested directly, without a
 * Registry.
 */
#include "core/registry/registry.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/contract/errors.h"
#include "core/registry/testutil.h"

namespace kavo::registry {
namespace {

using testing::CapText;
using testing::ManifestText;
using testing::TempDir;
using testing::TestKey;
using testing::WriteChecksums;
using testing::WritePlugin;
using testing::WriteTestFile;

// Holds one temporary tree and one log buffer per test. Registries made in the same test share
// both, which lets a second one stand for a restart that reads the first one's state file.
class RegistryTest : public ::testing::Test {
 protected:
  std::string Plugins() const { return tmp_ / "plugins"; }
  // Lies beside the plugins folder, not in it, so a scan never meets it as a plugin entry.
  std::string StateFile() const { return tmp_ / "home/plugins_state.json"; }

  // Returns a registry that has not scanned yet, so its snapshot is empty until the test calls
  // Scan.
  std::shared_ptr<Registry> Make(bool dev = false, PublicKeys keys = {}) {
    Options o;
    o.PluginsDir = Plugins();
    o.StateFile = StateFile();
    o.Dev = dev;
    // The optional is set even when `keys` is empty. That means "trust no key", whereas nullopt
    // would bring in the keys set at build time and make results depend on the build.
    o.TrustedKeys = std::move(keys);
    // The sink captures `this`, so a registry must not outlive the fixture; the tests keep theirs
    // as locals of the test body.
    o.Log = Logger::ToSink(
        [this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          log_ += line;
        },
        LogLevel::kDebug);
    return Registry::New(std::move(o));
  }
  // Returns the plugin's folder so that a test can alter files afterwards. With `sums` false no
  // CHECKSUMS.sha256 is written, which breaks the plugin unless the registry runs in dev mode.
  std::string Add(const std::string& folder, const std::string& manifest, bool sums = true) {
    return WritePlugin(Plugins(), folder, manifest, sums);
  }
  // Copies under the lock, so the caller can search the text while logging goes on.
  std::string LogText() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  TempDir tmp_;
  std::mutex log_mu_;
  std::string log_;
};

// One expected plugin. A `reason` ending in '*' is compared as a prefix, for messages whose tail
// comes from the JSON parser or holds a size; other reasons must match in full.
struct Want {
  std::string id, state, reason;
};

// Compares by position, so `want` must list the plugins in snapshot order, which is ascending by
// ID. The size check comes first because the loop indexes both lists, and it also catches entries
// that should have been ignored. A failed ASSERT here leaves only this helper, not the calling
// test.
void ExpectStates(const Snapshot& snap, const std::vector<Want>& want) {
  ASSERT_EQ(snap.plugins.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(snap.plugins[i]->ID, want[i].id) << i;
    EXPECT_EQ(snap.plugins[i]->State, want[i].state) << want[i].id;
    const std::string& r = want[i].reason;
    if (!r.empty() && r.back() == '*') {
      // Searching backwards from position 0 can match only at the start, so the result is 0 for a
      // prefix and npos otherwise. For "manifest_invalid: manifest json: *" the text before the
      // star is what must lead the reason.
      EXPECT_EQ(snap.plugins[i]->Reason.rfind(r.substr(0, r.size() - 1), 0), 0u) << snap.plugins[i]->Reason;
    } else {
      // An empty expected reason lands here too, so an INSTALLED plugin must carry no reason at
      // all.
      EXPECT_EQ(snap.plugins[i]->Reason, r) << want[i].id;
    }
  }
}

// Puts one folder of each kind into a single scan, so it also shows that a broken plugin does not
// disturb its neighbours. The three ignored entries at the end are covered by the size check in
// ExpectStates.
TEST_F(RegistryTest, ScanGivesEachFolderItsStateAndReason) {
  TestKey key;
  Add("healthy", ManifestText("healthy"));
  // Broken manifests.
  WriteTestFile(Plugins() + "/no-manifest/readme.txt", "x");
  Add("bad-json", "{not json");
  Add("bad-schema", ManifestText("bad-schema", "", R"({"schema":"kavo-plugin/2"})"));
  // The 600000-byte description alone exceeds kMaxManifestBytes (524288), so the manifest is
  // refused for its size although its JSON is valid.
  Add("too-big", ManifestText("too-big", "", R"({"description":")" + std::string(600000, 'd') + R"("})"));
  // A mismatched plugin is listed under its folder name, not under the ID that its manifest
  // claims.
  Add("folder-name", ManifestText("other-name"));
  // Integrity.
  std::string tampered = Add("tampered", ManifestText("tampered"));
  // Overwrites main.js after Add has recorded its hash; the order matters, since the checksum list
  // must describe the earlier content.
  WriteTestFile(tampered + "/main.js", "evil()\n");
  Add("unlisted", ManifestText("unlisted"), false);
  // The list is made by hand here because it has to name manifest.sig itself. The file exists with
  // the right hash, yet the scan reports it as missing: a signature cannot be part of the checksum
  // list.
  std::string listedSig = Add("listed-sig", ManifestText("listed-sig"), false);
  WriteTestFile(listedSig + "/manifest.sig", "sig");
  testing::RunShell("cd " + testing::ShellQuote(listedSig) + " && sha256sum manifest.json main.js manifest.sig > CHECKSUMS.sha256");
  std::string signedDir = Add("signed", ManifestText("signed", R"([)" + CapText("signed.run") + "]"));
  // The signature is made last, over the folder with its checksum file already in place. This one
  // is Base64 text with a newline; ScanDetailsOfHealthyAndSignedPlugins writes the raw bytes, and
  // both forms must verify.
  WriteTestFile(signedDir + "/manifest.sig", Base64Encode(key.Sign(testing::SignedMessageOf(signedDir))) + "\n");
  std::string forged = Add("forged", ManifestText("forged", R"([)" + CapText("forged.run") + "]"));
  // Signed with a second key whose public half is not handed to Make, so the signature is well
  // formed but matches no trusted key.
  WriteTestFile(forged + "/manifest.sig", TestKey().Sign(testing::SignedMessageOf(forged)));
  // Clash, cycle, alias.
  Add("zz-clash", ManifestText("zz-clash", "[" + CapText("zz.own") + "," + CapText("healthy.run") + "]"));
  Add("cyc-a", ManifestText("cyc-a", "", R"({"dependencies":[{"id":"cyc-b"}]})"));
  // This half of the cycle is optional and still counts, so both plugins end up BROKEN.
  Add("cyc-b", ManifestText("cyc-b", "", R"({"dependencies":[{"id":"cyc-a","optional":true}]})"));
  Add("alias-user", ManifestText("alias-user", "[" + CapText("alias.img") + "]"));
  Add("aliasing", ManifestText("aliasing", R"([{"id":"aliasing.img","type":"image","title":"A",
      "alias":{"plugin":"healthy","capability":"healthy.run"}}])"));
  // Ignored entries.
  WriteTestFile(Plugins() + "/plain-file", "x");
  Add(".staging", ManifestText("staging"));
  // The link points to a real plugin folder, so its absence from the result shows that links are
  // skipped and not followed.
  ASSERT_EQ(::symlink(tampered.c_str(), (Plugins() + "/linked").c_str()), 0);

  auto reg = Make(false, {key.PublicRaw()});
  ASSERT_FALSE(reg->Scan());
  SnapshotRef snap = reg->Cur();
  const std::string I = contract::kStateInstalled, B = contract::kStateBroken, C = contract::kStateConflict;
  ExpectStates(*snap, {
      {"alias-user", I, ""},
      {"aliasing", I, ""},
      {"bad-json", B, "manifest_invalid: manifest json: *"},
      {"bad-schema", B, R"(manifest_invalid: schema must be "kavo-plugin/1", got "kavo-plugin/2")"},
      {"cyc-a", B, "dependency_cycle"},
      {"cyc-b", B, "dependency_cycle"},
      {"folder-name", B, R"(id_mismatch: manifest id "other-name" != directory "folder-name")"},
      {"forged", B, "signature_invalid: no trusted key matches"},
      {"healthy", I, ""},
      {"listed-sig", B, "checksum_mismatch: file missing: manifest.sig"},
      {"no-manifest", B, "manifest_missing"},
      {"signed", I, ""},
      {"tampered", B, "checksum_mismatch: hash differs: main.js"},
      {"too-big", B, "manifest_invalid: file too large (*"},
      {"unlisted", B, "checksum_missing: CHECKSUMS.sha256 not found"},
      {"zz-clash", C, R"(capability_conflict: "healthy.run" already provided by healthy)"},
  });
}

// Scans the same signed folder twice, with and without its key trusted. A signature that cannot be
// checked for want of keys is only a warning; one that fails against configured keys breaks the
// plugin, as "forged" shows above.
TEST_F(RegistryTest, ScanDetailsOfHealthyAndSignedPlugins) {
  TestKey key;
  Add("healthy", ManifestText("healthy"));
  std::string signedDir = Add("signed", ManifestText("signed", "[" + CapText("signed.run") + "]"));
  WriteTestFile(signedDir + "/manifest.sig", key.Sign(testing::SignedMessageOf(signedDir)));

  // With the key trusted: signed, no warning.
  auto reg = Make(false, {key.PublicRaw()});
  ASSERT_FALSE(reg->Scan());
  auto snap = reg->Cur();
  PluginRef s = snap->FindPlugin("signed");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Signed);
  EXPECT_TRUE(s->Warnings.empty());
  EXPECT_EQ(s->Dir, signedDir);
  EXPECT_FALSE(snap->FindPlugin("healthy")->Signed);
  EXPECT_EQ(snap->FindPlugin("healthy")->Name(), "Plugin healthy");
  ASSERT_EQ(snap->caps.size(), 2u);
  // Capabilities follow plugin order, so the one from "healthy" comes before the one from
  // "signed".
  EXPECT_EQ(snap->caps[0].Capability->ID, "healthy.run");
  // For a capability that is not an alias, Target is the declaring plugin itself, so callers can
  // use Target in both cases.
  EXPECT_EQ(snap->FindCap("signed.run")->Target, s);
  // 600 seconds is the fallback when the manifest sets no timeoutSec.
  EXPECT_EQ(snap->FindCap("signed.run")->TimeoutSec, 600);
  EXPECT_EQ(snap->FindCap("signed.run")->Params, Json::parse(R"({"type":"object"})"));

  // No trusted key: loads with the warning, not signed.
  auto reg2 = Make(false, {});
  ASSERT_FALSE(reg2->Scan());
  s = reg2->Cur()->FindPlugin("signed");
  EXPECT_EQ(s->State, contract::kStateInstalled);
  EXPECT_FALSE(s->Signed);
  EXPECT_EQ(s->Warnings,
            std::vector<std::string>{"manifest.sig present but no trusted key configured; signature not verified"});
  EXPECT_NE(LogText().find("plugin=signed"), std::string::npos);
}

// The folder would fail twice in a verified scan: it has no checksum list, and its signature is
// garbage while a key is configured. Dev mode installs it with a single warning in place of both.
TEST_F(RegistryTest, DevModeSkipsIntegrityChecks) {
  std::string dir = Add("tampered", ManifestText("tampered"), false);
  WriteTestFile(dir + "/manifest.sig", "garbage");
  auto reg = Make(true, {TestKey().PublicRaw()});
  ASSERT_FALSE(reg->Scan());
  PluginRef p = reg->Cur()->FindPlugin("tampered");
  EXPECT_EQ(p->State, contract::kStateInstalled);
  EXPECT_TRUE(p->Dev);
  EXPECT_EQ(p->Warnings, std::vector<std::string>{"DEV: checksum/signature not verified"});
}

// A missing plugins directory counts as having no plugins and is not an error. The mkdir
// succeeding afterwards also shows that Scan did not create the directory.
TEST_F(RegistryTest, MissingOrEmptyPluginsDirIsEmptySnapshot) {
  auto reg = Make();
  ASSERT_FALSE(reg->Scan());
  EXPECT_TRUE(reg->Cur()->plugins.empty());
  ASSERT_EQ(::mkdir(Plugins().c_str(), 0755), 0);
  ASSERT_FALSE(reg->Scan());
  EXPECT_TRUE(reg->Cur()->plugins.empty());
}

TEST_F(RegistryTest, UnreadablePluginsDirKeepsPreviousSnapshot) {
  Add("healthy", ManifestText("healthy"));
  auto reg = Make();
  ASSERT_FALSE(reg->Scan());
  SnapshotRef before = reg->Cur();
  std::filesystem::remove_all(Plugins());
  // A regular file at the directory's path makes the listing fail, which is different from the
  // path being absent.
  WriteTestFile(Plugins(), "now a file");
  Err e = reg->Scan();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("read plugins dir: ", 0), 0u) << e.Text();
  // Compares pointers, not contents: a failed Scan must not publish even an equal new snapshot.
  EXPECT_EQ(reg->Cur(), before);
}

// Who keeps a capability depends on folder order alone. If disabling the first plugin handed
// img.gen to the second, toggling would move capabilities between plugins.
TEST_F(RegistryTest, ClashEarlierFolderWinsWhateverTheEnabledState) {
  Add("aa-first", ManifestText("aa-first", "[" + CapText("img.gen") + "]"));
  Add("bb-second", ManifestText("bb-second", "[" + CapText("bb.own") + "," + CapText("img.gen") + "]"));
  auto reg = Make();
  ASSERT_FALSE(reg->Scan());
  ASSERT_FALSE(reg->SetEnabled("aa-first", false));
  // The first pass checks the snapshot that SetEnabled published, the second the one that Scan
  // rebuilt from the folders and the state file; both must agree.
  for (bool rescan : {false, true}) {
    if (rescan) {
      ASSERT_FALSE(reg->Scan());
    }
    auto snap = reg->Cur();
    EXPECT_EQ(snap->FindPlugin("aa-first")->State, contract::kStateInstalled);
    EXPECT_FALSE(snap->FindPlugin("aa-first")->Enabled);
    EXPECT_EQ(snap->FindPlugin("bb-second")->State, contract::kStateConflict);
    EXPECT_EQ(snap->FindPlugin("bb-second")->Reason,
              R"(capability_conflict: "img.gen" already provided by aa-first)");
    EXPECT_EQ(snap->FindCap("bb.own"), nullptr) << "a CONFLICT plugin contributes no capability";
    EXPECT_EQ(snap->FindCap("img.gen")->Plugin->ID, "aa-first");
  }
}

// Only plugins on a cycle break. "ccc" depends on a member but nothing leads back to it, so it
// stays INSTALLED; "unknown-dep" has no folder and is ignored; "ddd" and "ddd-x" form a cycle
// through an optional dependency.
TEST_F(RegistryTest, CycleMembersOnly) {
  Add("aaa", ManifestText("aaa", "", R"({"dependencies":[{"id":"bbb"},{"id":"unknown-dep"}]})"));
  Add("bbb", ManifestText("bbb", "", R"({"dependencies":[{"id":"aaa"}]})"));
  Add("ccc", ManifestText("ccc", "", R"({"dependencies":[{"id":"aaa"}]})"));
  Add("ddd", ManifestText("ddd", "", R"({"dependencies":[{"id":"ddd-x","optional":true}]})"));
  Add("ddd-x", ManifestText("ddd-x", "", R"({"dependencies":[{"id":"ddd"}]})"));
  auto reg = Make();
  ASSERT_FALSE(reg->Scan());
  const std::string I = contract::kStateInstalled, B = contract::kStateBroken;
  ExpectStates(*reg->Cur(), {{"aaa", B, "dependency_cycle"},
                             {"bbb", B, "dependency_cycle"},
                             {"ccc", I, ""},
                             {"ddd", B, "dependency_cycle"},
                             {"ddd-x", B, "dependency_cycle"}});
  // The one capability left is that of "ccc", as BROKEN plugins contribute none.
  EXPECT_EQ(reg->Cur()->caps.size(), 1u);
}

// Calls CycleMembers on hand-made plugins, without folders or a scan. Following p1, p2, p3 and
// back to p2 must report only the part from p2 on. p4 depends on itself, which is a cycle of one,
// and being reached from p3 does not change that.
TEST(CycleMembers, PathFromTopDownToTheClosingDependency) {
  // p1 -> p2 -> p3 -> p2: p1 is on the path but not in the cycle.
  auto MakePlugin = [](const std::string& id, std::vector<std::string> deps) {
    auto p = std::make_shared<Plugin>();
    p->ID = id;
    auto m = std::make_shared<contract::Manifest>();
    for (auto& d : deps) m->Dependencies.push_back({d, "", false});
    p->Manifest = m;
    return PluginRef(p);
  };
  std::map<std::string, PluginRef> all = {
      {"p1", MakePlugin("p1", {"p2"})},
      {"p2", MakePlugin("p2", {"p3"})},
      {"p3", MakePlugin("p3", {"p2", "p4"})},
      {"p4", MakePlugin("p4", {"p4"})},
      {"p5", std::make_shared<Plugin>()},  // no manifest: no dependencies
  };
  EXPECT_EQ(CycleMembers(all), (std::vector<std::string>{"p2", "p3", "p4"}));
}

// Covers an alias whose target is disabled, enabled, lacking the capability, itself an alias, or
// absent. An alias that cannot be resolved stays in the snapshot as Unavailable with a reason to
// show the user.
TEST_F(RegistryTest, AliasResolution) {
  Add("target", ManifestText("target", "[" + CapText("target.gen", R"("timeoutSec":120,"output":{"mime":["image/png"]})") +
                                           "," + CapText("target.plain") + "," +
                                           R"({"id":"target.alias","type":"image","title":"x","alias":{"plugin":"other","capability":"other.x"}})" +
                                           "]",
                             R"({"name":"Máy Vẽ"})"));
  Add("user", ManifestText("user", R"([
    {"id":"user.own-timeout","type":"image","title":"a","timeoutSec":30,"alias":{"plugin":"target","capability":"target.gen"}},
    {"id":"user.inherit","type":"image","title":"b","alias":{"plugin":"target","capability":"target.gen"}},
    {"id":"user.default","type":"image","title":"c","alias":{"plugin":"target","capability":"target.plain"}},
    {"id":"user.missing-cap","type":"image","title":"d","alias":{"plugin":"target","capability":"target.nope"}},
    {"id":"user.alias-of-alias","type":"image","title":"e","alias":{"plugin":"target","capability":"target.alias"}},
    {"id":"user.no-plugin","type":"image","title":"f","alias":{"plugin":"ghost","capability":"ghost.x"}}])"));
  auto reg = Make(true);
  ASSERT_FALSE(reg->Scan());
  ASSERT_FALSE(reg->SetEnabled("target", false));
  SnapshotRef disabled = reg->Cur();
  const Cap* c = disabled->FindCap("user.inherit");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Unavailable);
  // A disabled target is named by its display name, while the "Cần cài" reasons in the table below
  // use the plugin ID.
  EXPECT_EQ(c->Reason, "Cần bật Máy Vẽ");
  EXPECT_EQ(c->Target, nullptr);
  // Both target pointers are null while the alias is unavailable, so code must check Unavailable
  // before following them.
  EXPECT_EQ(c->TargetCap, nullptr);

  ASSERT_FALSE(reg->SetEnabled("target", true));
  SnapshotRef snap = reg->Cur();
  EXPECT_TRUE(disabled->FindCap("user.inherit")->Unavailable) << "published snapshots never change";
  EXPECT_FALSE(disabled->FindPlugin("target")->Enabled);

  // The timeout is the alias's own if set (30 beats the target's 120), else the target's (120),
  // else 600. An alias of an alias is not followed but reported as a missing capability, and only
  // an absent plugin gives a reason without the part in brackets.
  struct Row {
    const char* cap;
    bool unavailable;
    const char* reason;
    int timeout;
  } rows[] = {
      {"user.own-timeout", false, "", 30},
      {"user.inherit", false, "", 120},
      {"user.default", false, "", 600},
      {"user.missing-cap", true, "Cần cài target (thiếu target.nope)", 600},
      {"user.alias-of-alias", true, "Cần cài target (thiếu target.alias)", 600},
      {"user.no-plugin", true, "Cần cài ghost", 600},
  };
  for (const Row& r : rows) {
    const Cap* cap = snap->FindCap(r.cap);
    ASSERT_TRUE(cap) << r.cap;
    EXPECT_EQ(cap->Unavailable, r.unavailable) << r.cap;
    EXPECT_EQ(cap->Reason, r.reason) << r.cap;
    EXPECT_EQ(cap->TimeoutSec, r.timeout) << r.cap;
  }
  const Cap* inherit = snap->FindCap("user.inherit");
  EXPECT_EQ(inherit->Target->ID, "target");
  EXPECT_EQ(inherit->TargetCap->ID, "target.gen");
  EXPECT_EQ(inherit->Params, Json::parse(R"({"type":"object"})"));
  ASSERT_TRUE(inherit->Output);
  // user.inherit declares no output, so this list can only have come from target.gen.
  EXPECT_EQ(inherit->Output->Mime, std::vector<std::string>{"image/png"});
}

// Runs in dev mode because the target has no checksum list and its files change between scans. The
// chip with a blank label is dropped, which leaves one of two.
TEST_F(RegistryTest, AliasTakesTargetChipsAndBrokenTargetNeedsInstall) {
  Add("target", ManifestText("target", "[" + CapText("target.gen") + "]", R"({"bundles":{"prompts":"prompts"}})"),
      false);
  WriteTestFile(Plugins() + "/target/prompts/chips.json",
                R"({"chips":[{"label":"Mèo","prompt":"a cat"},{"label":" ","prompt":"dropped"}]})");
  Add("user", ManifestText("user", R"([{"id":"user.gen","type":"image","title":"a",
      "alias":{"plugin":"target","capability":"target.gen"}}])"));
  auto reg = Make(true);
  ASSERT_FALSE(reg->Scan());
  const Cap* c = reg->Cur()->FindCap("user.gen");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Chips.size(), 1u);
  EXPECT_EQ(c->Chips[0].Label, "Mèo");

  // A broken target counts as not installed.
  WriteTestFile(Plugins() + "/target/manifest.json", "{}");
  ASSERT_FALSE(reg->Scan());
  EXPECT_EQ(reg->Cur()->FindCap("user.gen")->Reason, "Cần cài target");
}

TEST_F(RegistryTest, EnabledStateFile) {
  Add("bbb", ManifestText("bbb"));
  Add("aaa", ManifestText("aaa"));
  Add("broken", "{}");
  auto reg = Make();
  ASSERT_FALSE(reg->Scan());
  ASSERT_FALSE(reg->SetEnabled("bbb", false));
  ASSERT_FALSE(reg->SetEnabled("broken", true)) << "a BROKEN plugin exists and may be toggled";
  ASSERT_FALSE(reg->SetEnabled("aaa", true));
  // The plugins were toggled in another order; the file is sorted because StateMap is an ordered
  // map. "aaa" is written although true is also the default: an explicit choice is always
  // recorded.
  EXPECT_EQ(testing::ReadTestFile(StateFile()),
            "{\n  \"aaa\": {\n    \"enabled\": true\n  },\n  \"bbb\": {\n    \"enabled\": false\n  },\n"
            "  \"broken\": {\n    \"enabled\": true\n  }\n}");
  struct stat st;
  ASSERT_EQ(::stat(StateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(reg->Cur()->FindPlugin("bbb")->Enabled);

  Err e = reg->SetEnabled("nobody", false);
  auto ce = contract::AsError(e);
  ASSERT_TRUE(ce);
  EXPECT_EQ(ce->Code, contract::kCodeNotFound);
  EXPECT_EQ(ce->Message, "plugin_not_found");
  EXPECT_EQ(ce->Data->UserMessage, "Không tìm thấy plugin nobody");

  // A new registry reads the choices back.
  auto again = Make();
  ASSERT_FALSE(again->Scan());
  EXPECT_FALSE(again->Cur()->FindPlugin("bbb")->Enabled);
  EXPECT_TRUE(again->Cur()->FindPlugin("aaa")->Enabled);

  ASSERT_FALSE(again->ForgetState("bbb"));
  // Forgetting an ID without an entry succeeds, so callers need not check first.
  ASSERT_FALSE(again->ForgetState("not-there"));
  EXPECT_EQ(testing::ReadTestFile(StateFile()).find("bbb"), std::string::npos);
}

// An empty state file means no choices, while an unparsable one is logged and leaves the map in
// memory as it was.
TEST_F(RegistryTest, UnreadableStateFileKeepsStateInMemory) {
  Add("aaa", ManifestText("aaa"));
  WriteTestFile(StateFile(), " \n\t");
  auto reg = Make();
  ASSERT_FALSE(reg->Scan());
  EXPECT_TRUE(reg->Cur()->FindPlugin("aaa")->Enabled);
  EXPECT_EQ(LogText().find("plugins state unreadable"), std::string::npos) << "white space counts as empty";

  // Sets a value that differs from the default, so that the check after the damaged file can tell
  // kept state from a reset to enabled.
  ASSERT_FALSE(reg->SetEnabled("aaa", false));
  WriteTestFile(StateFile(), "{broken");
  ASSERT_FALSE(reg->Scan());
  EXPECT_FALSE(reg->Cur()->FindPlugin("aaa")->Enabled) << "the state already in memory stays";
  EXPECT_NE(LogText().find("level=WARN msg=\"plugins state unreadable, using defaults\" err="), std::string::npos)
      << LogText();

  auto fresh = Make();
  ASSERT_FALSE(fresh->Scan());
  EXPECT_TRUE(fresh->Cur()->FindPlugin("aaa")->Enabled) << "at start every plugin is enabled";
}

// The choice must reach the disk before it is published; otherwise a snapshot could show a state
// that the next start would not find.
TEST_F(RegistryTest, FailedSaveDoesNotRepublish) {
  Add("aaa", ManifestText("aaa"));
  auto reg = Make();
  ASSERT_FALSE(reg->Scan());
  // The state file's folder cannot be created: its parent is a file.
  std::filesystem::create_directories(tmp_ / "home");
  std::filesystem::remove_all(tmp_ / "home");
  WriteTestFile(tmp_ / "home", "not a folder");
  SnapshotRef before = reg->Cur();
  EXPECT_TRUE(reg->SetEnabled("aaa", false));
  EXPECT_EQ(reg->Cur(), before);
  EXPECT_TRUE(reg->Cur()->FindPlugin("aaa")->Enabled);
}

// "opt-base" is left out of the dependents because its dependency is optional, and "alias-base" is
// included although it declares no dependency, since its alias needs base.
TEST_F(RegistryTest, DependentsAndDepStatus) {
  Add("base", ManifestText("base"));
  Add("needs-base", ManifestText("needs-base", "", R"({"dependencies":[{"id":"base","version":"^1.0"}]})"));
  Add("opt-base", ManifestText("opt-base", "", R"({"dependencies":[{"id":"base","optional":true}]})"));
  Add("alias-base", ManifestText("alias-base", R"([{"id":"aliasbase.x","type":"image","title":"t",
      "alias":{"plugin":"base","capability":"base.run"}}])"));
  Add("zz-clash", ManifestText("zz-clash", "[" + CapText("base.run") + "]"));
  auto reg = Make();
  ASSERT_FALSE(reg->Scan());
  EXPECT_EQ(reg->Dependents("base"), (std::vector<std::string>{"alias-base", "needs-base"}));
  EXPECT_TRUE(reg->Dependents("needs-base").empty());

  contract::Manifest m;
  // The same ID appears three times to show that each entry gets its own answer, in manifest
  // order. The version range decides between present and missing, the optional flag does not, and
  // "zz-clash" counts as missing because it is in CONFLICT.
  m.Dependencies = {{"base", "", false},       {"base", ">=2.0", false}, {"base", "~1.0", true},
                    {"zz-clash", "", false},   {"ghost", "", false}};
  auto deps = reg->DepStatus(m);
  std::vector<contract::ProposalDep> want = {
      {"base", "present"}, {"base", "missing"}, {"base", "present"}, {"zz-clash", "missing"}, {"ghost", "missing"}};
  EXPECT_EQ(deps, want);
}

// The limit is inclusive: 11 bytes pass with a limit of 11 and fail with 10.
TEST(ReadLimited, SizeIsCheckedBeforeReading) {
  TempDir tmp;
  WriteTestFile(tmp / "f", std::string(11, 'x'));
  EXPECT_EQ(*ReadLimited(tmp / "f", 11), std::string(11, 'x'));
  auto r = ReadLimited(tmp / "f", 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Text(), "file too large (11 bytes > 10)");
  EXPECT_TRUE(ReadLimited(tmp / "missing", 10).err().Is(ErrKind::kNotExist));
}

// A manifest.json that is not a regular file (a FIFO, a link to a device, a
// folder) breaks its plugin at once: the scan neither waits for a writer
// nor reads without end.
TEST_F(RegistryTest, ManifestThatIsNotARegularFileBreaksItsPlugin) {
  struct Case {
    const char* folder;
    std::function<void(const std::string&)> make;  // creates the manifest path
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"to-dev-zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
  };
  for (const Case& c : cases) {
    std::string dir = Plugins() + "/" + c.folder;
    // Creates the plugin folder as a side effect, which the calls in `make` need, as they do not
    // create parent folders.
    WriteTestFile(dir + "/main.js", "x");
    c.make(dir + "/manifest.json");
  }
  // These folders have no checksum list, yet the verified run also reports manifest_invalid: the
  // manifest is read before the integrity checks.
  for (bool dev : {true, false}) {
    SCOPED_TRACE(dev ? "dev" : "verified");
    auto reg = Make(dev);
    ASSERT_FALSE(reg->Scan());
    const std::string B = contract::kStateBroken;
    ExpectStates(*reg->Cur(), {{"fifo", B, "manifest_invalid: *"},
                               {"folder", B, "manifest_invalid: *"},
                               {"to-dev-zero", B, "manifest_invalid: *"}});
    for (const auto& p : reg->Cur()->plugins) {
      EXPECT_NE(p->Reason.find("not a regular file"), std::string::npos) << p->Reason;
    }
  }
}

TEST(WriteFileAtomicTest, CreatesFolderAndLeavesNoTemporaryFile) {
  TempDir tmp;
  std::string path = tmp / "a/b/state.json";
  ASSERT_FALSE(WriteFileAtomic(path, "one", 0644));
  // Rewriting with another mode must change both content and permissions, as the new file replaces
  // the old one.
  ASSERT_FALSE(WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(testing::ReadTestFile(path), "two");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*ReadDirNames(tmp / "a/b"), std::vector<std::string>{"state.json"});
  // A failed write leaves the old target intact.
  ASSERT_EQ(::mkdir((tmp / "a/b/dir").c_str(), 0755), 0);
  EXPECT_TRUE(WriteFileAtomic(tmp / "a/b/dir", "x", 0644));
  // Only state.json and the folder "dir" remain, so a failed write removes its temporary file as
  // well.
  EXPECT_EQ(ReadDirNames(tmp / "a/b")->size(), 2u);
}

// Each pass of the reader holds its own reference, which keeps the capabilities it walks alive
// while the main thread publishes newer snapshots.
TEST_F(RegistryTest, ReadersKeepTheirSnapshotWhileWritersChangeIt) {
  Add("aaa", ManifestText("aaa"));
  Add("bbb", ManifestText("bbb", R"([{"id":"bbb.alias","type":"image","title":"t",
      "alias":{"plugin":"aaa","capability":"aaa.run"}}])"));
  auto reg = Make();
  ASSERT_FALSE(reg->Scan());
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop) {
      SnapshotRef s = reg->Cur();
      for (const Cap& c : s->caps) {
        if (c.Capability->ID.empty()) ADD_FAILURE();
      }
      reads++;
    }
  });
  // Even rounds enable and odd ones disable. The last round is i = 19, so "aaa" must end up
  // disabled.
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(reg->SetEnabled("aaa", i % 2 == 0));
    ASSERT_FALSE(reg->Scan());
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_FALSE(reg->Cur()->FindPlugin("aaa")->Enabled);
}

}  // namespace
}  // namespace kavo::registry

namespace kavo::registry {
namespace {

TEST_F(RegistryTest, OddFolderNamesNeverBreakTheStateFile) {
  // The byte 0xff cannot occur in UTF-8, so this name cannot go into JSON text unchanged. The '-'
  // after it ends the hex escape, which would otherwise take in further hex digits.
  std::string odd = "odd\xff-name";
  WriteTestFile(Plugins() + "/" + odd + "/readme", "x");
  auto reg = Make();
  ASSERT_FALSE(reg->Scan());
  EXPECT_EQ(reg->Cur()->FindPlugin(odd)->Reason, "manifest_missing");
  // Saving must succeed for such an ID too, and the plugin must still be found under its raw bytes
  // afterwards.
  EXPECT_FALSE(reg->SetEnabled(odd, false));
  EXPECT_FALSE(reg->Cur()->FindPlugin(odd)->Enabled);
}

}  // namespace
}  // namespace kavo::registry
