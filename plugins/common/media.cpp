/*
 * Inspects media files and runs ffmpeg as a child process, reading what the tools print line by
 * line. Probe tries the file's first bytes and falls back on ffprobe, whose JSON is reduced to one
 * MediaInfo and refused when it does not fit the wanted kind. RunFfmpeg turns progress lines into
 * job notifications, and after a failed encode BlameInput probes the inputs again to tell a bad
 * file from an internal failure. No mutable state is kept between calls.
 */
#include "plugins/common/media.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace kavo::media {

namespace {

constexpr const char* kImageFormats = "png_pipe,jpeg_pipe,webp_pipe,bmp_pipe,gif,tiff_pipe";
constexpr const char* kAudioFormats = "wav,mp3,ogg,flac,aac,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm";
constexpr const char* kVideoFormats = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi";

// ffprobe prints some numbers as JSON strings, such as "12.480000" for a duration, so both forms
// are read. A missing key, another type or text like "N/A", on which stod throws, gives 0, which
// callers take as unknown.
double Number(const kit::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    try {
      return std::stod(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

const char* KindText(Kind kind) {
  switch (kind) {
    case Kind::kImage: return "ảnh";
    case Kind::kAudio: return "âm thanh";
    case Kind::kVideo: return "video";
  }
  return "";
}

}  // namespace

std::vector<std::string> InputArgs(const std::string& path, Kind kind) {
  const char* formats = kind == Kind::kImage ? kImageFormats : kind == Kind::kAudio ? kAudioFormats : kVideoFormats;
  // These are input options, so they must come before the -i they apply to. The "file:" prefix
  // makes ffmpeg take the rest as a path even when the name itself contains a colon.
  return {"-protocol_whitelist", "file", "-format_whitelist", formats, "-i", "file:" + path};
}

kit::Expected<MediaInfo> Probe(const std::string& field, const std::string& path, Kind kind,
                               const kit::CancelFlag& cancel) {
  // Enough for a PNG's first chunk, a WAV's chunk list and a JPEG's
  // metadata segments before its frame header.
  constexpr size_t kHeadBytes = 65536;
  if (std::optional<MediaInfo> info = ReadHeader(kit::ReadHead(path, kHeadBytes), kit::FileSize(path), kind)) {
    return *info;
  }
  return ProbeWithFfprobe(field, path, kind, cancel);
}

kit::Expected<MediaInfo> ProbeWithFfprobe(const std::string& field, const std::string& path, Kind kind,
                                          const kit::CancelFlag& cancel) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error", "-show_entries",
                                   "format=duration:stream=codec_type,codec_name,width,height,pix_fmt,r_frame_rate,"
                                   "sample_rate,channels,duration",
                                   "-of", "json"};
  for (const std::string& a : InputArgs(path, kind)) {
    if (a != "-i") argv.push_back(a);  // ffprobe takes the input as a bare word
  }
  std::string out;
  auto run = kit::RunProgram(argv, cancel, [&](const std::string& line) { out += line + "\n"; });
  // A run that gave no result is passed on as it is; only a non-zero exit or unusable output is
  // blamed on the field.
  if (!run.ok()) return run.failure();
  std::string not_media = std::string("không phải tệp ") + KindText(kind) + " hợp lệ";
  // With exceptions off, broken or empty JSON gives a discarded value, which is not an object and
  // so fails the check below.
  kit::Json j = kit::Json::parse(out, nullptr, false);
  if (run->exit_code != 0 || !j.is_object()) return kit::Failure::InvalidField(field, not_media);

  MediaInfo info;
  info.duration_sec = Number(j.value("format", kit::Json::object()), "duration");
  for (const kit::Json& s : j.value("streams", kit::Json::array())) {
    std::string type = s.value("codec_type", "");
    // The first stream of each type wins; later video or audio tracks do not overwrite its values.
    if (type == "video" && !info.has_video) {
      info.has_video = true;
      info.video_codec = s.value("codec_name", "");
      info.width = s.value("width", 0);
      info.height = s.value("height", 0);
      info.pix_fmt = s.value("pix_fmt", "");
      info.frame_rate = s.value("r_frame_rate", "");
    } else if (type == "audio" && !info.has_audio) {
      info.has_audio = true;
      info.audio_codec = s.value("codec_name", "");
      info.sample_rate = static_cast<int>(Number(s, "sample_rate"));
      info.channels = s.value("channels", 0);
      // The audio stream's own length stands in only when the container reported none.
      if (info.duration_sec <= 0) info.duration_sec = Number(s, "duration");
    }
  }
  // Sound needs an audio stream and a known length, and may also carry a picture stream such as
  // cover art. Images and video need a real frame size, and video a length as well; a silent video
  // passes.
  bool fits = kind == Kind::kAudio ? info.has_audio && info.duration_sec > 0
                                   : info.has_video && info.width > 0 && info.height > 0;
  if (kind == Kind::kVideo) fits = fits && info.duration_sec > 0;
  if (!fits) return kit::Failure::InvalidField(field, not_media);
  return info;
}

kit::Failure BlameInput(const std::vector<Input>& inputs, kit::Failure failure, const kit::CancelFlag& cancel) {
  if (failure.code == kit::kCodeCancelled) return failure;
  for (const Input& input : inputs) {
    if (cancel.Cancelled()) return kit::Failure::Cancelled();
    // Calls ffprobe directly, since Probe could accept the same header again and miss damage
    // further on. Inputs are tried in order and the first failure replaces the encode's own.
    auto probe = ProbeWithFfprobe(input.field, input.path, input.kind, cancel);
    if (!probe.ok()) return probe.failure();
  }
  return failure;
}

kit::Expected<double> RunFfmpeg(const std::vector<std::string>& args, double total_sec, const kit::Job& job,
                                const std::string& stage, int pct_from, int pct_to, const std::string& message) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-progress", "pipe:1", "-nostats"};
  argv.insert(argv.end(), args.begin(), args.end());
  int last_pct = -1;
  double written = 0;
  bool ended = false;
  // Runs for each line ffmpeg prints and updates the locals captured by reference, which are read
  // again once RunProgram has returned.
  auto OnLine = [&](const std::string& line) {
    if (line == "progress=end") ended = true;
    // "out_time_us=1234567": microseconds of output written so far.
    if (line.rfind("out_time_us=", 0) != 0) return;
    double done = 0;
    try {
      // 12 is the length of "out_time_us=", so "out_time_us=1234567" gives 1.234567 seconds.
      done = std::stod(line.substr(12)) / 1e6;
    } catch (...) {
      return;  // "N/A" before the first frame
    }
    // Stored before the total is checked, so the length is returned even when total_sec is 0 and
    // no progress can be shown.
    written = done;
    if (total_sec <= 0) return;
    double fraction = std::clamp(done / total_sec, 0.0, 1.0);
    // Maps this run onto its share of the job: 5 of 20 seconds with a range of 10 to 90 gives 10 +
    // floor(0.25 * 80) = 30. The message shows the run's own 25%.
    int pct = pct_from + static_cast<int>(std::floor(fraction * (pct_to - pct_from)));
    // Several progress blocks can fall on the same whole percent; only a change is sent.
    if (pct == last_pct) return;
    last_pct = pct;
    job.Progress(stage, pct, message + " " + Percent(fraction));
  };
  auto run = kit::RunProgram(argv, job.Cancel(), OnLine);
  if (!run.ok()) return run.failure();
  if (run->exit_code != 0) {
    kit::Log(kit::Level::kError, "ffmpeg failed",
             {{"job", job.Id()}, {"code", std::to_string(run->exit_code)}, {"stderr", run->stderr_tail}});
    return kit::Failure::Internal("ffmpeg exit " + std::to_string(run->exit_code), "Mã hoá bằng ffmpeg thất bại");
  }
  // Exit code 0 alone is not taken as success: the closing progress line must have been seen too.
  if (!ended) {
    kit::Log(kit::Level::kError, "ffmpeg ended without its final progress", {{"job", job.Id()}});
    return kit::Failure::Internal("ffmpeg ended without progress=end", "Mã hoá bằng ffmpeg thất bại");
  }
  return written;
}

std::optional<std::string> MissingProgram(const std::vector<std::string>& programs) {
  kit::CancelFlag never;
  for (const std::string& program : programs) {
    auto run = kit::RunProgram({program, "-version"}, never);
    if (!run.ok() || run->exit_code != 0) return program + "_missing";
  }
  return std::nullopt;
}

// On an unknown ratio or size the outputs are left untouched, so callers must check the result
// before using them.
bool CanvasFor(const std::string& ratio, const std::string& size, int* width, int* height) {
  static const std::map<std::string, std::pair<int, int>> ratios = {
      {"9:16", {9, 16}}, {"16:9", {16, 9}}, {"1:1", {1, 1}}, {"4:3", {4, 3}}, {"3:4", {3, 4}}};
  static const std::map<std::string, int> sizes = {{"small", 360}, {"medium", 720}, {"large", 1080}};
  auto r = ratios.find(ratio);
  auto s = sizes.find(size);
  if (r == ratios.end() || s == sizes.end()) return false;
  auto [w, h] = r->second;
  int short_side = s->second;
  // Multiplies before dividing to keep integer precision: "16:9" at "large" is 1080 * 16 / 9 =
  // 1920. An odd result would be rounded up by the next line.
  int long_side = short_side * std::max(w, h) / std::min(w, h);
  long_side += long_side % 2;
  *width = w <= h ? short_side : long_side;
  *height = w <= h ? long_side : short_side;
  return true;
}

std::string Percent(double fraction) {
  // Rounds to nearest, so 0.996 already reads "100%" while the floored job percentage is still
  // short of its end.
  return std::to_string(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 100))) + "%";
}

}  // namespace kavo::media
