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

// Probes a user's file (already checked by kit::CheckInputFile). PNG and
// JPEG pictures and PCM WAV sound are read from their headers in process
// (ReadHeader); anything else goes through ffprobe. A file that is not
// readable media of `kind` is refused with a field error on `field`.
kit::Expected<MediaInfo> Probe(const std::string& field, const std::string& path, Kind kind,
                               const kit::CancelFlag& cancel);
// The same, always through ffprobe: what ffmpeg's own demuxers make of it.
kit::Expected<MediaInfo> ProbeWithFfprobe(const std::string& field, const std::string& path, Kind kind,
                                          const kit::CancelFlag& cancel);

// What the first bytes of a file of `file_size` bytes tell of it as `kind`
// when it is a PNG or JPEG picture or a PCM WAV; nullopt for any other
// content (ffprobe decides then).
std::optional<MediaInfo> ReadHeader(const std::string& head, int64_t file_size, Kind kind);

// A user's file an encode reads, and the input field it came from.
struct Input {
  std::string field, path;
  Kind kind;
};
// After an encode failed: the field error of the first input that ffprobe
// does not read as media of its kind (a header read in process is a first
// check only), or `failure` when they all read.
kit::Failure BlameInput(const std::vector<Input>& inputs, kit::Failure failure, const kit::CancelFlag& cancel);

// Runs ffmpeg with `args` (after "-nostdin -v error -progress pipe:1
// -nostats"), turning its progress into notifications of `stage` from
// pct_from to pct_to over `total_sec` seconds of output. Returns the
// seconds of output ffmpeg reported in its final progress block ("progress=
// end", written once the output is complete). A non-zero exit, or an exit
// without that block, is an internal failure carrying the end of ffmpeg's
// message in the log only.
kit::Expected<double> RunFfmpeg(const std::vector<std::string>& args, double total_sec, const kit::Job& job,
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
