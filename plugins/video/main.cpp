// kavo-video: slideshows of scenes and merges of clips, encoded by ffmpeg.
#include "plugins/common/media.h"
#include "plugins/video/video.h"

namespace kavo::video {

// The size is tested before Commit, so an empty result never gets its final name and is removed
// with the OutputFile. Progress reaches 100 only after the rename has succeeded.
kit::Outcome Finish(kit::Job& job, kit::OutputFile& file, const media::MediaInfo& made, const kit::Json& meta) {
  if (kit::FileSize(file.PartPath()) <= 0) {
    return kit::Failure::Internal("ffmpeg wrote an empty file", "Tệp video tạo ra không đọc được");
  }
  if (auto c = file.Commit(); !c.ok()) return c.failure();
  job.Progress("done", 100, "Xong");
  // The size is read from the final path because the partial one is gone after Commit.
  kit::Json out = {{"path", file.FinalPath()}, {"mime", "video/mp4"}, {"bytes", kit::FileSize(file.FinalPath())},
                   {"durationSec", made.duration_sec}, {"width", made.width}, {"height", made.height},
                   {"hasAudio", made.has_audio}};
  return kit::Json{{"files", {out}}, {"meta", meta}};
}

}  // namespace kavo::video

int main() {
  // Capabilities and the start check are registered before Run, whose result becomes the exit
  // code.
  kavo::kit::Plugin plugin;
  plugin.OnCapability("video.slideshow", kavo::video::Slideshow);
  plugin.OnCapability("video.merge", kavo::video::Merge);
  plugin.OnStartCheck([] { return kavo::media::MissingProgram({"ffmpeg", "ffprobe"}); });
  return plugin.Run();
}
