// The first-party plugins through the real core: the built packages are
// installed through the core's install route into a temporary data home,
// every capability makes a real file that real tools read back (ffprobe,
// the WAV header, the PNG header), a three-scene script goes from cards and
// narrations to two slideshows and their merge, cancel ends ffmpeg without
// a partial file, hostile input reaches the programs as data or is refused
// with a field error, and the director talks to a fake OpenAI-compatible
// server without its key ever showing.
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/platform/fs.h"
#include "core/platform/process.h"
#include "tests/harness/harness.h"

namespace kavo::e2e {
namespace {

using std::chrono::seconds;

// The fake server accepts this value alone as the bearer token, and the director test later
// searches answers, logs and files for it. The text has to be distinctive, so that a hit there can
// only be the key.
constexpr char kKey[] = "sk-test-SECRET-4f1c9a77e2";
// The longest wait for one job to reach a terminal status. It is separate from the HTTP timeouts
// in Post and Get, which bound single requests.
constexpr auto kJobLimit = seconds(240);

// A file that cannot be opened gives an empty string and no error, so callers that read fixed
// offsets check the size first.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Walks from the last byte down, so the byte at the lowest address ends up least significant: 0x10
// 0x27 gives 0x2710, which is 10000. The caller keeps bytes at 4 or less and the range inside b.
// The unsigned cast stops bytes from 0x80 up being sign-extended into the higher bits.
uint32_t LE(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The most significant byte comes first, as PNG stores numbers: 00 00 01 68 gives 360. The caller
// makes sure that four bytes exist at the offset.
uint32_t BE32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// ffprobe's view of a file: streams (codec_type, codec_name, width, height)
// and the container's duration.
Json Probe(const std::string& path) {
  platform::SpawnOptions o;
  auto ffprobe = platform::LookPath("ffprobe");
  // A missing ffprobe and a failed run both give a null Json, and unparsable output gives a
  // discarded one. None of these is an object, so a single is_object() check covers every failure.
  if (!ffprobe.ok()) return Json();
  o.path = *ffprobe;
  o.args = {"-v", "error", "-show_entries", "format=duration:stream=codec_type,codec_name,width,height",
            "-of", "json", path};
  platform::RunResult r;
  if (platform::RunCaptured(o, seconds(60), &r)) return Json();
  return Json::parse(r.output, nullptr, false);
}

// ffprobe prints the duration as a JSON string, hence the conversion. The probe must come from a
// successful run and contain format.duration.
double Duration(const Json& probe) { return std::stod(probe["format"]["duration"].get<std::string>()); }

// The first stream of the wanted type decides. Without such a stream the result is empty, which
// matches no codec name that the tests expect.
std::string Codec(const Json& probe, const std::string& type) {
  for (const Json& s : probe["streams"]) {
    if (s["codec_type"] == type) return s["codec_name"];
  }
  return "";
}

// Runs ffmpeg for a test fixture.
void Ffmpeg(const std::vector<std::string>& args) {
  platform::SpawnOptions o;
  auto ffmpeg = platform::LookPath("ffmpeg");
  // A fatal assertion needs a function returning void, and it leaves this helper only: the calling
  // test records the failure and carries on.
  ASSERT_TRUE(ffmpeg.ok());
  o.path = *ffmpeg;
  // With -nostdin ffmpeg does not read the test's own input, and -y lets it overwrite an existing
  // fixture instead of asking.
  o.args = {"-nostdin", "-v", "error", "-y"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  platform::RunResult r;
  ASSERT_FALSE(platform::RunCaptured(o, seconds(120), &r)) << r.output;
}

// A small OpenAI-compatible chat completions server. The model name picks
// the answer; a request without the right key is refused with 401.
class FakeModelServer {
 public:
  // The port is bound before the thread starts, so Url() is valid as soon as the constructor
  // returns. Requests are handled on the server's threads while the test reads the recorded
  // headers, hence the mutex.
  FakeModelServer() {
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The inner scope releases the lock before an answer is made. Otherwise the slow model
        // would hold it through its sleep and block Authorizations().
        std::lock_guard<std::mutex> lock(mutex_);
        // The header is recorded before it is checked, so refused keys appear in the list as well.
        authorizations_.push_back(req.get_header_value("Authorization"));
      }
      if (req.get_header_value("Authorization") != std::string("Bearer ") + kKey) {
        res.status = 401;
        res.set_content(R"({"error":{"message":"invalid api key"}})", "application/json");
        return;
      }
      Json body = Json::parse(req.body, nullptr, false);
      // A body that is not a JSON object leaves the model name empty and so gets the HTML answer
      // at the end of the chain.
      std::string model = body.is_object() ? body.value("model", "") : "";
      auto Answer = [&](const std::string& content) {
        res.set_content(Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump(),
                        "application/json");
      };
      if (model == "good") {
        // The JSON sits in a fenced block after a line of prose, so the plugin has to dig it out.
        // The scenes come in mixed shapes, two objects and one bare string, and the director test
        // expects the string to come back as an object with a text field.
        Answer("Đây:\n```json\n" +
               Json{{"reply", "Kịch bản ba cảnh"},
                    {"scenes", {{{"text", "Cảnh 1: mở hộp"}}, {{"text", "Cảnh 2: dùng thử"}, {"startImage", 0}}, "Cảnh 3: kết"}},
                    {"script", "Cảnh 1: mở hộp\n\nCảnh 2: dùng thử\n\nCảnh 3: kết"}}
                   .dump() +
               "\n```");
      } else if (model == "plain") {
        Answer("Xin chào! Bạn muốn làm video về gì?");
      } else if (model == "slow") {
        // Four seconds outlast the one-second directorTimeoutSec that the test saves, so the
        // client gives up before this answer is sent.
        std::this_thread::sleep_for(seconds(4));
        Answer("{}");
      } else {
        // Any other model name, such as "malformed", gets a page with status 200. The HTTP
        // exchange succeeds and only the content is wrong, which separates this case from a
        // refused key.
        res.set_content("<html>not an answer</html>", "text/html");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeModelServer() {
    // stop() makes the listening call return. Joining first would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::vector<std::string> Authorizations() {
    // The copy is made under the lock, so the caller can walk it while further requests arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    return authorizations_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> authorizations_;
};

// One core and one data home serve the whole suite through the static w_, so installed plugins,
// saved settings and recorded answers carry over from test to test. The director test relies on
// this: its first call expects that no other test has saved kling settings.
class MediaTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the client goes before the core, and the core before
  // the temporary directory it works in. Keep root first when adding fields.
  struct World {
    std::unique_ptr<TempDir> root;
    std::string home, outputs, fixtures;
    std::unique_ptr<CoreProcess> core;
    std::unique_ptr<Api> api;
    std::vector<std::string> bodies;  // every answer the core gave (searched for the key)
  };
  static World* w_;

  static void SetUpTestSuite() {
    w_ = new World();
    w_->root = std::make_unique<TempDir>("kavo-media-plugins");
    ASSERT_FALSE(w_->root->Path().empty());
    w_->home = w_->root->Path() + "/home";
    w_->outputs = w_->root->Path() + "/outputs";
    w_->fixtures = w_->root->Path() + "/fixtures";
    // These filesystem helpers return an error value, so false means success.
    for (const auto& d : {w_->home, w_->outputs, w_->fixtures}) ASSERT_FALSE(MkdirAll(d, 0755));
    CoreOptions o;
    o.bin = CoreBinary();
    o.home = w_->home;
    o.outputs = w_->outputs;
    o.log_path = w_->root->Path() + "/core.log";
    auto core = CoreProcess::Start(o);
    ASSERT_TRUE(core.ok()) << core.err().Text();
    w_->core = std::move(*core);
    w_->api = w_->core->NewApi();
    // The packages go in the way a user's do: staged, checksums verified.
    for (const char* id : {"kavo-voice", "kavo-cards", "kavo-video", "kavo-kling"}) {
      // Posting the packages one after another lets a failure name its package. The assertion ends
      // the setup at the first one, as the tests need all four.
      Resp r = Post("/api/plugins/install", {{"path", std::string(KAVO_PLUGIN_PACKAGES) + "/" + id + ".zip"}});
      ASSERT_EQ(r.status, 200) << id << ": " << r.body;
    }
  }
  static void TearDownTestSuite() {
    // A failed assertion in the setup returns early and can leave the core unset, while this
    // teardown still runs.
    if (w_ && w_->core) {
      w_->core->Stop(seconds(20));
      // A build with sanitizers reports into the plugins' logs (standard
      // error) and at their exit, which the core's stop has waited for.
      for (const char* id : {"kavo-voice", "kavo-cards", "kavo-video", "kavo-kling"}) {
        std::string log = ReadAll(w_->home + "/logs/" + id + ".log");
        // These are markers that the sanitizers print in their reports. The whole log goes into
        // the failure message, because the temporary home is deleted right afterwards.
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "ThreadSanitizer"}) {
          EXPECT_EQ(log.find(report), std::string::npos) << id << " log:\n" << log;
        }
      }
    }
    delete w_;
    w_ = nullptr;
  }

  static Resp Post(const std::string& path, const Json& body) {
    // Two minutes in milliseconds, because installs and direct plugin calls answer within the
    // request itself instead of through a job.
    Resp r = w_->api->Post(path, body, 120000);
    w_->bodies.push_back(r.body);
    return r;
  }
  static Resp Get(const std::string& path) {
    Resp r = w_->api->Get(path, 60000);
    w_->bodies.push_back(r.body);
    return r;
  }

  // Submits a job and waits for its end; the final job record.
  static Json Run(const std::string& cap, const Json& input) {
    std::string id = Submit(cap, input);
    // An empty id means that Submit has already recorded the failure, so there is nothing to wait
    // for.
    if (id.empty()) return Json();
    auto job = WaitTerminal(*w_->api, id, kJobLimit);
    EXPECT_TRUE(job.ok()) << (job.ok() ? "" : job.err().Text());
    if (!job.ok()) return Json();
    // WaitTerminal talks to the client directly and bypasses Post and Get, so the final record is
    // added by hand to be part of the later search for the key.
    w_->bodies.push_back(job->dump());
    return *job;
  }
  static std::string Submit(const std::string& cap, const Json& input) {
    // The core answers 202 with a job id as soon as it takes the job. Invalid media paths
    // therefore show up later as a failed job, not as a refused request.
    Resp r = Post("/api/jobs", {{"cap", cap}, {"input", input}});
    EXPECT_EQ(r.status, 202) << r.body;
    return r.status == 202 ? r.JsonBody().value("jobId", "") : "";
  }
  // The job must be done; its first file.
  static Json FirstFile(const Json& job) {
    EXPECT_EQ(job.value("status", ""), "done") << job.dump();
    // An empty object, unlike a null, still allows value() with a default, so callers can read
    // fields or test empty() after a failure.
    if (job.value("status", "") != "done") return Json::object();
    return job["result"]["files"][0];
  }
  static Json Call(const std::string& method, const Json& params, int* status = nullptr) {
    // This route answers at once and creates no job. The whole body is returned, so callers look
    // under "result" or "error" themselves, and status is filled in only when asked for.
    Resp r = Post("/api/plugins/kavo-kling/call", {{"method", method}, {"params", params}});
    if (status) *status = r.status;
    return r.JsonBody();
  }
  // A fixture file (a copy of `from` or the given bytes).
  static std::string Fixture(const std::string& name, const std::string& bytes) {
    std::string path = w_->fixtures + "/" + name;
    EXPECT_FALSE(WriteFileAtomic(path, bytes, 0644));
    return path;
  }
};

MediaTest::World* MediaTest::w_ = nullptr;

TEST_F(MediaTest, PackagesInstallAsCheckedPlugins) {
  Resp r = Get("/api/plugins");
  ASSERT_EQ(r.status, 200);
  std::map<std::string, std::string> states;
  for (const Json& p : r.JsonBody()) states[p["id"]] = p["state"];
  for (const char* id : {"kavo-voice", "kavo-cards", "kavo-video", "kavo-kling"}) {
    // Indexing the map with an unknown id yields an empty string, so this check catches a plugin
    // missing from the list and the next one a plugin that was rejected.
    EXPECT_NE(states[id], "") << id;
    EXPECT_NE(states[id], "BROKEN") << id;
  }
  // Their bundles feed the studio's chips and the skill resources.
  Resp skills = Get("/api/skills");
  std::set<std::string> names;
  for (const Json& s : skills.JsonBody()) names.insert(s["name"]);
  for (const char* id : {"kavo-voice", "kavo-cards", "kavo-video", "kavo-kling"}) EXPECT_TRUE(names.count(id)) << id;
  Resp tiles = Get("/api/ui/tiles");
  bool chips = false;
  for (const Json& t : tiles.JsonBody()) chips = chips || (t.contains("chips") && !t["chips"].empty());
  EXPECT_TRUE(chips);
}

TEST_F(MediaTest, VoiceSpeaksIntoEachFormat) {
  struct Case {
    std::string voice, format, codec;
  };
  // The last column is the codec name as ffprobe reports it, which differs from the format where
  // that is a container: m4a holds aac. Voices and formats are paired, not crossed, so three jobs
  // cover both lists.
  for (const Case& c : {Case{"vi", "wav", "pcm_s16le"}, Case{"en-us", "mp3", "mp3"}, Case{"vi-vn-x-south", "m4a", "aac"}}) {
    SCOPED_TRACE(c.format);
    Json file = FirstFile(Run("voice.speak", {{"text", "Xin chào các bạn. Hôm nay trời đẹp! Hello there?"},
                                              {"voice", c.voice}, {"format", c.format}, {"speed", 200}}));
    if (file.empty()) continue;
    std::string path = file["path"];
    Json probe = Probe(path);
    ASSERT_TRUE(probe.is_object()) << path;
    EXPECT_EQ(Codec(probe, "audio"), c.codec);
    EXPECT_GT(Duration(probe), 1.0);
    // The margin is wide because compressed formats add padding at the ends. The WAV, which has
    // none, is held to 0.01 s below.
    EXPECT_NEAR(Duration(probe), file["durationSec"].get<double>(), 0.2);
    if (c.format != "wav") continue;
    // The header says what the samples are, and how many.
    std::string wav = ReadAll(path);
    // The fixed offsets below assume the plain layout: 12 bytes of RIFF header, 24 of format chunk
    // and 8 of data chunk header, 44 in all before the samples.
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(LE(wav, 20, 2), 1u);   // PCM
    EXPECT_EQ(LE(wav, 22, 2), 1u);   // mono
    EXPECT_EQ(LE(wav, 34, 2), 16u);  // bits
    uint32_t rate = LE(wav, 24, 4);
    // The size in the data chunk must cover exactly the rest of the file, so a header with a
    // placeholder size or with trailing bytes after the samples fails here.
    EXPECT_EQ(LE(wav, 40, 4), wav.size() - 44);
    // Mono samples of 16 bits take two bytes each: 88200 bytes at a rate of 22050 are 44100
    // samples, or 2.0 s.
    EXPECT_NEAR(static_cast<double>(wav.size() - 44) / 2 / rate, file["durationSec"].get<double>(), 0.01);
  }
}

TEST_F(MediaTest, TitleCardsAtEveryRatio) {
  struct Case {
    std::string ratio;
    uint32_t width, height;
  };
  // At the small size the shorter side is 360 for each ratio and the longer one follows from it:
  // 4:3 gives 360 * 4 / 3 = 480.
  for (const Case& c : {Case{"9:16", 360, 640}, Case{"16:9", 640, 360}, Case{"1:1", 360, 360}, Case{"4:3", 480, 360},
                        Case{"3:4", 360, 480}}) {
    SCOPED_TRACE(c.ratio);
    Json file = FirstFile(Run("image.titlecard", {{"text", "Cảnh 1: Sữa rửa mặt dịu nhẹ — ưu đãi đặc biệt"},
                                                  {"ratio", c.ratio}, {"size", "small"}}));
    if (file.empty()) continue;
    std::string png = ReadAll(file["path"]);
    // The first 24 bytes are the 8-byte signature, the chunk length, the chunk type, then width at
    // 16 and height at 20.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(BE32(png, 16), c.width);
    EXPECT_EQ(BE32(png, 20), c.height);
    // The job record has to agree with the pixels in the file, as clients may rely on the record
    // without opening the image.
    EXPECT_EQ(file["width"], c.width);
    EXPECT_EQ(file["height"], c.height);
  }
}

TEST_F(MediaTest, ScriptOfThreeScenesBecomesOneVideo) {
  const std::vector<std::string> script = {"Cảnh 1: Mở hộp sản phẩm mới.", "Cảnh 2: Dùng thử mỗi sáng.",
                                           "Cảnh 3: Đặt hàng ngay hôm nay!"};
  // Cards and narrations of all scenes run side by side.
  std::vector<std::string> card_jobs, voice_jobs;
  // All six jobs are submitted before the first wait, which is what lets them overlap. Waiting in
  // submission order afterwards is fine whichever finishes first.
  for (const std::string& text : script) {
    card_jobs.push_back(Submit("image.titlecard", {{"text", text}, {"ratio", "9:16"}, {"size", "small"}}));
    voice_jobs.push_back(Submit("voice.speak", {{"text", text}, {"speed", 260}}));
  }
  std::vector<std::string> cards, voices;
  std::vector<double> voice_sec;
  for (size_t i = 0; i < script.size(); i++) {
    auto card = WaitTerminal(*w_->api, card_jobs[i], kJobLimit);
    auto voice = WaitTerminal(*w_->api, voice_jobs[i], kJobLimit);
    ASSERT_TRUE(card.ok() && voice.ok());
    cards.push_back(FirstFile(*card).value("path", ""));
    Json v = FirstFile(*voice);
    voices.push_back(v.value("path", ""));
    voice_sec.push_back(v.value("durationSec", 0.0));
  }

  // One slideshow from scene objects, one from parallel lists.
  Json scenes = Json::array();
  double expected = 0;
  for (size_t i = 0; i < script.size(); i++) {
    scenes.push_back({{"image", cards[i]}, {"audio", voices[i]}});
    // A narrated scene lasts as long as its narration plus 0.4 s. Narrations of 2.0, 1.5 and 2.5 s
    // would make a video of 7.2 s.
    expected += voice_sec[i] + 0.4;
  }
  Json first = FirstFile(Run("video.slideshow", {{"scenes", scenes}, {"ratio", "9:16"}, {"size", "small"}}));
  // Three images meet a single narration here, so the second and third scenes have no sound of
  // their own and fall back to durationSec.
  Json second = FirstFile(Run("video.slideshow", {{"images", cards}, {"narrations", {voices[0]}}, {"durationSec", 1},
                                                  {"ratio", "9:16"}, {"size", "small"}}));
  ASSERT_FALSE(first.empty() || second.empty());
  for (const Json& f : {first, second}) {
    Json probe = Probe(f["path"]);
    EXPECT_EQ(Codec(probe, "video"), "h264");
    EXPECT_EQ(Codec(probe, "audio"), "aac");
    // The size is read from stream 0, so this also requires the video stream to come before the
    // audio.
    EXPECT_EQ(probe["streams"][0]["width"], 360);
    EXPECT_EQ(probe["streams"][0]["height"], 640);
  }
  EXPECT_NEAR(Duration(Probe(first["path"])), expected, 0.3);
  // Scene one carries its narration, the others the given second.
  EXPECT_NEAR(Duration(Probe(second["path"])), voice_sec[0] + 0.4 + 2, 0.3);

  // Clips of one format are joined by stream copy.
  Json merged = Run("video.merge", {{"videos", {first["path"], second["path"]}}});
  Json file = FirstFile(merged);
  ASSERT_FALSE(file.empty());
  // Both slideshows were made with the same size and ratio and share their codecs, so a re-encode
  // here would mean that the plugin misjudged them as different.
  EXPECT_EQ(merged["result"]["meta"]["mode"], "copy");
  Json probe = Probe(file["path"]);
  EXPECT_EQ(Codec(probe, "video"), "h264");
  EXPECT_EQ(Codec(probe, "audio"), "aac");
  EXPECT_NEAR(Duration(probe), first["durationSec"].get<double>() + second["durationSec"].get<double>(), 0.3);
}

TEST_F(MediaTest, ClipsThatDifferAreReencodedIntoTheFirstFrame) {
  std::string a = w_->fixtures + "/a.mp4", b = w_->fixtures + "/b.webm";
  // The two clips differ in codec, frame size, frame rate and sound: this one is H.264 at 320x240
  // with a tone, the other VP8 at 200x300 without audio. A stream copy cannot join them.
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=300", "-t", "1",
          "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", a});
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=200x300:rate=15", "-t", "1", "-c:v", "libvpx", "-b:v", "200k", b});
  Json merged = Run("video.merge", {{"videos", {a, b}}});
  Json file = FirstFile(merged);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(merged["result"]["meta"]["mode"], "reencode");
  Json probe = Probe(file["path"]);
  EXPECT_EQ(probe["streams"][0]["width"], 320);
  EXPECT_EQ(probe["streams"][0]["height"], 240);
  EXPECT_EQ(Codec(probe, "audio"), "aac");  // the silent clip gets silence
  EXPECT_NEAR(Duration(probe), 2.0, 0.3);
}

// ffmpeg processes started by the video plugin of this data home.
std::vector<pid_t> PluginFfmpegs(const std::string& home) {
  std::vector<pid_t> out;
  for (pid_t pid : AllPids()) {
    std::string exe = ExePath(pid);
    // The length check keeps size() - 7 from wrapping around on short or empty paths. The slash in
    // the suffix makes the whole file name match, not just its ending.
    if (exe.size() < 7 || exe.compare(exe.size() - 7, 7, "/ffmpeg") != 0) continue;
    auto info = ReadProc(pid);
    // The parent's executable must lie in this home's plugin directory, which leaves out any
    // ffmpeg started by other runs or by the tests. A process that ends between listing and
    // reading gives no info and is skipped.
    if (info.ok() && ExePath(info->ppid).rfind(home + "/plugins/kavo-video/", 0) == 0) out.push_back(pid);
  }
  return out;
}

TEST_F(MediaTest, CancelEndsTheEncodeAndLeavesNoFile) {
  Json card = FirstFile(Run("image.titlecard", {{"text", "Dài"}, {"ratio", "9:16"}, {"size", "large"}}));
  ASSERT_FALSE(card.empty());
  // Ten minutes of 1080p: far longer than the test waits.
  std::string id = Submit("video.slideshow", {{"scenes", {{{"image", card["path"]}, {"durationSec", 300}}}},
                                               {"ratio", "9:16"}, {"size", "large"}});
  ASSERT_FALSE(id.empty());
  std::vector<pid_t> encoders;
  // The cancel has to meet a running encoder. Sent earlier, it could end the job before ffmpeg
  // starts, and the checks below would pass without proving anything. The pids are kept for the
  // check after the cancel.
  ASSERT_TRUE(WaitFor([&] { return !(encoders = PluginFfmpegs(w_->home)).empty(); }, seconds(120)));
  Resp r = Post("/api/jobs/" + id + "/cancel", Json::object());
  EXPECT_EQ(r.status, 200) << r.body;
  auto job = WaitTerminal(*w_->api, id, kJobLimit);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ((*job)["status"], "cancelled");
  // WaitGone returns the processes still alive at the deadline. The job's status alone would not
  // show that the encoder has ended.
  EXPECT_TRUE(WaitGone(encoders, seconds(30)).empty()) << "ffmpeg survived the cancel";
  // No output, not even a ".part" (checked once the plugin has answered).
  std::string dir = (*job)["outputDir"];
  EXPECT_TRUE(WaitFor([&] { return ListTree(dir).empty(); }, seconds(30))) << ListTree(dir).size() << " files left";
}

TEST_F(MediaTest, HostileWordsReachTheProgramsAsData) {
  // Mixes quotes, a newline, percent signs, shell substitutions, a backslash sequence and a word
  // that looks like an option. Each could change meaning if the text were pasted into a command
  // line or a filter expression.
  const std::string text = "Nói \"xin chào\" 'nhé'\n100% %w $(touch /tmp/pwned) `id` -y @/etc/passwd \\n; rm -rf ~";
  EXPECT_EQ(Run("voice.speak", {{"text", text}}).value("status", ""), "done");
  Json card = FirstFile(Run("image.titlecard", {{"text", text}, {"size", "small"}}));
  EXPECT_EQ(card.value("width", 0), 360);
  struct stat st;
  // The file would appear if a shell had run the substitution in the text. The check needs it to
  // be absent before the test starts as well.
  EXPECT_NE(::stat("/tmp/pwned", &st), 0);

  // Any absolute path to a regular file is a valid input, whatever its name.
  std::string odd = Fixture("-y 'it''s' $(x).png", ReadAll(card["path"]));
  Json on_picture = FirstFile(Run("image.titlecard", {{"text", "Nền ảnh"}, {"size", "small"}, {"backgroundImage", odd}}));
  EXPECT_EQ(on_picture.value("height", 0), 640);
}

TEST_F(MediaTest, FileInputsThatAreNotLocalMediaAreRefusedByField) {
  Json card = FirstFile(Run("image.titlecard", {{"text", "A"}, {"size", "small"}}));
  ASSERT_FALSE(card.empty());
  std::string good = card["path"];
  std::string clip = w_->fixtures + "/clip.mp4";
  // A valid clip goes first in the merge list, so the error has to point at the second entry and
  // not at the list as a whole.
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "0.5", "-c:v", "libx264", "-pix_fmt", "yuv420p", clip});
  std::string text_file = Fixture("notes.txt", "just words\n");
  // A playlist that would make a lenient reader fetch URLs.
  std::string playlist = Fixture("playlist.mp4", "#EXTM3U\n#EXTINF:1,\nhttp://127.0.0.1:9/x.ts\n");
  // A PNG header (what a quick look reads) over bytes no decoder takes.
  std::string fake_png = Fixture("fake.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\x68\0\0\x02\x80", 24) +
                                                 "\x08\x02\0\0\0" + std::string(200, 'x'));
  // The entries run from strings that are no absolute path, through protocol prefixes and paths
  // that are missing or no regular file, to regular files whose content is not media. With four
  // targets this makes 48 jobs.
  const std::vector<std::string> bad = {"relative.png", "-y", "http://127.0.0.1:9/a.mp4", "concat:/a.mp4|/b.mp4",
                                        "pipe:0", "subfile,,start,0,end,0,,:/etc/passwd", "/no/such/file.mp4",
                                        w_->fixtures, "/dev/null", text_file, playlist, fake_png};
  struct Target {
    std::string cap;
    // Builds an input in which the given path is the single bad value, so the field named in the
    // error can be compared exactly.
    std::function<Json(const std::string&)> input;
    std::string field;
  };
  const std::vector<Target> targets = {
      {"video.merge", [&](const std::string& p) { return Json{{"videos", {clip, p}}}; }, "videos[1]"},
      {"video.slideshow", [&](const std::string& p) { return Json{{"scenes", {{{"image", p}}}}, {"size", "small"}}; },
       "scenes[0].image"},
      {"video.slideshow",
       [&](const std::string& p) { return Json{{"images", {good}}, {"narrations", {p}}, {"size", "small"}}; },
       "narrations[0]"},
      {"image.titlecard", [&](const std::string& p) { return Json{{"text", "x"}, {"backgroundImage", p}}; },
       "backgroundImage"},
  };
  for (const Target& t : targets) {
    for (const std::string& p : bad) {
      SCOPED_TRACE(t.cap + " " + t.field + " = " + p);
      Json job = Run(t.cap, t.input(p));
      EXPECT_EQ(job.value("status", ""), "failed");
      Json error = job.value("error", Json::object());
      // -32602 is the JSON-RPC code for invalid parameters. It tells a refused input apart from a
      // program that started and then failed.
      EXPECT_EQ(error.value("code", 0), -32602) << error.dump();
      ASSERT_TRUE(error.contains("data") && error["data"].contains("fields")) << error.dump();
      EXPECT_EQ(error["data"]["fields"][0]["field"], t.field);
    }
  }
}

TEST_F(MediaTest, DirectorSpeaksToTheEndpointTheUserSets) {
  FakeModelServer model;
  int status = 0;
  // No settings: a clear request to set an endpoint, nothing sent anywhere.
  Json unset = Call("kling.chat", {{"message", "Viết kịch bản"}}, &status);
  EXPECT_EQ(status, 422);
  EXPECT_NE(unset.dump().find("endpoint"), std::string::npos) << unset.dump();

  Json saved = Call("kling.settings", {{"directorUrl", model.Url()}, {"directorApiKey", kKey}, {"directorModel", "good"},
                                       {"directorTimeoutSec", 1}},
                    &status);
  EXPECT_EQ(status, 200) << saved.dump();
  Json info = Call("kling.director_info", Json::object());
  EXPECT_EQ(info["result"]["url"], model.Url());
  EXPECT_EQ(info["result"]["hasCustomKey"], true);
  EXPECT_FALSE(info["result"]["maskedKey"].get<std::string>().empty());
  struct stat st;
  ASSERT_EQ(::stat((w_->home + "/plugins-data/kavo-kling/director.json").c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Json good = Call("kling.chat", {{"message", "Video 3 cảnh"}, {"images", {"/tmp/a.png"}}}, &status);
  EXPECT_EQ(status, 200) << good.dump();
  EXPECT_EQ(good["result"]["reply"], "Kịch bản ba cảnh");
  // Fatal, because the following lines index into the scenes.
  ASSERT_EQ(good["result"]["scenes"].size(), 3u);
  EXPECT_EQ(good["result"]["scenes"][1]["startImage"], 0);
  EXPECT_EQ(good["result"]["scenes"][2]["text"], "Cảnh 3: kết");
  EXPECT_EQ(good["result"]["script"], "Cảnh 1: mở hộp\n\nCảnh 2: dùng thử\n\nCảnh 3: kết");

  // The settings keep the key when a save leaves it out.
  struct Case {
    std::string model;
    std::string key;  // empty: keep the stored one
    int status;
    std::string message;
  };
  // The order matters: the first three cases rely on the key stored earlier, and the last one
  // overwrites it with a wrong key.
  for (const Case& c : {Case{"plain", "", 200, ""}, Case{"malformed", "", 422, "director_bad_response"},
                        Case{"slow", "", 500, "director_timeout"},
                        Case{"good", "sk-wrong-key-000000000", 422, "director_unauthorized"}}) {
    SCOPED_TRACE(c.model);
    // Only the model is sent, plus a key where the case has one. The endpoint and the one-second
    // timeout must survive the partial save, or the slow case would not time out.
    Json s = {{"directorModel", c.model}};
    if (!c.key.empty()) s["directorApiKey"] = c.key;
    Call("kling.settings", s);
    Json r = Call("kling.chat", {{"message", "Chào"}}, &status);
    EXPECT_EQ(status, c.status) << r.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(r["error"]["message"], c.message) << r.dump();
    }
    if (c.model == "plain") {
      EXPECT_EQ(r["result"]["reply"], "Xin chào! Bạn muốn làm video về gì?");
    }
  }
  // Puts the right key back. With the wrong one from the last case the script job below would be
  // refused.
  Call("kling.settings", {{"directorApiKey", kKey}, {"directorModel", "good"}});

  // The capability writes the script into the job's folder.
  Json job = Run("kling.script", {{"idea", "Sữa rửa mặt"}, {"scenes", 3}});
  ASSERT_EQ(job.value("status", ""), "done") << job.dump();
  EXPECT_EQ(job["result"]["files"].size(), 2u);
  Json script = Json::parse(ReadAll(job["result"]["files"][1]["path"]), nullptr, false);
  EXPECT_EQ(script["scenes"].size(), 3u);

  // The key went to the endpoint only: never in an answer, a log or a file of the core.
  bool sent = false;
  // The search for the key proves something only if the key was really used, so at least one
  // request must have carried it.
  for (const std::string& a : model.Authorizations()) sent = sent || a == std::string("Bearer ") + kKey;
  EXPECT_TRUE(sent);
  // Adds one more settings answer, made after the last save, to the recorded bodies before they
  // are searched.
  Call("kling.director_info", Json::object());
  // The list holds answers from the whole suite so far, including the saves that carried the key,
  // so an answer echoing its input would be caught.
  for (const std::string& body : w_->bodies) EXPECT_EQ(body.find(kKey), std::string::npos) << body;
  for (const std::string& file : {w_->home + "/logs/kavo-kling.log", w_->home + "/jobs.json", w_->root->Path() + "/core.log"}) {
    EXPECT_EQ(ReadAll(file).find(kKey), std::string::npos) << file;
  }
  EXPECT_EQ(w_->core->Output().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace kavo::e2e
