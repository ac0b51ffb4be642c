// kavo-video: slideshows of scenes and merges of clips, encoded by ffmpeg.
#include "plugins/common/media.h"
#include "plugins/video/video.h"

namespace kavo::video {

kit::Outcome Finish(kit::Job& job, kit::OutputFile& file, const kit::Json& meta) {
  auto info = media::Probe("output", file.PartPath(), media::Kind::kVideo, job.Cancel());
  if (!info.ok()) {
    if (job.Cancelled()) return kit::Failure::Cancelled();
    return kit::Failure::Internal("output does not probe", "Tệp video tạo ra không đọc được");
  }
  if (auto c = file.Commit(); !c.ok()) return c.failure();
  job.Progress("done", 100, "Xong");
  kit::Json out = {{"path", file.FinalPath()}, {"mime", "video/mp4"}, {"bytes", kit::FileSize(file.FinalPath())},
                   {"durationSec", info->duration_sec}, {"width", info->width}, {"height", info->height},
                   {"hasAudio", info->has_audio}};
  return kit::Json{{"files", {out}}, {"meta", meta}};
}

}  // namespace kavo::video

int main() {
  kavo::kit::Plugin plugin;
  plugin.OnCapability("video.slideshow", kavo::video::Slideshow);
  plugin.OnCapability("video.merge", kavo::video::Merge);
  plugin.OnStartCheck([] { return kavo::media::MissingProgram({"ffmpeg", "ffprobe"}); });
  return plugin.Run();
}
