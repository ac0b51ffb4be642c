// kavo-voice: text to speech with the espeak-ng library, sentence by
// sentence with progress; WAV, or MP3 / M4A through ffmpeg.
//
// `kavo-voice --manifest TEMPLATE OUT` writes the package's manifest: the
// template with the voice list of the installed library filled in.
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "plugins/common/media.h"
#include "plugins/kit/kit.h"

namespace {

using kavo::kit::Expected;
using kavo::kit::Failure;
using kavo::kit::Job;
using kavo::kit::Json;
using kavo::kit::Outcome;

// ---- the library ----------------------------------------------------------------------

// espeak-ng keeps global state: one synthesis at a time.
std::mutex engine_mutex;
int sample_rate = 0;  // set by Initialize, guarded by engine_mutex

// The positive rate doubles as the "started" flag, so repeated calls return at once. After a
// failed start the value is not positive, and the next call tries again. REQUIRES: engine_mutex
// held.
bool InitializeLocked() {
  if (sample_rate > 0) return true;
  sample_rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
  return sample_rate > 0;
}

struct Voice {
  std::string id;     // the language tag espeak selects it by ("vi", "en-us")
  std::string label;  // shown to the user
};

// Readable labels for the voices users here ask for most; others keep the
// library's own name.
const std::map<std::string, std::string>& KnownLabels() {
  static const std::map<std::string, std::string> labels = {
      {"vi", "Tiếng Việt (miền Bắc)"},      {"vi-vn-x-central", "Tiếng Việt (miền Trung)"},
      {"vi-vn-x-south", "Tiếng Việt (miền Nam)"}, {"en-us", "Tiếng Anh (Mỹ)"},
      {"en-gb", "Tiếng Anh (Anh)"},           {"fr-fr", "Tiếng Pháp"},
      {"ja", "Tiếng Nhật"},                   {"ko", "Tiếng Hàn"},
      {"cmn", "Tiếng Trung (Phổ thông)"},     {"th", "Tiếng Thái"},
  };
  return labels;
}

// The voices of the library, Vietnamese first, then English, then the rest
// by label. REQUIRES: engine_mutex held and the library initialized.
std::vector<Voice> ListVoicesLocked() {
  std::vector<Voice> voices;
  // Several voices can share a language tag. The first one listed wins, so every id in the result
  // is unique.
  std::map<std::string, bool> seen;
  for (const espeak_VOICE** v = espeak_ListVoices(nullptr); v && *v; v++) {
    const espeak_VOICE* voice = *v;
    // Skips the voices under "mb/", and entries that lack the identifier or the language list read
    // below.
    if (!voice->identifier || !voice->languages || std::string(voice->identifier).rfind("mb/", 0) == 0) continue;
    // The list is a priority byte followed by a zero-terminated tag, possibly repeated. The string
    // stops at the first zero, so only the voice's first language is used as its id.
    std::string lang = voice->languages + 1;  // first byte: priority
    if (lang.empty() || seen[lang]) continue;
    seen[lang] = true;
    auto known = KnownLabels().find(lang);
    std::string label = voice->name ? voice->name : lang;
    std::replace(label.begin(), label.end(), '_', ' ');
    voices.push_back({lang, known != KnownLabels().end() ? known->second : label});
  }
  // Ranks by tag prefix: "vi-vn-x-south" gives 0, "en-gb" gives 1, "ja" gives 2. Ranks 0 and 1
  // then sort by id and the rest by label, so the order does not depend on the library's.
  auto Rank = [](const Voice& v) { return v.id.rfind("vi", 0) == 0 ? 0 : v.id.rfind("en", 0) == 0 ? 1 : 2; };
  std::sort(voices.begin(), voices.end(), [&](const Voice& a, const Voice& b) {
    if (Rank(a) != Rank(b)) return Rank(a) < Rank(b);
    return Rank(a) < 2 ? a.id < b.id : a.label < b.label;
  });
  return voices;
}

// ---- synthesis ------------------------------------------------------------------------

struct Capture {
  std::vector<int16_t> samples;
  const kavo::kit::CancelFlag* cancel = nullptr;
};

// The library calls this during espeak_Synth with each block of samples. The Capture travels as
// the user data of the events, and a null `wav` marks the end of a synthesis, so it adds nothing.
int OnSamples(short* wav, int count, espeak_EVENT* events) {
  auto* capture = static_cast<Capture*>(events ? events->user_data : nullptr);
  if (!capture) return 0;
  if (wav && count > 0) capture->samples.insert(capture->samples.end(), wav, wav + count);
  return capture->cancel->Cancelled() ? 1 : 0;  // 1 stops the synthesis
}

// Splits at sentence ends and line breaks; every piece has a letter or digit.
std::vector<std::string> Sentences(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  auto Flush = [&] {
    // Any byte from 0x80 up counts as speakable, so text in Vietnamese or Japanese passes without
    // decoding UTF-8. A piece such as "--" is dropped.
    bool speakable = std::any_of(current.begin(), current.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c));
    });
    if (speakable) out.push_back(current);
    current.clear();
  };
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      Flush();
      continue;
    }
    current += c;
    // The ellipsis is three bytes in UTF-8, so it is recognised at its last byte by looking back
    // two.
    bool ellipsis = c == '\xA6' && i >= 2 && text.compare(i - 2, 3, "\xE2\x80\xA6") == 0;
    if (c == '.' || c == '!' || c == '?' || c == ';' || ellipsis) {
      // The mark ends a sentence only before a space, a line feed or the end of the text. "Giá 3.5
      // triệu. Hết" thus splits after "triệu." and not inside "3.5".
      if (i + 1 >= text.size() || text[i + 1] == ' ' || text[i + 1] == '\n') Flush();
    }
  }
  Flush();
  return out;
}

void PutLE(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// 16-bit mono PCM WAV.
std::string Wav(const std::vector<int16_t>& samples, int rate) {
  uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  std::string w = "RIFF";
  PutLE(w, 36 + data, 4);
  w += "WAVEfmt ";
  PutLE(w, 16, 4);
  PutLE(w, 1, 2);  // PCM
  PutLE(w, 1, 2);  // mono
  PutLE(w, static_cast<uint32_t>(rate), 4);
  // Bytes per second, then bytes per sample frame, then bits per sample: one channel of 2 bytes
  // each.
  PutLE(w, static_cast<uint32_t>(rate) * 2, 4);
  PutLE(w, 2, 2);
  PutLE(w, 16, 2);
  w += "data";
  PutLE(w, data, 4);
  for (int16_t s : samples) PutLE(w, static_cast<uint16_t>(s), 2);
  return w;
}

struct Format {
  std::string ext, mime;
  std::vector<std::string> codec;  // ffmpeg output options; empty for WAV
};

// The key is the request's "format" value. Each compressed entry names its container with -f,
// because ffmpeg writes to a temporary ".part" path whose name does not tell it the format.
const std::map<std::string, Format>& Formats() {
  static const std::map<std::string, Format> formats = {
      {"wav", {".wav", "audio/wav", {}}},
      {"mp3", {".mp3", "audio/mpeg", {"-c:a", "libmp3lame", "-q:a", "4", "-f", "mp3"}}},
      {"m4a", {".m4a", "audio/mp4", {"-c:a", "aac", "-b:a", "96k", "-f", "ipod"}}},
  };
  return formats;
}

// Validates the input, renders all sentences into one buffer under the engine lock, then writes
// and, if asked, compresses the file with the lock released, so that another job can synthesise
// meanwhile.
Outcome Speak(Job& job) {
  const Json& in = job.Input();
  std::string text = in.value("text", "");
  std::vector<std::string> sentences = Sentences(text);
  if (sentences.empty()) return Failure::InvalidField("text", "không có chữ nào để đọc");
  std::string voice = in.value("voice", "vi");
  // Out-of-range numbers are pulled to the nearest limit instead of being refused: a pitch of 150
  // becomes 99.
  int speed = std::clamp(in.value("speed", 165), espeakRATE_MINIMUM, espeakRATE_MAXIMUM);
  int pitch = std::clamp(in.value("pitch", 50), 0, 99);
  auto format = Formats().find(in.value("format", "wav"));
  if (format == Formats().end()) return Failure::InvalidField("format", "định dạng không hỗ trợ");

  Capture capture;
  capture.cancel = &job.Cancel();
  int rate = 0;
  {
    std::lock_guard<std::mutex> lock(engine_mutex);
    if (!InitializeLocked()) return Failure::Internal("espeak-ng init", "Không khởi động được bộ đọc espeak-ng");
    std::vector<Voice> voices = ListVoicesLocked();
    // The voice must be one of the listed ids, so a name that only the library would understand is
    // refused too.
    bool known = std::any_of(voices.begin(), voices.end(), [&](const Voice& v) { return v.id == voice; });
    if (!known || espeak_SetVoiceByName(voice.c_str()) != EE_OK) {
      return Failure::InvalidField("voice", "không có giọng " + voice);
    }
    // Rate and pitch are global to the library and outlast a job, so each job sets both, even at
    // their defaults.
    espeak_SetParameter(espeakRATE, speed, 0);
    espeak_SetParameter(espeakPITCH, pitch, 0);
    espeak_SetSynthCallback(OnSamples);
    // Copied while the lock is held, since sample_rate is guarded by it and the value is needed
    // after release.
    rate = sample_rate;
    for (size_t i = 0; i < sentences.size(); i++) {
      if (job.Cancelled()) return Failure::Cancelled();
      const std::string& s = sentences[i];
      // The size includes the terminating zero. `&capture` is the pointer that OnSamples gets back
      // through the events.
      espeak_Synth(s.c_str(), s.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &capture);
      // Rendering covers 5 to 85 percent: with 4 sentences the steps are 25, 45, 65 and 85.
      // Encoding carries on from 85.
      int pct = 5 + static_cast<int>(80 * (i + 1) / sentences.size());
      job.Progress("render", pct, "Đã đọc " + std::to_string(i + 1) + "/" + std::to_string(sentences.size()) + " câu");
    }
  }
  // The callback may have cut the last sentence short after the loop's own check, so this stops
  // partial audio from being written as a result.
  if (job.Cancelled()) return Failure::Cancelled();
  double duration = static_cast<double>(capture.samples.size()) / rate;
  std::string wav = Wav(capture.samples, rate);

  auto wav_file = kavo::kit::OutputFile::Create(job.OutputDir(), "voice", ".wav");
  // The WAV is written first for every format. For "wav" it is committed as the result; otherwise
  // it stays a temporary input for ffmpeg.
  if (!wav_file.ok()) return wav_file.failure();
  if (auto w = wav_file.value().Write(wav); !w.ok()) return w.failure();
  std::string path;
  if (format->first == "wav") {
    if (auto c = wav_file.value().Commit(); !c.ok()) return c.failure();
    path = wav_file->FinalPath();
  } else {
    auto out = kavo::kit::OutputFile::Create(job.OutputDir(), "voice", format->second.ext);
    if (!out.ok()) return out.failure();
    std::vector<std::string> args = kavo::media::InputArgs(wav_file->PartPath(), kavo::media::Kind::kAudio);
    // The ".part" name has no known extension: the demuxer is named.
    args.insert(args.begin(), {"-f", "wav"});
    // ffmpeg applies options to the next file named, so the codec options must come after the
    // input and before the output path. -y makes it overwrite an existing output without asking.
    args.push_back("-y");
    args.insert(args.end(), format->second.codec.begin(), format->second.codec.end());
    args.push_back(out->PartPath());
    if (auto r = kavo::media::RunFfmpeg(args, duration, job, "encode", 85, 99, "Đang nén âm thanh"); !r.ok()) {
      return r.failure();
    }
    if (auto c = out.value().Commit(); !c.ok()) return c.failure();
    path = out->FinalPath();
  }  // the WAV ".part" of a compressed result is deleted here
  job.Progress("done", 100, "Xong");
  Json file = {{"path", path}, {"mime", format->second.mime}, {"bytes", kavo::kit::FileSize(path)},
               {"durationSec", duration}, {"hasAudio", true}};
  return Json{{"files", {file}}, {"meta", {{"voice", voice}, {"sentences", sentences.size()}}}};
}

// ---- the manifest ---------------------------------------------------------------------

int WriteManifest(const std::string& template_path, const std::string& out_path) {
  std::ifstream in(template_path);
  // Parsing without exceptions yields a discarded value for a missing or malformed file, so the
  // one check below covers both cases.
  Json manifest = Json::parse(in, nullptr, false);
  if (!manifest.is_object()) {
    std::cerr << "kavo-voice: cannot read " << template_path << "\n";
    return 1;
  }
  std::vector<Voice> voices;
  {
    std::lock_guard<std::mutex> lock(engine_mutex);
    if (!InitializeLocked()) {
      std::cerr << "kavo-voice: espeak-ng does not start\n";
      return 1;
    }
    voices = ListVoicesLocked();
    espeak_Terminate();
    // Must go back to 0 together with espeak_Terminate, or InitializeLocked would take the stopped
    // library for a running one.
    sample_rate = 0;
  }
  // Two parallel arrays: the label at an index belongs to the id at the same index.
  Json ids = Json::array(), labels = Json::array();
  for (const Voice& v : voices) {
    ids.push_back(v.id);
    labels.push_back(v.label);
  }
  for (Json& cap : manifest["capabilities"]) {
    Json& props = cap["params"]["properties"];
    if (props.contains("voice")) {
      props["voice"]["enum"] = ids;
      props["voice"]["x-enumLabels"] = labels;
    }
  }
  std::ofstream out(out_path);
  out << manifest.dump(2) << "\n";
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--manifest") return WriteManifest(argv[2], argv[3]);
  kavo::kit::Plugin plugin;
  plugin.OnCapability("voice.speak", Speak);
  // Starts the library ahead of the first job. InitializeLocked keeps it running, so later jobs
  // reuse it.
  plugin.OnStartCheck([]() -> std::optional<std::string> {
    std::lock_guard<std::mutex> lock(engine_mutex);
    if (!InitializeLocked()) return std::string("espeak_unavailable");
    return std::nullopt;
  });
  int code = plugin.Run();
  std::lock_guard<std::mutex> lock(engine_mutex);
  // Stops the library only if some earlier call started it.
  if (sample_rate > 0) espeak_Terminate();
  return code;
}
