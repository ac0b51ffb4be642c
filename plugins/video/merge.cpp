// Merging clips into one MP4. Clips that match (H.264 of one size, pixel
// format and frame rate; AAC of one rate and layout) are joined by stream
// copy through ffmpeg's concat demuxer, which takes a fraction of an
// encode; any difference sends every clip through one re-encode that
// letterboxes them into the first clip's frame.
#include <map>
#include <sstream>

#include "plugins/common/media.h"
#include "plugins/video/video.h"

namespace kavo::video {

namespace {

struct Clip {
  std::string path;
  media::MediaInfo info;
};

bool Matches(const std::vector<Clip>& clips) {
  const media::MediaInfo& first = clips[0].info;
  for (const Clip& c : clips) {
    const media::MediaInfo& i = c.info;
    // A path with a line break cannot be written into the concat list.
    if (c.path.find_first_of("\r\n") != std::string::npos) return false;
    if (i.video_codec != "h264" || i.width != first.width || i.height != first.height || i.pix_fmt != first.pix_fmt ||
        i.frame_rate != first.frame_rate || i.has_audio != first.has_audio) {
      return false;
    }
    if (i.has_audio && (i.audio_codec != "aac" || i.sample_rate != first.sample_rate || i.channels != first.channels)) {
      return false;
    }
  }
  return true;
}

// ffconcat quoting: inside single quotes everything is literal but the
// quote itself, written as '\''.
std::string Quoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

kit::Outcome CopyMerge(kit::Job& job, const std::vector<Clip>& clips, double total) {
  auto list = kit::OutputFile::Create(job.OutputDir(), "merge-list", ".txt");
  if (!list.ok()) return list.failure();
  std::string text = "ffconcat version 1.0\n";
  for (const Clip& c : clips) text += "file " + Quoted("file:" + c.path) + "\n";
  if (auto w = list.value().Write(text); !w.ok()) return w.failure();

  auto file = kit::OutputFile::Create(job.OutputDir(), "merged", ".mp4");
  if (!file.ok()) return file.failure();
  std::vector<std::string> args = {"-f", "concat", "-safe", "0", "-protocol_whitelist", "file",
                                   "-i", "file:" + list->PartPath(), "-map", "0", "-c", "copy",
                                   "-movflags", "+faststart", "-f", "mp4", "-y", "file:" + file->PartPath()};
  auto written = media::RunFfmpeg(args, total, job, "render", 5, 98, "Đang ghép (không mã hoá lại)");
  if (!written.ok()) return written.failure();
  // The streams of the clips, copied: the first clip's frame and streams.
  media::MediaInfo made = clips[0].info;
  made.duration_sec = *written;
  return Finish(job, file.value(), made, {{"mode", "copy"}, {"clips", clips.size()}});
}

kit::Outcome EncodeMerge(kit::Job& job, const std::vector<Clip>& clips, double total) {
  auto file = kit::OutputFile::Create(job.OutputDir(), "merged", ".mp4");
  if (!file.ok()) return file.failure();
  int width = clips[0].info.width + clips[0].info.width % 2;
  int height = clips[0].info.height + clips[0].info.height % 2;
  std::string w = std::to_string(width), h = std::to_string(height);
  std::vector<std::string> args;
  std::string graph, joined;
  for (size_t i = 0; i < clips.size(); i++) {
    auto input = media::InputArgs(clips[i].path, media::Kind::kVideo);
    args.insert(args.end(), input.begin(), input.end());
    std::ostringstream d;
    d << clips[i].info.duration_sec;
    std::string n = std::to_string(i);
    graph += "[" + n + ":v]scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
             ":(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,fps=30,format=yuv420p,setpts=PTS-STARTPTS[v" + n + "];";
    if (clips[i].info.has_audio) {
      graph += "[" + n + ":a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo,apad,atrim=duration=" +
               d.str() + ",asetpts=PTS-STARTPTS[a" + n + "];";
    } else {
      graph += "anullsrc=r=48000:cl=stereo,atrim=duration=" + d.str() + "[a" + n + "];";
    }
    joined += "[v" + n + "][a" + n + "]";
  }
  graph += joined + "concat=n=" + std::to_string(clips.size()) + ":v=1:a=1[v][a]";
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-preset",
                           "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags",
                           "+faststart", "-f", "mp4", "-y", "file:" + file->PartPath()});
  auto written = media::RunFfmpeg(args, total, job, "render", 5, 98, "Đang ghép và mã hoá lại");
  if (!written.ok()) return written.failure();
  media::MediaInfo made;
  made.duration_sec = *written;
  made.has_video = made.has_audio = true;  // silence stands in for a clip's missing sound
  made.width = width;
  made.height = height;
  return Finish(job, file.value(), made, {{"mode", "reencode"}, {"clips", clips.size()}});
}

}  // namespace

kit::Outcome Merge(kit::Job& job) {
  const kit::Json& videos = job.Input().value("videos", kit::Json());
  if (!videos.is_array() || videos.size() < 2) return kit::Failure::InvalidField("videos", "cần ít nhất 2 video");
  job.Progress("prepare", 2, "Đang kiểm tra các video");
  std::vector<Clip> clips;
  std::map<std::string, media::MediaInfo> probed;  // a clip used twice is probed once
  double total = 0;
  for (size_t i = 0; i < videos.size(); i++) {
    std::string field = "videos[" + std::to_string(i) + "]";
    auto path = kit::CheckInputFile(field, videos[i]);
    if (!path.ok()) return path.failure();
    auto known = probed.find(*path);
    if (known == probed.end()) {
      auto info = media::Probe(field, *path, media::Kind::kVideo, job.Cancel());
      if (!info.ok()) return info.failure();
      known = probed.emplace(*path, *info).first;
    }
    clips.push_back({*path, known->second});
    total += known->second.duration_sec;
  }
  return Matches(clips) ? CopyMerge(job, clips, total) : EncodeMerge(job, clips, total);
}

}  // namespace kavo::video
