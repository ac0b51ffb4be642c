// A slideshow: each scene is a picture shown for its duration (given, or
// the length of its narration), letterboxed into the chosen frame, with its
// narration or silence; the scenes are joined by ffmpeg's concat filter in
// one encode.
#include <algorithm>
#include <map>
#include <sstream>

#include "plugins/common/media.h"
#include "plugins/video/video.h"

namespace kavo::video {

namespace {

// Used when a scene has neither a narration nor a positive duration of its own.
constexpr double kDefaultSceneSec = 3.0;
constexpr double kNarrationTailSec = 0.4;  // a breath after the last word

struct Scene {
  std::string image;
  std::string audio;  // empty: silence
  double duration = 0;
};

// Plain decimal text for filter arguments: 3 gives "3.000" and 2.4567 gives "2.457". Default
// stream formatting could switch to an exponent for very small or large values.
std::string Fixed(double v) {
  std::ostringstream s;
  s.precision(3);
  s << std::fixed << v;
  return s.str();
}

// The scenes from "scenes" (objects) or from "images" with "narrations" by
// position; every file checked and probed once, however many scenes use
// it. `inputs` receives each file with the first field naming it.
kit::Expected<std::vector<Scene>> ReadScenes(const kit::Job& job, std::vector<media::Input>* inputs) {
  const kit::Json& in = job.Input();
  struct Raw {
    std::string field;
    kit::Json image, audio, duration;
  };
  std::vector<Raw> raw;
  // A filled "scenes" wins over "images"; an empty one falls through to the images.
  if (in.contains("scenes") && in["scenes"].is_array() && !in["scenes"].empty()) {
    for (size_t i = 0; i < in["scenes"].size(); i++) {
      const kit::Json& s = in["scenes"][i];
      std::string field = "scenes[" + std::to_string(i) + "]";
      // Must come before the value() calls below, which throw on anything but an object.
      if (!s.is_object()) return kit::Failure::InvalidField(field, "cảnh phải là một object");
      raw.push_back({field, s.value("image", kit::Json()), s.value("audio", kit::Json()),
                     s.value("durationSec", kit::Json())});
    }
  } else if (in.contains("images") && in["images"].is_array() && !in["images"].empty()) {
    // Narrations pair with images by index: missing ones mean silence, and surplus ones are
    // ignored.
    kit::Json narrations = in.value("narrations", kit::Json::array());
    for (size_t i = 0; i < in["images"].size(); i++) {
      kit::Json audio = narrations.is_array() && i < narrations.size() ? narrations[i] : kit::Json();
      // An empty string holds the place of an image without narration. In the "scenes" form an
      // empty audio path is not let through like this and fails the file check.
      if (audio.is_string() && audio.get<std::string>().empty()) audio = nullptr;
      raw.push_back({"images[" + std::to_string(i) + "]", in["images"][i], audio, in.value("durationSec", kit::Json())});
    }
  } else {
    return kit::Failure::InvalidField("scenes", "cần ít nhất một cảnh có ảnh");
  }

  // The kind is part of the key because one file could be named both as a picture and as a sound,
  // and each use needs its own probe.
  std::map<std::pair<media::Kind, std::string>, media::MediaInfo> probed;
  auto Probe = [&](const std::string& field, const std::string& path,
                   media::Kind kind) -> kit::Expected<media::MediaInfo> {
    auto known = probed.find({kind, path});
    if (known != probed.end()) return known->second;
    auto info = media::Probe(field, path, kind, job.Cancel());
    if (!info.ok()) return info.failure();
    probed[{kind, path}] = *info;
    inputs->push_back({field, path, kind});
    return *info;
  };
  std::vector<Scene> scenes;
  for (const Raw& r : raw) {
    bool from_list = r.field.rfind("images", 0) == 0;
    std::string image_field = from_list ? r.field : r.field + ".image";
    auto image = kit::CheckInputFile(image_field, r.image);
    if (!image.ok()) return image.failure();
    auto picture = Probe(image_field, *image, media::Kind::kImage);
    if (!picture.ok()) return picture.failure();
    Scene scene{*image, "", kDefaultSceneSec};
    if (!r.audio.is_null()) {
      // "images[" is 7 characters long, so "images[2]" leaves "2]" and the error names
      // "narrations[2]", the field the caller really filled.
      std::string audio_field = from_list ? "narrations[" + r.field.substr(7) : r.field + ".audio";
      auto audio = kit::CheckInputFile(audio_field, r.audio);
      if (!audio.ok()) return audio.failure();
      auto sound = Probe(audio_field, *audio, media::Kind::kAudio);
      if (!sound.ok()) return sound.failure();
      scene.audio = *audio;
      scene.duration = sound->duration_sec + kNarrationTailSec;
    }
    // A duration that is zero, negative or not a number is ignored rather than refused.
    if (r.duration.is_number() && r.duration.get<double>() > 0) {
      // A set duration never cuts a narration short.
      scene.duration = std::max(r.duration.get<double>(), scene.audio.empty() ? 0 : scene.duration);
    }
    scenes.push_back(scene);
  }
  return scenes;
}

}  // namespace

kit::Outcome Slideshow(kit::Job& job) {
  const kit::Json& in = job.Input();
  int width = 0, height = 0;
  if (!media::CanvasFor(in.value("ratio", "9:16"), in.value("size", "medium"), &width, &height)) {
    return kit::Failure::InvalidField("ratio", "tỉ lệ hoặc cỡ video không hỗ trợ");
  }
  job.Progress("prepare", 2, "Đang kiểm tra ảnh và lời đọc");
  std::vector<media::Input> inputs;
  auto scenes = ReadScenes(job, &inputs);
  if (!scenes.ok()) return scenes.failure();

  // Reserved only after all inputs have passed, so a bad request creates no output file.
  auto file = kit::OutputFile::Create(job.OutputDir(), "slideshow", ".mp4");
  if (!file.ok()) return file.failure();

  std::vector<std::string> args;
  std::string graph, joined;
  std::string w = std::to_string(width), h = std::to_string(height);
  double total = 0;
  // Counts ffmpeg inputs, not scenes, and must advance in the order the arguments are added. If
  // scene 0 has a narration, its picture is input 0 and its sound 1, so the picture of scene 1 is
  // input 2.
  int input = 0;
  for (size_t i = 0; i < scenes->size(); i++) {
    const Scene& s = (*scenes)[i];
    std::string n = std::to_string(i), d = Fixed(s.duration);
    auto image_args = media::InputArgs(s.image, media::Kind::kImage);
    args.insert(args.end(), image_args.begin(), image_args.end());
    // The picture is shrunk or enlarged to fit and centred on black: a square one in a 720x1280
    // frame becomes 720x720 with 280 rows above and below. Its single frame then loops without
    // end, so trim is what ends the scene, and setpts restarts its clock at zero for the join.
    graph += "[" + std::to_string(input++) + ":v]scale=" + w + ":" + h +
             ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
             ":(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,format=yuv420p,loop=loop=-1:size=1,fps=25,trim=duration=" + d +
             ",setpts=PTS-STARTPTS[v" + n + "];";
    // Concat with a=1 needs a sound stream from each scene, so silence is generated here. It takes
    // no input, and the counter stays put.
    if (s.audio.empty()) {
      graph += "anullsrc=r=48000:cl=stereo,atrim=duration=" + d + "[a" + n + "];";
    } else {
      auto audio_args = media::InputArgs(s.audio, media::Kind::kAudio);
      args.insert(args.end(), audio_args.begin(), audio_args.end());
      // Apad adds endless silence and atrim cuts it at the scene's length, so sound and picture
      // end together. Rate, sample format and layout match the generated silence.
      graph += "[" + std::to_string(input++) + ":a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo,"
               "apad,atrim=duration=" + d + ",asetpts=PTS-STARTPTS[a" + n + "];";
    }
    // Concat expects its pads scene by scene, as [v0][a0][v1][a1].
    joined += "[v" + n + "][a" + n + "]";
    total += s.duration;
  }
  graph += joined + "concat=n=" + std::to_string(scenes->size()) + ":v=1:a=1[v][a]";
  // These follow the inputs because they apply to the output. The format is named since ".part"
  // tells ffmpeg nothing, and -y is needed because the reserved file already exists.
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-preset",
                           "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags",
                           "+faststart", "-f", "mp4", "-y", "file:" + file->PartPath()});
  auto written = media::RunFfmpeg(args, total, job, "render", 5, 98, "Đang dựng video");
  if (!written.ok()) return media::BlameInput(inputs, written.failure(), job.Cancel());
  media::MediaInfo made;
  made.duration_sec = *written;
  made.has_video = made.has_audio = true;  // both mapped from the graph
  made.width = width;
  made.height = height;
  return Finish(job, file.value(), made, {{"scenes", scenes->size()}, {"width", width}, {"height", height}});
}

}  // namespace kavo::video
