// The headers of the formats the studio's own plugins write and users pick
// most (PNG and JPEG pictures, PCM WAV sound), read in process: an ffprobe
// run costs a process start that loads every codec library (about 0.2 s of
// CPU), far more than the few bytes it needs here. Anything unusual is left
// to ffprobe (nullopt), never guessed.
#include "plugins/common/media.h"

namespace kavo::media {

namespace {

uint32_t LittleEndian(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

uint32_t BigEndian(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::optional<MediaInfo> Picture(const char* codec, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || width > 65535 || height > 65535) return std::nullopt;
  MediaInfo info;
  info.has_video = true;
  info.video_codec = codec;
  info.width = static_cast<int>(width);
  info.height = static_cast<int>(height);
  return info;
}

// Signature, then the IHDR chunk first, as the format requires.
std::optional<MediaInfo> Png(const std::string& head) {
  if (head.size() < 24 || head.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || head.compare(12, 4, "IHDR") != 0 ||
      BigEndian(head, 8, 4) != 13) {
    return std::nullopt;
  }
  return Picture("png", BigEndian(head, 16, 4), BigEndian(head, 20, 4));
}

// Start of image, then segments up to the first start of frame, which
// holds the size. Baseline, extended and progressive frames only (the
// ones every decoder reads).
std::optional<MediaInfo> Jpeg(const std::string& head) {
  if (head.size() < 4 || head.compare(0, 3, "\xFF\xD8\xFF") != 0) return std::nullopt;
  size_t at = 2;
  while (at + 4 <= head.size()) {
    if (static_cast<unsigned char>(head[at]) != 0xFF) return std::nullopt;
    unsigned char marker = static_cast<unsigned char>(head[at + 1]);
    if (marker == 0xFF) {  // fill byte
      at++;
      continue;
    }
    uint32_t length = BigEndian(head, at + 2, 2);
    if (length < 2) return std::nullopt;
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      if (at + 9 > head.size() || length < 7) return std::nullopt;
      return Picture("mjpeg", BigEndian(head, at + 7, 2), BigEndian(head, at + 5, 2));
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xDA) ||
        (marker >= 0xC3 && marker <= 0xCF && marker != 0xC4 && marker != 0xCC)) {
      return std::nullopt;  // markers without a length, scan data before a frame, or a rare coding
    }
    at += 2 + length;
  }
  return std::nullopt;
}

// RIFF/WAVE with a PCM "fmt " chunk and a "data" chunk that fits the file.
std::optional<MediaInfo> Wav(const std::string& head, int64_t file_size) {
  if (head.size() < 12 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0) return std::nullopt;
  uint32_t format = 0, channels = 0, rate = 0, byte_rate = 0, block = 0, bits = 0;
  bool have_format = false;
  size_t at = 12;
  while (at + 8 <= head.size()) {
    uint32_t size = LittleEndian(head, at + 4, 4);
    if (head.compare(at, 4, "fmt ") == 0) {
      if (size < 16 || at + 24 > head.size()) return std::nullopt;
      format = LittleEndian(head, at + 8, 2);
      channels = LittleEndian(head, at + 10, 2);
      rate = LittleEndian(head, at + 12, 4);
      byte_rate = LittleEndian(head, at + 16, 4);
      block = LittleEndian(head, at + 20, 2);
      bits = LittleEndian(head, at + 22, 2);
      have_format = true;
    } else if (head.compare(at, 4, "data") == 0) {
      bool pcm = (format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) ||
                 (format == 3 && (bits == 32 || bits == 64));
      if (!have_format || !pcm || channels == 0 || channels > 8 || rate == 0 || block != channels * bits / 8 ||
          byte_rate != rate * block) {
        return std::nullopt;
      }
      // A streamed WAV may carry a placeholder size: left to ffprobe.
      if (size == 0 || static_cast<int64_t>(at) + 8 + size > file_size) return std::nullopt;
      MediaInfo info;
      info.has_audio = true;
      info.audio_codec = format == 3 ? (bits == 32 ? "pcm_f32le" : "pcm_f64le")
                                     : bits == 8 ? "pcm_u8" : "pcm_s" + std::to_string(bits) + "le";
      info.sample_rate = static_cast<int>(rate);
      info.channels = static_cast<int>(channels);
      info.duration_sec = static_cast<double>(size) / byte_rate;
      return info;
    }
    at += 8 + size + (size & 1);  // chunks are padded to an even size
  }
  return std::nullopt;
}

}  // namespace

std::optional<MediaInfo> ReadHeader(const std::string& head, int64_t file_size, Kind kind) {
  switch (kind) {
    case Kind::kImage: {
      std::optional<MediaInfo> png = Png(head);
      return png ? png : Jpeg(head);
    }
    case Kind::kAudio: return Wav(head, file_size);
    case Kind::kVideo: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kavo::media
