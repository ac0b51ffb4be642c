// The first-party plugins' cost in CPU time (user + system) of the plugin
// process with every program it runs, against the same work done by the
// programs straight from the command line:
//   F1  kavo-voice: seconds of Vietnamese speech per CPU second (≥ 20×;
//       reference: the espeak-ng program on the same text)
//   F2  kavo-video slideshow, 3 scenes of picture + narration at 720x1280,
//       against the same ffmpeg command on the same inputs (≤ 1.1×)
//   F3  kavo-video merge of two matching clips (stream copy) against a
//       re-encode of the same clips by ffmpeg (≤ 0.1×)
// The plugins run from their package folders and are driven over their
// standard input and output as the core drives them; a job's CPU time is
// the growth of the plugin's own and reaped children's time across it (the
// plugin reaps every program before it answers), so start-up checks are
// left out. Direct commands are measured as this process's reaped children.
// CPU time rather than wall time: the figures hold on a loaded machine.
// Usage: kavo_bench_media [--packages DIR] [--seconds S] [--sentences N] [--runs N] [--table FILE]
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "bench/benchutil.h"
#include "core/base/json.h"
#include "core/base/task_group.h"
#include "core/base/text.h"
#include "core/platform/fs.h"
#include "core/platform/process.h"
#include "core/platform/user.h"
#include "core/pluginmgr/linereader.h"
#include "core/pluginmgr/rpc.h"

namespace kavo::bench {
namespace {

using namespace std::chrono_literals;

// One plugin from its package folder, spoken to over its pipes.
class PluginProcess {
 public:
  static Result<std::unique_ptr<PluginProcess>> Start(const std::string& package, const std::string& data) {
    std::string id = package.substr(package.find_last_of('/') + 1);
    platform::SpawnOptions o;
    o.path = JoinPath(package, id);
    o.dir = package;
    o.env = {"PATH=" + platform::Getenv("PATH").value_or("/usr/bin:/bin"), "KAVO_PLUGIN_ID=" + id,
             "KAVO_DATA_DIR=" + data};
    auto child = platform::Spawn(o);
    if (!child.ok()) return Wrap(child.err(), o.path);
    std::unique_ptr<PluginProcess> p(new PluginProcess(std::move(child.value())));
    auto described = p->Call("describe", Json::object());
    if (!described.ok()) return described.err();
    if (!described->value("ready", false)) return Err::New(id + " is not ready: " + described->dump());
    return p;
  }

  ~PluginProcess() {
    (void)Call("shutdown", Json::object());
    child_->stdin_w.Close();
    child_->Release();
    child_->stderr_r.Interrupt();
    drain_.Wait();
  }

  pid_t Pid() const { return child_->Pid(); }

  // Sends one request and reads up to its answer (progress notifications
  // are read and dropped); the result, or the error it carried.
  Result<Json> Call(const std::string& method, const Json& params) {
    std::string id = std::to_string(++seq_);
    std::string line = Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    if (Err e = child_->stdin_w.WriteAll(line.data(), line.size())) return e;
    for (;;) {
      auto answer = reader_.ReadLine(pluginmgr::kMaxLineBytes);
      if (answer.err) return Wrapf(answer.err, "%s: no answer (log: %s)", method.c_str(), Log().c_str());
      auto message = ParseJson(answer.text);
      if (!message.ok() || !message->contains("id") || (*message)["id"] != id) continue;
      if (message->contains("error")) return Err::New(method + ": " + (*message)["error"].dump());
      return message->value("result", Json::object());
    }
  }

  // The end of what the plugin wrote to standard error.
  std::string Log() {
    MutexLock lock(&mu_);
    return log_.size() > 2000 ? log_.substr(log_.size() - 2000) : log_;
  }

 private:
  explicit PluginProcess(std::unique_ptr<platform::Child> child)
      : child_(std::move(child)), reader_(child_->stdout_r, pluginmgr::kReadBufferBytes) {
    drain_.Go("plugin stderr", [this] {
      char chunk[4096];
      for (;;) {
        auto n = child_->stderr_r.Read(chunk, sizeof chunk);
        if (!n.ok() || *n == 0) return;
        MutexLock lock(&mu_);
        log_.append(chunk, *n);
      }
    });
  }

  std::unique_ptr<platform::Child> child_;
  pluginmgr::LineReader reader_;
  uint64_t seq_ = 0;
  Mutex mu_;
  std::string log_ GUARDED_BY(mu_);
  TaskGroup drain_;
};

// A generate request run to its end; its result and the CPU seconds the
// plugin and its programs spent on it.
struct JobRun {
  Json result;
  double cpu = 0;
};

Result<JobRun> Generate(PluginProcess& plugin, const std::string& capability, const Json& input,
                        const std::string& output_dir) {
  static int jobs = 0;
  std::string job_id = "bench-" + std::to_string(++jobs);
  std::string dir = JoinPath(output_dir, job_id);
  if (Err e = MkdirAll(dir, 0755)) return e;
  double before = CpuSecondsWithChildren(plugin.Pid());
  auto r = plugin.Call("generate", {{"jobId", job_id}, {"capability", capability}, {"input", input}, {"outputDir", dir}});
  double after = CpuSecondsWithChildren(plugin.Pid());
  if (!r.ok()) return r.err();
  return JobRun{*r, after - before};
}

// CPU seconds of a program run to its end from here.
Result<double> CommandCpu(const std::vector<std::string>& argv) {
  double before = ReapedChildrenCpuSeconds();
  if (Err e = RunCommand(argv, "", 600s)) return e;
  return ReapedChildrenCpuSeconds() - before;
}

Err Ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  return RunCommand(args, "", 600s);
}

// The fixtures of F2 and F3: pictures of three shapes (portrait,
// larger portrait, landscape) and narrations in the voice plugin's format
// (16-bit mono WAV at 22050 Hz), so that the scenes last `seconds` in all.
struct Scenes {
  std::vector<std::string> images, narrations;
  std::vector<double> durations;  // narration + the plugin's 0.4 s tail
};

Result<Scenes> MakeScenes(const std::string& dir, double seconds) {
  Scenes s;
  const char* sizes[] = {"720x1280", "1080x1920", "1280x720"};
  for (int i = 0; i < 3; i++) {
    std::string n = std::to_string(i);
    s.images.push_back(JoinPath(dir, "scene" + n + ".png"));
    s.narrations.push_back(JoinPath(dir, "scene" + n + ".wav"));
    double speech = std::max(0.2, seconds / 3 - 0.4);
    s.durations.push_back(speech + 0.4);
    if (Err e = Ffmpeg({"-f", "lavfi", "-i", std::string("testsrc2=size=") + sizes[i], "-frames:v", "1", s.images[i]})) {
      return e;
    }
    if (Err e = Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(200 + 100 * i), "-t", Fixed(speech, 3),
                        "-ar", "22050", "-ac", "1", "-c:a", "pcm_s16le", s.narrations[i]})) {
      return e;
    }
  }
  return s;
}

const std::vector<std::string> kH264Aac = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p",
                                           "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"};

// The slideshow as one ffmpeg command: what the plugin runs for these scenes.
std::vector<std::string> SlideshowCommand(const Scenes& s, const std::string& out) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  std::string graph, joined;
  for (size_t i = 0; i < s.images.size(); i++) {
    std::string n = std::to_string(i), d = Fixed(s.durations[i], 3);
    argv.insert(argv.end(), {"-i", s.images[i], "-i", s.narrations[i]});
    graph += "[" + std::to_string(2 * i) + ":v]scale=720:1280:force_original_aspect_ratio=decrease,pad=720:1280:"
             "(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,format=yuv420p,loop=loop=-1:size=1,fps=25,trim=duration=" + d +
             ",setpts=PTS-STARTPTS[v" + n + "];[" + std::to_string(2 * i + 1) +
             ":a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo,apad,atrim=duration=" + d +
             ",asetpts=PTS-STARTPTS[a" + n + "];";
    joined += "[v" + n + "][a" + n + "]";
  }
  graph += joined + "concat=n=" + std::to_string(s.images.size()) + ":v=1:a=1[v][a]";
  argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "[a]"});
  argv.insert(argv.end(), kH264Aac.begin(), kH264Aac.end());
  argv.push_back(out);
  return argv;
}

// Two 720x1280 clips joined by a re-encode: the plugin's command for clips
// that differ.
std::vector<std::string> ReencodeCommand(const std::string& a, const std::string& b, double seconds,
                                         const std::string& out) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", a, "-i", b};
  std::string graph;
  for (const char* n : {"0", "1"}) {
    graph += std::string("[") + n + ":v]scale=720:1280:force_original_aspect_ratio=decrease,pad=720:1280:"
             "(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,fps=30,format=yuv420p,setpts=PTS-STARTPTS[v" + n + "];[" + n +
             ":a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo,apad,atrim=duration=" +
             Fixed(seconds, 3) + ",asetpts=PTS-STARTPTS[a" + n + "];";
  }
  argv.insert(argv.end(), {"-filter_complex", graph + "[v0][a0][v1][a1]concat=n=2:v=1:a=1[v][a]", "-map", "[v]", "-map", "[a]"});
  argv.insert(argv.end(), kH264Aac.begin(), kH264Aac.end());
  argv.push_back(out);
  return argv;
}

// Two clips joined by stream copy through the concat demuxer.
Result<std::vector<std::string>> CopyCommand(const std::string& a, const std::string& b, const std::string& dir,
                                             const std::string& out) {
  std::string list = JoinPath(dir, "copy-list.txt");
  if (Err e = WriteFileAtomic(list, "file '" + a + "'\nfile '" + b + "'\n", 0644)) return e;
  return std::vector<std::string>{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i", list,
                                  "-map", "0", "-c", "copy", "-movflags", "+faststart", out};
}

std::string Seconds(double s) { return Fixed(s, 2) + " s"; }

Row Failed(const std::string& id, const std::string& what, const std::string& target, const Err& e) {
  return Row{id, what, "not run", "-", e.Text(), target, false, "build/release/bench/kavo_bench_media"};
}

std::string Text(int sentences) {
  const std::vector<std::string> lines = {
      "Chào mừng các bạn đến với kênh của chúng tôi.", "Hôm nay chúng ta sẽ cùng thử một sản phẩm mới.",
      "Sữa rửa mặt dịu nhẹ, phù hợp với mọi loại da.", "Bạn chỉ cần dùng mỗi sáng và mỗi tối.",
      "Đặt hàng ngay hôm nay để nhận ưu đãi đặc biệt!"};
  std::string text;
  for (int i = 0; i < sentences; i++) text += lines[i % lines.size()] + " ";
  return text;
}

Row Voice(const std::string& packages, const std::string& tmp, int sentences, int runs) {
  const std::string what = "kavo-voice: " + std::to_string(sentences) + " Vietnamese sentences to WAV (median of " +
                           std::to_string(runs) + ")";
  const std::string target = "≥ 20× real time";
  auto plugin = PluginProcess::Start(JoinPath(packages, "kavo-voice"), JoinPath(tmp, "voice-data"));
  if (!plugin.ok()) return Failed("F1", what, target, plugin.err());
  std::string text = Text(sentences), text_file = JoinPath(tmp, "speech.txt");
  if (Err e = WriteFileAtomic(text_file, text, 0644)) return Failed("F1", what, target, e);
  std::vector<double> ours, theirs;
  double speech = 0;
  for (int i = 0; i < runs; i++) {
    auto run = Generate(**plugin, "voice.speak", {{"text", text}, {"voice", "vi"}}, JoinPath(tmp, "out"));
    if (!run.ok()) return Failed("F1", what, target, run.err());
    speech = run->result["files"][0].value("durationSec", 0.0);
    ours.push_back(run->cpu);
    auto direct = CommandCpu({"espeak-ng", "-v", "vi", "-w", JoinPath(tmp, "espeak.wav"), "-f", text_file});
    if (!direct.ok()) return Failed("F1", what, target, direct.err());
    theirs.push_back(*direct);
  }
  double cpu = std::max(Median(ours), 0.01);
  double speed = speech / cpu;
  return Row{"F1", what, Fixed(speech, 1) + " s of speech in " + Seconds(cpu) + " CPU",
             "`espeak-ng` program: " + Seconds(Median(theirs)), Fixed(speed, 0) + "× real time", target, speed >= 20,
             "build/release/bench/kavo_bench_media --only F1"};
}

Row Slideshow(const std::string& packages, const std::string& tmp, const Scenes& scenes, double seconds, int runs) {
  const std::string what = "kavo-video slideshow, 3 scenes, " + Fixed(seconds, 0) +
                           " s at 720x1280, vs the same ffmpeg command (median of " + std::to_string(runs) + ")";
  const std::string target = "≤ 1.1×";
  auto plugin = PluginProcess::Start(JoinPath(packages, "kavo-video"), JoinPath(tmp, "video-data"));
  if (!plugin.ok()) return Failed("F2", what, target, plugin.err());
  Json list = Json::array();
  for (size_t i = 0; i < scenes.images.size(); i++) {
    list.push_back({{"image", scenes.images[i]}, {"audio", scenes.narrations[i]}});
  }
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; i++) {
    auto run = Generate(**plugin, "video.slideshow", {{"scenes", list}, {"ratio", "9:16"}, {"size", "medium"}},
                        JoinPath(tmp, "out"));
    if (!run.ok()) return Failed("F2", what, target, run.err());
    ours.push_back(run->cpu);
    auto direct = CommandCpu(SlideshowCommand(scenes, JoinPath(tmp, "direct-slideshow.mp4")));
    if (!direct.ok()) return Failed("F2", what, target, direct.err());
    theirs.push_back(*direct);
  }
  double ratio = Median(ours) / std::max(Median(theirs), 0.01);
  return Row{"F2", what, Seconds(Median(ours)) + " CPU", "ffmpeg: " + Seconds(Median(theirs)) + " CPU",
             Fixed(ratio, 2) + "×", target, ratio <= 1.1, "build/release/bench/kavo_bench_media --only F2"};
}

Row Merge(const std::string& packages, const std::string& tmp, const std::string& clip, double seconds, int runs) {
  const std::string what = "kavo-video merge of two matching " + Fixed(seconds, 0) +
                           " s clips (stream copy) vs a re-encode by ffmpeg (median of " + std::to_string(runs) + ")";
  const std::string target = "≤ 0.1×";
  auto plugin = PluginProcess::Start(JoinPath(packages, "kavo-video"), JoinPath(tmp, "video-data"));
  if (!plugin.ok()) return Failed("F3", what, target, plugin.err());
  std::string other = JoinPath(tmp, "clip-2.mp4");
  if (Err e = RunCommand({"cp", clip, other}, "", 60s)) return Failed("F3", what, target, e);
  auto copy = CopyCommand(clip, other, tmp, JoinPath(tmp, "direct-copy.mp4"));
  if (!copy.ok()) return Failed("F3", what, target, copy.err());
  std::vector<double> ours, reencode, direct_copy;
  for (int i = 0; i < runs; i++) {
    auto run = Generate(**plugin, "video.merge", {{"videos", {clip, other}}}, JoinPath(tmp, "out"));
    if (!run.ok()) return Failed("F3", what, target, run.err());
    std::string mode = run->result["meta"].value("mode", "");
    if (mode != "copy") return Failed("F3", what, target, Err::New("merge mode " + mode + ", not copy"));
    ours.push_back(run->cpu);
    auto full = CommandCpu(ReencodeCommand(clip, other, seconds, JoinPath(tmp, "direct-reencode.mp4")));
    if (!full.ok()) return Failed("F3", what, target, full.err());
    reencode.push_back(*full);
    auto copied = CommandCpu(*copy);
    if (!copied.ok()) return Failed("F3", what, target, copied.err());
    direct_copy.push_back(*copied);
  }
  double ratio = Median(ours) / std::max(Median(reencode), 0.01);
  return Row{"F3", what, Seconds(Median(ours)) + " CPU",
             "ffmpeg re-encode: " + Seconds(Median(reencode)) + " CPU (ffmpeg stream copy: " +
                 Seconds(Median(direct_copy)) + ")",
             Fixed(ratio, 3) + "×", target, ratio <= 0.1, "build/release/bench/kavo_bench_media --only F3"};
}

int Main(int argc, char** argv) {
  Args args(argc, argv);
  const std::string packages = AbsolutePath(args.Str("packages", KAVO_PLUGIN_PACKAGES));
  const double seconds = args.Num("seconds", 24);
  const int sentences = static_cast<int>(args.Num("sentences", 100));
  const int runs = std::max(1, static_cast<int>(args.Num("runs", 5)));
  const std::string only = args.Str("only", "");
  const std::string table = args.Str("table", "");
  TempDir tmp("kavo-bench-media");
  auto Wanted = [&](const std::string& id) { return only.empty() || only == id; };
  if (Wanted("F1")) EmitRow(Voice(packages, tmp.Path(), sentences, runs), table);
  if (Wanted("F2") || Wanted("F3")) {
    // The merge's clips are this slideshow, made once by ffmpeg.
    std::string clip = JoinPath(tmp.Path(), "clip.mp4");
    auto scenes = MakeScenes(tmp.Path(), seconds);
    Err e = scenes.ok() ? RunCommand(SlideshowCommand(*scenes, clip), "", 600s) : scenes.err();
    if (e) {
      std::cerr << "kavo_bench_media: fixtures: " << e.Text() << "\n";
      return 1;
    }
    if (Wanted("F2")) EmitRow(Slideshow(packages, tmp.Path(), *scenes, seconds, runs), table);
    if (Wanted("F3")) EmitRow(Merge(packages, tmp.Path(), clip, seconds, runs), table);
  }
  return 0;
}

}  // namespace
}  // namespace kavo::bench

int main(int argc, char** argv) { return kavo::bench::Main(argc, argv); }
