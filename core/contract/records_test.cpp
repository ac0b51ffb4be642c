/*
 * Checks the JSON forms of the contract records by comparing exact text, so member names, their
 * order and the omit-when-empty rules are all pinned. A test usually fills a record, hands it with
 * the expected text to a shared helper that writes, reads back and writes again, then sets more
 * fields and repeats to show which members appear. Other cases feed hand-written JSON straight to
 * FromJson to test lenient names, absent members and refused values. The last part builds a stub
 * service and checks that optional interfaces can be told apart at run time.
 */
#include "core/contract/records.h"

#include <gtest/gtest.h>

#include "core/contract/interfaces.h"

namespace kavo::contract {
namespace {

// Turns literal JSON into a parsed value. The text must be valid JSON, because the result is
// unwrapped unchecked; a refusal that a test expects therefore comes from FromJson and not from
// the parser.
Json J(const char* text) { return ParseJson(text).value(); }

// Writing, reading back and writing again gives the same text.
template <typename T>
void ExpectRoundTrip(const T& rec, const std::string& want) {
  // Serialises to text and parses that text again, so the check covers what would really be sent
  // and not just the in-memory tree. Comparing text also makes it work for records without
  // operator==.
  const std::string text = Dump(rec.ToJson());
  EXPECT_EQ(text, want);
  auto back = T::FromJson(ParseJson(text).value());
  // Stops before the dereference below when decoding failed. ASSERT leaves just this helper, so
  // the calling test carries on with its next statement.
  ASSERT_TRUE(back.ok()) << back.err().Text();
  EXPECT_EQ(Dump(back->ToJson()), text);
}

TEST(Status, Terminal) {
  EXPECT_FALSE(IsTerminal(kJobQueued));
  EXPECT_FALSE(IsTerminal(kJobRunning));
  EXPECT_TRUE(IsTerminal(kJobDone));
  EXPECT_TRUE(IsTerminal(kJobFailed));
  EXPECT_TRUE(IsTerminal(kJobCancelled));
  // Status values are matched exactly, unlike JSON member names, which are read without regard to
  // case.
  EXPECT_FALSE(IsTerminal("DONE"));
}

// Keeps three states apart: unknown, known silent and known to have sound. Unknown leaves the key
// out, while false is written, so a reader can tell "no audio" from "not reported".
TEST(FileOut, HasAudioUnknownIsNotFalse) {
  FileOut f;
  f.Path = "a.mp4";
  EXPECT_EQ(Dump(f.ToJson()), R"({"path":"a.mp4"})");
  f.HasAudio = false;
  EXPECT_EQ(Dump(f.ToJson()), R"({"path":"a.mp4","hasAudio":false})");

  auto unknown = FileOut::FromJson(J(R"({"path":"x"})"));
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->HasAudio.has_value());
  auto no = FileOut::FromJson(J(R"({"path":"x","hasAudio":false})"));
  ASSERT_TRUE(no.ok());
  // The presence check comes first because the value itself is false; testing the optional
  // directly would confuse the two.
  ASSERT_TRUE(no->HasAudio.has_value());
  EXPECT_FALSE(*no->HasAudio);

  // Records are filled by position, so reordering the fields of the struct changes what these
  // lines set. A whole duration such as 3.0 is written as 3, and the empty type and zero sizes
  // vanish.
  FileOut whole{"v.mp4", "", 0, 3.0, 0, 0, std::nullopt};
  ExpectRoundTrip(whole, R"({"path":"v.mp4","durationSec":3})");
  FileOut full{"o/v.mp4", "video/mp4", 1234, 2.5, 1920, 1080, true};
  ExpectRoundTrip(full,
                  R"({"path":"o/v.mp4","mime":"video/mp4","bytes":1234,"durationSec":2.5,)"
                  R"("width":1920,"height":1080,"hasAudio":true})");
}

TEST(Job, AlwaysWritesPctAndTimestamps) {
  Job j;
  j.ID = "job_01";
  j.Capability = "image.echo";
  j.Plugin = "kavo-echo";
  j.Input = Json::object();
  j.Status = kJobQueued;
  // The epoch with a zero offset gives a fixed text ending in Z. The offset is set explicitly so
  // the expected string holds whatever offset the conversion supplies.
  j.CreatedAt = FromUnixNanos(0);
  j.CreatedAt.offset_sec = 0;
  j.UpdatedAt = j.CreatedAt;
  EXPECT_EQ(Dump(j.ToJson()),
            R"({"id":"job_01","cap":"image.echo","plugin":"kavo-echo","input":{},"status":"queued",)"
            R"("pct":0,"createdAt":"1970-01-01T00:00:00Z","updatedAt":"1970-01-01T00:00:00Z"})");
  // An unset time still writes the key.
  Job empty;
  // A default Json is null, so an unset input is written as null and not as {}. The unset times
  // come out as year 1, and the optional members stay absent.
  EXPECT_EQ(Dump(empty.ToJson()),
            R"({"id":"","cap":"","plugin":"","input":null,"status":"","pct":0,)"
            R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})");
  // The null input and the year 1 time written above must be accepted again, with the time still
  // counting as zero after the trip.
  auto back = Job::FromJson(empty.ToJson());
  ASSERT_TRUE(back.ok()) << back.err().Text();
  EXPECT_TRUE(back->CreatedAt.IsZero());
}

TEST(Job, FullRoundTrip) {
  // The two times differ on purpose: one has nine fractional digits and a +07:00 offset, the other
  // a single digit and Z. Both must come back unchanged, so neither precision nor offset may be
  // lost or normalised. Non-ASCII text must also stay unescaped.
  const std::string text =
      R"({"id":"job_01HZ","cap":"image.echo","plugin":"kavo-echo","input":{"prompt":"mèo"},)"
      R"("status":"failed","stage":"generate","pct":40,"message":"đang vẽ","outputDir":"/o/job_01HZ",)"
      R"("result":{"files":[],"meta":{"seed":7}},)"
      R"("error":{"code":-32022,"message":"plugin_crashed","data":{"retryable":true,"userMessage":"Plugin bị lỗi"}},)"
      R"("createdAt":"2026-12-15T06:14:24.123456789+07:00","updatedAt":"2026-12-15T06:14:25.5Z"})";
  auto j = Job::FromJson(J(text.c_str()));
  ASSERT_TRUE(j.ok()) << j.err().Text();
  EXPECT_EQ(j->Error->Code, kCodePluginCrashed);
  // +07:00 is kept as seconds, 7 * 3600 = 25200.
  EXPECT_EQ(j->CreatedAt.offset_sec, 7 * 3600);
  ExpectRoundTrip(*j, text);

  // Names match without regard to case; unknown members are ignored.
  auto k = Job::FromJson(J(R"({"ID":"job_x","Cap":"a.b","PCT":5,"bogus":{"x":1}})"));
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->ID, "job_x");
  EXPECT_EQ(k->Capability, "a.b");
  EXPECT_EQ(k->Pct, 5);

  // Leniency covers names and unknown members, not values: a malformed time, a number given as a
  // string and a top level that isn't an object each fail the decode.
  EXPECT_FALSE(Job::FromJson(J(R"({"createdAt":"yesterday"})")).ok());
  EXPECT_FALSE(Job::FromJson(J(R"({"pct":"5"})")).ok());
  EXPECT_FALSE(Job::FromJson(J("[]")).ok());
}

TEST(JobEvent, ProgressOmittedWhenAbsent) {
  JobEvent ev;
  ev.Type = kJobDone;
  ev.Job.ID = "job_1";
  ev.Job.Status = kJobDone;
  ev.Job.Result = GenerateResult{};
  const std::string done = Dump(ev.ToJson());
  // Searches the whole text, so this holds only while no other member of the event, such as the
  // job's stage or message, contains the word.
  EXPECT_EQ(done.find("progress"), std::string::npos);
  EXPECT_NE(done.find(R"("result":{"files":[]})"), std::string::npos) << done;

  ev.Type = kEventProgress;
  // The empty message and preview are left out of the text, and reading it back restores them as
  // empty strings, which is why the equality below holds.
  ev.Progress = ProgressParams{"job_1", "render", 50, "", 12, ""};
  auto back = JobEvent::FromJson(ev.ToJson());
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->Progress);
  EXPECT_EQ(*back->Progress, *ev.Progress);
  EXPECT_EQ(Dump(ev.Progress->ToJson()), R"({"jobId":"job_1","stage":"render","pct":50,"etaSec":12})");
}

// What a plugin reports is range-checked: a number that does not fit the
// field is a decode error, never narrowed, wrapped or converted out of range.
TEST(PluginReports, IntegersOutOfRangeAreRefused) {
  // The largest 32-bit int is still accepted, which also shows that decoding doesn't limit the
  // percentage to 100.
  EXPECT_EQ(ProgressParams::FromJson(J(R"({"jobId":"j","pct":2147483647})"))->Pct, 2147483647);
  // 4294967346 is 2^32 + 50, so narrowing it to 32 bits would give a believable 50. The last value
  // is 2^64 - 1, which would wrap to -1 in a signed 64-bit field. 1e300 and -1e19 lie outside the
  // 64-bit range, where a plain cast from double is undefined.
  for (const char* text : {R"({"jobId":"j","pct":4294967346})", R"({"jobId":"j","pct":1e300})",
                           R"({"jobId":"j","pct":-1e19})", R"({"jobId":"j","etaSec":18446744073709551615})"}) {
    EXPECT_FALSE(ProgressParams::FromJson(J(text)).ok()) << text;
  }
  // 4294967297 is 2^32 + 1 and would narrow to a width of 1; 9.3e18 is just above the signed
  // 64-bit maximum of about 9.22e18. One bad file fails the whole result instead of being dropped
  // from the list.
  for (const char* text : {R"({"files":[{"path":"a","width":4294967297}]})",
                           R"({"files":[{"path":"a","bytes":9.3e18}]})"}) {
    EXPECT_FALSE(GenerateResult::FromJson(J(text)).ok()) << text;
  }
  // 4294934528 is 2^32 - 32768, which would wrap to the negative code -32768.
  EXPECT_FALSE(Error::FromJson(J(R"({"code":4294934528,"message":"x"})")).ok());
}

TEST(GenerateParams, BrainWrittenAsNull) {
  GenerateParams p;
  p.JobID = "job_1";
  p.Capability = "image.echo";
  p.Input = J(R"({"prompt":"x"})");
  p.OutputDir = "/o";
  p.DeadlineMs = 630000;
  // An absent brain result is written as an explicit null, unlike the other optional records here,
  // which drop their key. Reading null must give an absent value again, or the second write would
  // differ.
  ExpectRoundTrip(p, R"({"jobId":"job_1","capability":"image.echo","input":{"prompt":"x"},)"
                     R"("brain":null,"outputDir":"/o","deadlineMs":630000})");
  p.Brain = BrainResult{"POST /v1/enhance", J(R"({"prompt":"y"})")};
  ExpectRoundTrip(p, R"({"jobId":"job_1","capability":"image.echo","input":{"prompt":"x"},)"
                     R"("brain":{"endpoint":"POST /v1/enhance","response":{"prompt":"y"}},)"
                     R"("outputDir":"/o","deadlineMs":630000})");
}

TEST(PluginRecords, RoundTrips) {
  PluginStatus s;
  s.ID = "kavo-echo";
  s.State = kStateReady;
  s.PID = 42;
  s.Restarts = 1;
  // A busy count of 0 is written here, but in the nested health record below the same zero is
  // omitted.
  ExpectRoundTrip(s, R"({"id":"kavo-echo","state":"READY","pid":42,"restarts":1,"busy":0})");
  s.LastHealth = HealthResult{"ok", LoginStatus{true, false, ""}, Quota{0, ""}, 0, ""};
  s.Describe = DescribeResult{"kavo-sidecar/1", "kavo-echo", "1.0.0", {}, true, ""};
  // 1500000000 ns is 1.5 s after the epoch, hence 00:00:01.5Z in the expected text.
  s.StartedAt = FromUnixNanos(1500000000);
  s.StartedAt.offset_sec = 0;
  ExpectRoundTrip(s, R"({"id":"kavo-echo","state":"READY","pid":42,"restarts":1,"busy":0,)"
                     R"("lastHealth":{"status":"ok","login":{"required":true,"loggedIn":false},)"
                     R"("quota":{"remaining":0}},)"
                     R"("describe":{"protocol":"kavo-sidecar/1","id":"kavo-echo","version":"1.0.0",)"
                     R"("capabilities":[],"ready":true},"startedAt":"1970-01-01T00:00:01.5Z"})");

  DescribeParams d{CoreInfo{"1.2.0", "kavo-sidecar/1", "linux", "amd64"}, "/data/p"};
  ExpectRoundTrip(d, R"({"core":{"version":"1.2.0","protocol":"kavo-sidecar/1","os":"linux",)"
                     R"("arch":"amd64"},"dataDir":"/data/p"})");
}

TEST(CatalogueRecords, AlwaysWrittenAndOmittedMembers) {
  CapabilityInfo c;
  c.ID = "image.echo";
  c.TimeoutSec = 600;
  c.MCPName = "image_echo";
  c.MCPExpose = true;
  c.State = kTileReady;
  // The two hint objects are written as {} even with nothing set, while the null params and the
  // absent output leave no key.
  ExpectRoundTrip(c, R"({"id":"image.echo","plugin":"","pluginName":"","type":"","title":"",)"
                     R"("hasBrain":false,"timeoutSec":600,"ui":{},"cli":{},"mcpName":"image_echo",)"
                     R"("mcpExpose":true,"state":"ready"})");
  c.Params = J(R"({"type":"object"})");
  c.Output = Output{{"image/png"}, true};
  c.AliasOf = "image.gen";
  c.Target = "kavo-base";
  // A non-zero order appears inside the ui object; at zero it was left out. The tile below
  // differs, since it writes its own order even when zero.
  c.UI.Order = 2;
  // The state stays "ready" beside this reason: the record carries both as given and doesn't check
  // them against each other.
  c.Reason = "needs_login";
  c.LoginLabel = "Đăng nhập";
  ExpectRoundTrip(c, R"({"id":"image.echo","plugin":"","pluginName":"","type":"","title":"",)"
                     R"("params":{"type":"object"},"output":{"mime":["image/png"],"multiple":true},)"
                     R"("hasBrain":false,"aliasOf":"image.gen","targetPlugin":"kavo-base",)"
                     R"("timeoutSec":600,"ui":{"order":2},"cli":{},"mcpName":"image_echo",)"
                     R"("mcpExpose":true,"state":"ready","reason":"needs_login","loginLabel":"Đăng nhập"})");

  Tile t;
  t.Cap = "image.echo";
  t.State = kTileNeedsLogin;
  ExpectRoundTrip(t, R"({"plugin":"","pluginName":"","cap":"image.echo","type":"","title":"",)"
                     R"("order":0,"state":"needs_login"})");
  t.Desc = "d";
  t.Chips = {Chip{"Mèo", "một con mèo", "", "animals"}};
  ExpectRoundTrip(t, R"({"plugin":"","pluginName":"","cap":"image.echo","type":"","title":"",)"
                     R"("description":"d","order":0,"state":"needs_login",)"
                     R"("chips":[{"label":"Mèo","prompt":"một con mèo","group":"animals"}]})");

  PluginInfo p;
  p.ID = "kavo-echo";
  p.State = kStateInstalled;
  ExpectRoundTrip(p, R"({"id":"kavo-echo","name":"","version":"","types":[],"dir":"",)"
                     R"("enabled":false,"dev":false,"state":"INSTALLED","capabilities":[],)"
                     R"("requiresLogin":false,"requiresCloudBrain":false,"restarts":0})");
  // The empty second field of the dependency is left out of its JSON, whereas the true flag is
  // written.
  p.Dependencies = {Dependency{"kavo-base", "", true}};
  p.Panels = {Panel{"files", "Files", "files.list"}};
  p.Methods = {"files.list"};
  p.PID = 9;
  p.RequiresBrain = true;
  ExpectRoundTrip(p, R"({"id":"kavo-echo","name":"","version":"","types":[],"dir":"",)"
                     R"("enabled":false,"dev":false,"state":"INSTALLED","capabilities":[],)"
                     R"("dependencies":[{"id":"kavo-base","optional":true}],)"
                     R"("requiresLogin":false,"requiresCloudBrain":true,"restarts":0,"pid":9,)"
                     R"("methods":["files.list"],)"
                     R"("panels":[{"id":"files","title":"Files","method":"files.list"}]})");
}

// Empty lists must come out as [], so a reader can iterate them without a null check. Permissions
// is the exception and appears once it has an entry.
TEST(Proposal, ListsAreNeverNull) {
  Proposal p;
  p.Plugin = "kavo-echo";
  ExpectRoundTrip(p, R"({"plugin":"kavo-echo","version":"","capabilities":[],"prompts":[],)"
                     R"("skills":[],"dependencies":[],"needs":[]})");
  p.Capabilities = {ProposalCap{"image.echo", "Echo", {kSurfaceUI, kSurfaceCLI}}};
  p.Prompts = {PromptInfo{"kavo-echo", "a.md", "A", ""}};
  p.Skills = {SkillInfo{"kavo-echo", "draw", "Vẽ", "draw/SKILL.md"}};
  p.Dependencies = {ProposalDep{"kavo-base", kDepMissing}};
  p.Needs = {"Đăng nhập"};
  p.Permissions = {"network"};
  ExpectRoundTrip(
      p, R"({"plugin":"kavo-echo","version":"",)"
         R"("capabilities":[{"id":"image.echo","title":"Echo","surfaces":["ui","cli"]}],)"
         R"("prompts":[{"plugin":"kavo-echo","file":"a.md","title":"A"}],)"
         R"("skills":[{"plugin":"kavo-echo","name":"draw","description":"Vẽ","file":"draw/SKILL.md"}],)"
         R"("dependencies":[{"id":"kavo-base","action":"missing"}],"needs":["Đăng nhập"],)"
         R"("permissions":["network"]})");
}

TEST(HttpBodies, Forms) {
  ExpectRoundTrip(RegistryPlugin{"kavo-x", "X", "1.0.0", "", "", "", false},
                  R"({"id":"kavo-x","name":"X","version":"1.0.0"})");
  ExpectRoundTrip(RegistryPlugin{"kavo-x", "X", "1.0.0", "A", "i.png", "d", true},
                  R"({"id":"kavo-x","name":"X","version":"1.0.0","author":"A","icon":"i.png",)"
                  R"("description":"d","official":true})");

  auto sub = SubmitRequest::FromJson(J(R"({"Cap":"image.echo"})"));
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->Cap, "image.echo");
  // A missing input isn't a decode error; it leaves the member null, so a caller has to handle
  // that case. An input of the wrong kind, such as the array below, is refused.
  EXPECT_TRUE(sub->Input.is_null());
  EXPECT_FALSE(SubmitRequest::FromJson(J(R"({"cap":"a.b","input":[1]})")).ok());

  ExpectRoundTrip(SubmitResponse{"job_1", std::nullopt}, R"({"jobId":"job_1"})");
  // A null value means opposite things in the two call bodies: the request drops params, while the
  // response still writes result as null.
  ExpectRoundTrip(CallRequest{"files.list", Json()}, R"({"method":"files.list"})");
  ExpectRoundTrip(CallRequest{"files.list", J(R"({"dir":"a"})")},
                  R"({"method":"files.list","params":{"dir":"a"}})");
  ExpectRoundTrip(CallResponse{Json()}, R"({"result":null})");
  ExpectRoundTrip(CallResponse{J("[1,\"a\"]")}, R"({"result":[1,"a"]})");
  ExpectRoundTrip(InstallRequest{"/tmp/p.zip"}, R"({"path":"/tmp/p.zip"})");
  ExpectRoundTrip(HealthResponse{true, "1.2.0", "", 77}, R"({"ok":true,"version":"1.2.0","pid":77})");
  // This is plain text, not a parsed time, so a string in any format passes through unchanged; the
  // job timestamps would refuse it.
  ExpectRoundTrip(HealthResponse{true, "1.2.0", "09/11/2026", 77},
                  R"({"ok":true,"version":"1.2.0","updatedAt":"09/11/2026","pid":77})");
  ExpectRoundTrip(OKResponse{}, R"({"ok":true})");
  ExpectRoundTrip(ErrorEnvelope{NewErrorRecord(kCodeUnauthorized, "unauthorized", "Sai token")},
                  R"({"error":{"code":-32027,"message":"unauthorized","data":{"retryable":false,)"
                  R"("userMessage":"Sai token"}}})");
}

// The optional service interfaces are found with dynamic_cast.
class FakeService : public Service, public Updater {
 public:
  Err Cancel(const std::string&) override { return Err(); }
  // Returns a shared pointer to an empty list, not a null pointer.
  CapabilityList Capabilities() override { return std::make_shared<const std::vector<CapabilityInfo>>(); }
  Err Close(const Context&) override { return Err(); }
  // The types are qualified because this class has methods named Proposal and Job, which hide the
  // record types of the same name inside the class.
  kavo::Result<contract::Proposal> Install(const Context&, const std::string&) override {
    return contract::Proposal{};
  }
  JobOutcome Invoke(const Context&, const std::string&, const Json&,
                                     ProgressSink) override {
    return contract::Job{};
  }
  kavo::Result<contract::Job> Job(const std::string&) override { return contract::Job{}; }
  Err Login(const Context&, const std::string&) override { return Err(); }
  std::vector<PluginInfo> Plugins() override { return {}; }
  std::vector<PromptInfo> Prompts() override { return {}; }
  kavo::Result<contract::Proposal> Proposal(const std::string&) override {
    return contract::Proposal{};
  }
  kavo::Result<std::string> ReadBundleFile(const std::string&, const std::string&) override {
    return std::string();
  }
  Err Remove(const Context&, const std::string&, bool) override { return Err(); }
  Err RestartPlugin(const Context&, const std::string&) override { return Err(); }
  Err SetEnabled(const Context&, const std::string&, bool) override { return Err(); }
  std::vector<SkillInfo> Skills() override { return {}; }
  kavo::Result<contract::Job> Submit(const std::string&, const Json&) override {
    return contract::Job{};
  }
  kavo::Result<Subscription> Subscribe(const std::string&) override {
    // Gives the subscriber a real, empty queue and a callable that does nothing, as the stub has
    // nothing to release.
    return Subscription{std::make_shared<JobEventQueue>(kSubscriberQueueSize), [] {}};
  }
  std::vector<Tile> Tiles() override { return {}; }
  Err Update(const Context&, const std::string&, const std::string&) override { return Err(); }
};

TEST(Interfaces, OptionalOnesAreDiscoveredAtRunTime) {
  std::shared_ptr<Service> svc = std::make_shared<FakeService>();
  // The pointer is typed as Service, so this is a cross-cast to a sibling base, which needs the
  // object's run-time type. The pointer form yields null for an interface the object lacks, as the
  // next two checks show, where a reference cast would throw.
  EXPECT_NE(dynamic_cast<Updater*>(svc.get()), nullptr);
  EXPECT_EQ(dynamic_cast<PluginCaller*>(svc.get()), nullptr);
  EXPECT_EQ(dynamic_cast<RegistryManager*>(svc.get()), nullptr);
}

}  // namespace
}  // namespace kavo::contract
