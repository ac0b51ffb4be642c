// What the media plugins share: ffprobe of a user's file, ffmpeg runs with
// progress, and the input options that keep a user's file a local media
// file for ffmpeg (no protocol, no playlist or script demuxer).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plugins/kit/kit.h"

namespace kavo::media {

// Which demuxers a user's file may be read with.
enum class Kind { kImage, kAudio, kVideo };

// ffmpeg/ffprobe options reading `path` (absolute) as a local file of `kind`:
// protocol "file" only and a demuxer list that excludes playlists (hls,
// concat scripts) and filename patterns (image2).
std::vector<std::string> InputArgs(const std::string& path, Kind kind);

struct MediaInfo {
  double duration_sec = 0;
  bool has_video = false, has_audio = false;
  std::string video_codec, pix_fmt, frame_rate;  // frame_rate as ffprobe's "25/1"
  int width = 0, height = 0;
  std::string audio_codec;
  int sample_rate = 0, channels = 0;
};

// Probes a user's file (already checked by kit::CheckInputFile). A file
// that is not readable media of `kind` is refused with a field error on
// `field`.
kit::Expected<MediaInfo> Probe(const std::string& field, const std::string& path, Kind kind,
                               const kit::CancelFlag& cancel);

// Runs ffmpeg with `args` (after "-nostdin -v error -progress pipe:1
// -nostats"), turning its progress into notifications of `stage` from
// pct_from to pct_to over `total_sec` seconds of output. A non-zero exit is
// an internal failure carrying the end of ffmpeg's message in the log only.
kit::Status RunFfmpeg(const std::vector<std::string>& args, double total_sec, const kit::Job& job,
                      const std::string& stage, int pct_from, int pct_to, const std::string& message);

// The reason a plugin cannot start ("ffmpeg_missing") when one of the
// programs does not answer "<program> -version"; nullopt when all do.
std::optional<std::string> MissingProgram(const std::vector<std::string>& programs);

// The frame for one of the studio's ratios ("9:16", "16:9", "1:1", "4:3",
// "3:4") at a size ("small", "medium", "large": a short side of 360, 720
// or 1080 pixels); both sides even, as H.264 needs. False when unknown.
bool CanvasFor(const std::string& ratio, const std::string& size, int* width, int* height);

// Text for a progress message such as "Đang mã hoá video".
std::string Percent(double fraction);

}  // namespace kavo::media
