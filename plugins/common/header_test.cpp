// ReadHeader: the formats it reads in process give the right size and
// duration, and every file it is unsure of goes to ffprobe (nullopt), never
// a guess.
#include <gtest/gtest.h>

#include "plugins/common/media.h"

namespace kavo::media {
namespace {

// Builds small PNG, JPEG and WAV files in memory and passes them to ReadHeader with a file size
// and a kind. LE and BE write the number fields, as WAV stores the lowest byte first and the two
// picture formats the highest. Two tests expect exact values from well-formed files, and the last
// expects nullopt from damaged, unusual or mismatched ones.
std::string LE(uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; i++) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

std::string BE(uint32_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; i--) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// Gives 33 bytes: the signature and one whole IHDR chunk. The checksum is filler, which works
// because ReadHeader does not verify it.
std::string Png(uint32_t width, uint32_t height) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + BE(13, 4) + "IHDR" + BE(width, 4) + BE(height, 4) + "\x08\x02" +
         std::string(3, '\0') + "crc!";
}

// SOI, an APP0 segment, a quantisation table, then a frame header.
std::string Jpeg(unsigned char frame, uint32_t width, uint32_t height) {
  // Segment lengths count their own two bytes: 16 is 2 + "JFIF" + 10. The parser therefore steps
  // from offset 2 to 20 to 26, where the frame starts. A frame stores height before width.
  return std::string("\xFF\xD8", 2) + "\xFF\xE0" + BE(16, 2) + "JFIF" + std::string(10, '\0') + "\xFF\xDB" + BE(4, 2) +
         "qt" + "\xFF" + static_cast<char>(frame) + BE(17, 2) + "\x08" + BE(height, 2) + BE(width, 2) + "\x03" +
         std::string(9, '\0');
}

// A WAV of `data` bytes of samples with chunks before them.
std::string Wav(uint32_t format, uint32_t channels, uint32_t rate, uint32_t bits, uint32_t data,
                const std::string& extra_chunks = "") {
  uint32_t block = channels * bits / 8;
  std::string fmt = LE(format, 2) + LE(channels, 2) + LE(rate, 4) + LE(rate * block, 4) + LE(block, 2) + LE(bits, 2);
  // 36 is "WAVE", the fmt chunk and the data header (4 + 24 + 8); ReadHeader skips this field.
  // Without extra chunks the file is 44 + data bytes long.
  return "RIFF" + LE(36 + data, 4) + "WAVE" + "fmt " + LE(16, 4) + fmt + extra_chunks + "data" + LE(data, 4) +
         std::string(data, '\0');
}

TEST(ReadHeaderTest, PicturesGiveTheirSize) {
  struct Case {
    std::string name, bytes;
    std::string codec;
    int width, height;
  };
  // Width and height differ in each case, so swapping them would fail.
  for (const Case& c : {Case{"png", Png(720, 1280), "png", 720, 1280},
                        Case{"jpeg baseline", Jpeg(0xC0, 1920, 1080), "mjpeg", 1920, 1080},
                        Case{"jpeg progressive", Jpeg(0xC2, 640, 480), "mjpeg", 640, 480}}) {
    SCOPED_TRACE(c.name);
    auto info = ReadHeader(c.bytes, static_cast<int64_t>(c.bytes.size()), Kind::kImage);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->has_video);
    EXPECT_EQ(info->video_codec, c.codec);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
  }
}

TEST(ReadHeaderTest, SoundGivesItsDuration) {
  // Takes 8 + 5 + 1 = 14 bytes. A parser that ignored the pad byte would land one byte early and
  // miss "data".
  std::string list = "LIST" + LE(5, 4) + "INFOx" + std::string(1, '\0');  // odd size: one pad byte
  struct Case {
    std::string name, bytes;
    std::string codec;
    double seconds;
  };
  // Seconds are data bytes over byte rate: 44100 / (22050 * 2) = 1.0, 96000 / (48000 * 4) = 0.5
  // and 16000 / (8000 * 4) = 0.5.
  for (const Case& c : {Case{"16-bit mono", Wav(1, 1, 22050, 16, 44100), "pcm_s16le", 1.0},
                        Case{"chunks before the samples", Wav(1, 2, 48000, 16, 96000, list), "pcm_s16le", 0.5},
                        Case{"float", Wav(3, 1, 8000, 32, 16000), "pcm_f32le", 0.5}}) {
    SCOPED_TRACE(c.name);
    auto info = ReadHeader(c.bytes, static_cast<int64_t>(c.bytes.size()), Kind::kAudio);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->has_audio);
    EXPECT_EQ(info->audio_codec, c.codec);
    EXPECT_DOUBLE_EQ(info->duration_sec, c.seconds);
  }
}

TEST(ReadHeaderTest, AnythingUnsureIsLeftToFfprobe) {
  std::string wav = Wav(1, 1, 22050, 16, 4410);
  std::string lying_rate = wav;
  // Offset 28 is the low byte of the byte rate, after 12 bytes of RIFF header, 8 of chunk header
  // and 8 of fields. 44100 (0xAC44) becomes 44033 (0xAC01).
  lying_rate[28] = 1;  // byte rate no longer rate * block
  struct Case {
    std::string name, bytes;
    int64_t file_size;
    Kind kind;
  };
  // The file size is given separately so that it can contradict the bytes: the streamed case
  // claims 100 for a file of 4454. Only the WAV reader uses it. The PNG cut to 20 bytes still has
  // its width but not its height.
  for (const Case& c : {
           Case{"empty", "", 0, Kind::kImage},
           Case{"text", "just words\n", 11, Kind::kImage},
           Case{"png cut short", Png(10, 10).substr(0, 20), 20, Kind::kImage},
           Case{"png of no size", Png(0, 10), 33, Kind::kImage},
           Case{"jpeg scan before a frame", std::string("\xFF\xD8\xFF\xDA\x00\x04xx", 8), 8, Kind::kImage},
           Case{"jpeg lossless", Jpeg(0xC3, 10, 10), 60, Kind::kImage},
           Case{"png asked as sound", Png(10, 10), 33, Kind::kAudio},
           Case{"wav asked as picture", wav, static_cast<int64_t>(wav.size()), Kind::kImage},
           Case{"wav of mp3", Wav(0x55, 1, 22050, 16, 4410), 4454, Kind::kAudio},
           Case{"wav of no samples", Wav(1, 1, 22050, 16, 0), 44, Kind::kAudio},
           Case{"wav longer than its file (streamed)", wav, 100, Kind::kAudio},
           Case{"wav with a wrong byte rate", lying_rate, static_cast<int64_t>(wav.size()), Kind::kAudio},
           Case{"wav without fmt", "RIFF" + LE(12, 4) + "WAVEdata" + LE(4, 4) + "abcd", 24, Kind::kAudio},
           Case{"playlist", "#EXTM3U\n#EXTINF:1,\nhttp://127.0.0.1:9/x.ts\n", 40, Kind::kAudio},
           Case{"video is never read here", Png(10, 10), 33, Kind::kVideo},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReadHeader(c.bytes, c.file_size, c.kind).has_value());
  }
}

}  // namespace
}  // namespace kavo::media
