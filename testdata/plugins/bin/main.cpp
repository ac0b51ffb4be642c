// kavo-test-plugin: a compiled plugin for integration tests.
//
// Speaks "kavo-sidecar/1" (JSON-RPC 2.0, one compact message per line on
// stdin/stdout) and can be told to misbehave, per request through the
// generate input member "behave", and at start through behave.json files or
// the ECHO_BEHAVE variable. testdata/plugins/README.md lists every switch.
//
// Threading: the main thread reads stdin; every request that may block runs
// on its own detached thread. All stdout writes go through Out(), which holds
// one mutex per line so messages never interleave. Planned exits use _exit()
// so detached threads never run into destroyed globals.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kProtocol = "kavo-sidecar/1";

// ---------------------------------------------------------------- output

std::mutex g_outMu;

// A pipe may take only part of the data, so this loops until all of it is out. On an error other
// than EINTR the rest is dropped silently. Because main ignores SIGPIPE, a closed reader shows up
// here as an error and does not kill the process.
void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // the core went away; nothing useful left to do
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Writes one line (a LF is appended) to stdout atomically w.r.t. other lines.
void OutLine(const std::string& line) {
  // The line feed joins the buffer before the lock is taken, so text and terminator go out under
  // the same lock.
  std::string buf = line;
  buf.push_back('\n');
  std::lock_guard<std::mutex> lk(g_outMu);
  WriteAll(1, buf.data(), buf.size());
}

// Compact output on one line, as line breaks inside strings are escaped. Invalid UTF-8 becomes the
// replacement character; the default handler would throw, and an exception on a detached thread
// ends the process.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void Send(const Json& msg) { OutLine(Dump(msg)); }

// The id is echoed with its JSON type intact, so the number 7 and the string "7" stay different.
void Reply(const Json& id, const Json& result) {
  Json m;
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = result;
  Send(m);
}

void ReplyError(const Json& id, int64_t code, const std::string& message, const Json& data) {
  Json e;
  e["code"] = code;
  e["message"] = message;
  // A null `data` leaves the member out altogether. The "fail" mode relies on this to send an
  // error without data.
  if (!data.is_null()) e["data"] = data;
  Json m;
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["error"] = e;
  Send(m);
}

// Empty `reason` and `stage` are left out, not sent as empty strings.
Json ErrData(bool retryable, const std::string& userMessage, const std::string& reason = "",
             const std::string& stage = "") {
  Json d;
  d["retryable"] = retryable;
  d["userMessage"] = userMessage;
  if (!reason.empty()) d["reason"] = reason;
  if (!stage.empty()) d["stage"] = stage;
  return d;
}

void ReplyCancelled(const Json& id) { ReplyError(id, -32001, "cancelled", ErrData(false, "Đã huỷ")); }

// Has no id, which in JSON-RPC means that no answer is expected.
void Notify(const std::string& method, const Json& params) {
  Json m;
  m["jsonrpc"] = "2.0";
  m["method"] = method;
  m["params"] = params;
  Send(m);
}

// ---------------------------------------------------------------- files

std::string ReadFileText(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *ok = false;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  *ok = true;
  return ss.str();
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string DirName(const std::string& p) {
  auto pos = p.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return p.substr(0, pos);
}

std::string Join(const std::string& a, const std::string& b) {
  // Also protects the back() call below, which is undefined on an empty string.
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ExeDir() {
  char buf[4096];
  // readlink does not terminate the string, so one byte of the buffer is kept free for the zero
  // added below.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return DirName(buf);
}

// An unset variable and an empty one look the same to callers.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// ---------------------------------------------------------------- state

std::string g_pluginDir;  // folder of our manifest.json
std::string g_dataDir;    // $KAVO_DATA_DIR
Json g_manifest = Json::object();
Json g_startBehave = Json::object();  // merged start-up switches
bool g_journal = true;
bool g_bench = false;
long g_pid = 0;

// The cancel switch of one generate. `mu` guards `cancelled`, which goes from false to true once
// and is never reset. The registry and the running thread share ownership, so a cancel can still
// signal a job that has just removed itself from g_jobs.
struct JobCtl {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool ignoreCancel = false;
};

std::mutex g_mu;  // guards everything below
// Requests received per method name, reported by echo.stats.
std::map<std::string, int64_t> g_counts;
std::map<std::string, std::shared_ptr<JobCtl>> g_jobs;
// Generates started per job id. Entries are never removed, so a retry with the same id gets the
// next number.
std::map<std::string, int64_t> g_attempts;
int64_t g_healthCalls = 0;
bool g_loggedIn = false;
std::string g_account = "tester@echo";
// Replies to our own requests to the core, keyed by the dumped id.
std::map<std::string, Json> g_coreReplies;
// Waited on with g_mu, the lock that guards the replies above.
std::condition_variable g_coreReplyCv;

std::mutex g_journalMu;

// Appends one JSON line to the journal, or does nothing when journalling is off or there is no
// data folder. The pid tells apart runs that share a file.
void Journal(Json ev) {
  if (!g_journal || g_dataDir.empty() || !IsDir(g_dataDir)) return;
  ev["pid"] = g_pid;
  std::string line = Dump(ev) + "\n";
  std::lock_guard<std::mutex> lk(g_journalMu);
  // Opened anew for each event, so a file deleted between events is simply created again.
  // O_CLOEXEC keeps the descriptor out of the "sleep" child.
  int fd = ::open(Join(g_dataDir, "echo-journal.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                  0644);
  if (fd < 0) return;
  WriteAll(fd, line.data(), line.size());
  ::close(fd);
}

[[noreturn]] void Exit(int code) {
  // The journal entry comes before the output lock. That lock is then never released, so a line in
  // progress is finished and no other thread can start a new one before the process ends.
  Journal({{"event", "exit"}, {"code", code}});
  std::lock_guard<std::mutex> lk(g_outMu);  // never cut a line in half
  ::_exit(code);
}

// Reads a JSON object from a file; anything else yields an empty object.
Json ReadJsonObject(const std::string& path) {
  bool ok = false;
  std::string text = ReadFileText(path, &ok);
  if (!ok) return Json::object();
  // Malformed text gives a discarded value instead of an exception, and the type check below turns
  // it into an empty object.
  Json j = Json::parse(text, nullptr, false);
  return j.is_object() ? j : Json::object();
}

// The start-up switches: plugin-dir behave.json < data-dir behave.json < ECHO_BEHAVE.
Json LoadBehave() {
  // update() replaces whole top-level members and does not merge nested ones: {"a":1,"b":2}
  // updated with {"b":3} gives {"a":1,"b":3}.
  Json merged = ReadJsonObject(Join(g_pluginDir, "behave.json"));
  if (!g_dataDir.empty()) merged.update(ReadJsonObject(Join(g_dataDir, "behave.json")));
  std::string env = Getenv("ECHO_BEHAVE");
  if (!env.empty()) {
    Json j = Json::parse(env, nullptr, false);
    if (j.is_object()) merged.update(j);
  }
  return merged;
}

// Like Int and Bool below, treats a missing member, a wrong type and a non-object alike: the
// caller gets the default and no error.
std::string Str(const Json& obj, const char* key, const std::string& def = "") {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return def;
}

int64_t Int(const Json& obj, const char* key, int64_t def = 0) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    // Goes through double, so fractions are accepted and cut towards zero: 2.9 becomes 2.
    if (it != obj.end() && it->is_number()) return static_cast<int64_t>(it->get<double>());
  }
  return def;
}

bool Bool(const Json& obj, const char* key, bool def = false) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_boolean()) return it->get<bool>();
  }
  return def;
}

bool RequiresLogin() { return Bool(g_manifest, "requires_login"); }

// Manifest capability (non-alias) by id, or null.
const Json* FindCap(const std::string& id) {
  auto it = g_manifest.find("capabilities");
  if (it == g_manifest.end() || !it->is_array()) return nullptr;
  for (const auto& c : *it) {
    if (c.is_object() && Str(c, "id") == id && !c.contains("alias")) return &c;
  }
  return nullptr;
}

// Applies the same alias rule as FindCap, so the ids announced by describe are the ones generate
// accepts.
Json CapIDs() {
  Json ids = Json::array();
  auto it = g_manifest.find("capabilities");
  if (it != g_manifest.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.is_object() && !c.contains("alias")) ids.push_back(Str(c, "id"));
    }
  }
  return ids;
}

// Sleeps up to ms; false when the job was cancelled first (and honours cancel).
bool SleepFor(const std::shared_ptr<JobCtl>& job, int64_t ms) {
  // A negative time counts as zero. The deadline is fixed up front, so spurious wake-ups do not
  // lengthen the sleep.
  auto until = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(ms, 0));
  if (!job) {
    std::this_thread::sleep_until(until);
    return true;
  }
  std::unique_lock<std::mutex> lk(job->mu);
  // The predicate is tested before the first wait, so a job that is already cancelled returns
  // false even for 0 ms. With ignoreCancel the full time is slept and the result is true.
  job->cv.wait_until(lk, until, [&] { return job->cancelled && !job->ignoreCancel; });
  return !(job->cancelled && !job->ignoreCancel);
}

// Tells whether the job should act on a cancel. One that ignores cancels reports false even after
// HandleCancel has marked it.
bool Cancelled(const std::shared_ptr<JobCtl>& job) {
  if (!job) return false;
  std::lock_guard<std::mutex> lk(job->mu);
  return job->cancelled && !job->ignoreCancel;
}

[[noreturn]] void HangForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// ---------------------------------------------------------------- media

uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  static uint32_t table[256];
  static std::once_flag once;
  // Several generate threads may get here at once; call_once lets one fill the table while the
  // others wait.
  std::call_once(once, [] {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  });
  // The inversion here and at the end is part of CRC-32. It also allows chaining: passing the
  // result of one block as `crc` continues the sum over the next.
  crc ^= 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void PutBE32(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v >> 24));
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

// Lowest byte first: PutLE(s, 0x1234, 2) appends 34 12 in hex. WAV fields and deflate block
// lengths need this order, while PNG fields use PutBE32.
void PutLE(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PngChunk(std::string& out, const char* type, const std::string& data) {
  // The length counts the data only, whereas the checksum also covers the four type letters. That
  // is why the two are joined before the CRC is taken.
  PutBE32(out, static_cast<uint32_t>(data.size()));
  std::string td = std::string(type, 4) + data;
  out += td;
  PutBE32(out, Crc32(reinterpret_cast<const uint8_t*>(td.data()), td.size()));
}

// A valid RGB PNG; the image data uses stored (uncompressed) deflate blocks.
std::string MakePng(int w, int h, uint32_t seed) {
  // Each row is one filter byte plus three bytes per pixel, so an 8 by 8 image has 8 * 25 = 200
  // raw bytes.
  std::string raw;
  for (int y = 0; y < h; y++) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < w; x++) {
      // Red grows from left to right and green from top to bottom, each mixed with a byte of the
      // seed; blue is a seed byte alone. max() avoids a division by zero when the image is one
      // pixel wide or high.
      raw.push_back(static_cast<char>((x * 255 / std::max(w - 1, 1)) ^ (seed & 0xFF)));
      raw.push_back(static_cast<char>((y * 255 / std::max(h - 1, 1)) ^ ((seed >> 8) & 0xFF)));
      raw.push_back(static_cast<char>((seed >> 16) & 0xFF));
    }
  }
  std::string z = "\x78\x01";
  size_t off = 0;
  do {
    // A stored block holds at most 65535 bytes because its length field has 16 bits. Larger images
    // take several blocks, and only the last carries the final flag.
    size_t n = std::min<size_t>(raw.size() - off, 65535);
    bool last = off + n == raw.size();
    z.push_back(last ? 1 : 0);
    PutLE(z, static_cast<uint32_t>(n), 2);
    // Deflate wants the length repeated with its bits inverted, and decoders reject a block where
    // the two disagree.
    PutLE(z, static_cast<uint32_t>(~n & 0xFFFF), 2);
    z.append(raw, off, n);
    off += n;
  } while (off < raw.size());
  // Adler-32 over the raw bytes, not over the deflate blocks. It closes the zlib stream in
  // big-endian order.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  PutBE32(z, (b << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  PutBE32(ihdr, static_cast<uint32_t>(w));
  PutBE32(ihdr, static_cast<uint32_t>(h));
  // The explicit length 5 is needed because the literal contains zero bytes, at which the string
  // constructor would otherwise stop. The first two bytes mean 8 bits per channel and RGB colour.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  PngChunk(png, "IHDR", ihdr);
  PngChunk(png, "IDAT", z);
  PngChunk(png, "IEND", "");
  return png;
}

// 16-bit mono PCM WAV at 8000 Hz with a sine tone.
std::string MakeWav(int seconds, double freq) {
  const uint32_t rate = 8000;
  // One second is 8000 samples or 16000 bytes, which makes a file of 16044 bytes with the header.
  const uint32_t samples = rate * static_cast<uint32_t>(seconds);
  std::string pcm;
  pcm.reserve(samples * 2);
  for (uint32_t i = 0; i < samples; i++) {
    auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * freq * i / rate));
    PutLE(pcm, static_cast<uint16_t>(v), 2);
  }
  std::string w = "RIFF";
  PutLE(w, 36 + static_cast<uint32_t>(pcm.size()), 4);
  w += "WAVEfmt ";
  PutLE(w, 16, 4);
  PutLE(w, 1, 2);         // PCM
  PutLE(w, 1, 2);         // mono
  PutLE(w, rate, 4);
  PutLE(w, rate * 2, 4);  // byte rate
  PutLE(w, 2, 2);         // block align
  PutLE(w, 16, 2);        // bits
  w += "data";
  PutLE(w, static_cast<uint32_t>(pcm.size()), 4);
  return w + pcm;
}

bool WriteFile(const std::string& path, const std::string& data) {
  // Output names depend only on the position in the batch, so a retry into the same folder
  // truncates and replaces the earlier files.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  WriteAll(fd, data.data(), data.size());
  return ::close(fd) == 0;
}

// FNV-1a, with the multiplication wrapping at 32 bits. It gives the same value in every run, so
// equal prompts produce equal images.
uint32_t Hash(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// ---------------------------------------------------------------- generate

struct GenCtx {
  Json id;
  std::string jobId;
  std::string capId;
  std::string capType;
  Json input;
  Json brain;
  std::string outputDir;
  int64_t deadlineMs = 0;
  Json behave;  // always an object
  std::string mode;
  int64_t attempt = 0;
  int64_t concurrent = 0;  // generates running here when this one started, itself included
  std::shared_ptr<JobCtl> job;
};

void Progress(const GenCtx& g, const std::string& stage, int pct, const std::string& message) {
  Json p;
  p["jobId"] = g.jobId;
  p["stage"] = stage;
  p["pct"] = pct;
  if (!message.empty()) p["message"] = message;
  // The behave input can attach an ETA and a preview to every progress message; 0 and the empty
  // string mean that the member is left out.
  int64_t eta = Int(g.behave, "etaSec");
  if (eta != 0) p["etaSec"] = eta;
  std::string preview = Str(g.behave, "preview");
  if (!preview.empty()) p["preview"] = preview;
  Notify("progress", p);
}

// The answer to a cancelled generate. With `windDownMs` the job first winds
// down that long (not cancellable), then reports one last progress; it stops
// counting as running just before it answers.
void AnswerCancelled(const GenCtx& g, const Json& id) {
  int64_t windDown = Int(g.behave, "windDownMs");
  if (windDown > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(windDown));
    Progress(g, "cancel", -1, "Đã dọn dẹp");
    std::lock_guard<std::mutex> lk(g_mu);
    // The pointer comparison keeps a newer generate with the same job id registered. Removing the
    // entry here, before the reply, means that health no longer counts this job once the caller
    // has its answer. The cleanup in RunGenerate then finds nothing left to remove.
    auto it = g_jobs.find(g.jobId);
    if (it != g_jobs.end() && it->second == g.job) g_jobs.erase(it);
  }
  ReplyCancelled(id);
}

// Writes the output files; returns the FileOut list or an error text.
bool WriteOutputs(const GenCtx& g, Json* files, std::string* err) {
  *files = Json::array();
  if (g.outputDir.empty()) return true;
  // mkdir creates one level only, so the parent must exist. The second IsDir accepts the case
  // where another thread created the folder between the first check and mkdir.
  if (!IsDir(g.outputDir) && ::mkdir(g.outputDir.c_str(), 0755) != 0 && !IsDir(g.outputDir)) {
    *err = "cannot create output dir " + g.outputDir + ": " + std::strerror(errno);
    return false;
  }
  int64_t count = std::clamp<int64_t>(Int(g.input, "count", 1), 1, 16);
  std::string prompt = Str(g.input, "prompt");
  for (int64_t n = 1; n <= count; n++) {
    Json f;
    std::string data;
    std::string path;
    if (g.capType == "voice") {
      int seconds = static_cast<int>(std::clamp<int64_t>(Int(g.input, "seconds", 1), 1, 30));
      // Each file has its own pitch: 330 Hz for the first, 440 Hz for the second.
      data = MakeWav(seconds, 220.0 + 110.0 * static_cast<double>(n));
      path = Join(g.outputDir, "voice-" + std::to_string(n) + ".wav");
      f["path"] = path;
      f["mime"] = "audio/wav";
      f["bytes"] = data.size();
      f["durationSec"] = seconds;
      f["hasAudio"] = true;
    } else {
      std::string size = Str(g.input, "size", "small");
      int px = size == "large" ? 32 : size == "medium" ? 16 : 8;
      // Adding n to the prompt's hash changes the seed, so the images of one batch differ from
      // each other.
      data = MakePng(px, px, Hash(prompt) + static_cast<uint32_t>(n));
      path = Join(g.outputDir, "image-" + std::to_string(n) + ".png");
      f["path"] = path;
      f["mime"] = "image/png";
      f["bytes"] = data.size();
      f["width"] = px;
      f["height"] = px;
    }
    if (!WriteFile(path, data)) {
      *err = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    files->push_back(f);
  }
  return true;
}

// Progress steps, files and the result; false when cancelled (already answered).
bool BuildResult(GenCtx& g, Json* result) {
  int64_t steps = std::clamp<int64_t>(Int(g.behave, "steps", 3), 0, 1000);
  int64_t stepMs = Int(g.behave, "stepMs", 0);
  auto custom = g.behave.find("progress");
  if (custom != g.behave.end() && custom->is_array()) {
    // Progress notifications exactly as given (jobId filled in when absent).
    for (const auto& item : *custom) {
      if (Cancelled(g.job)) return false;
      Json p = item.is_object() ? item : Json::object();
      if (!p.contains("jobId")) p["jobId"] = g.jobId;
      Notify("progress", p);
      if (stepMs > 0 && !SleepFor(g.job, stepMs)) return false;
    }
    // A custom list replaces the built-in steps, so the loop below does not run.
    steps = 0;
  }
  static const char* kStages[] = {"prepare", "render", "encode"};
  static const char* kMessages[] = {"Đang chuẩn bị", "Đang tạo", "Đang mã hoá"};
  for (int64_t i = 0; i < steps; i++) {
    if (Cancelled(g.job)) return false;
    // Three steps give 10, 50 and 90. Any other number spreads up to 95: five steps give 19, 38,
    // 57, 76 and 95. From the third step on, the stage stays "encode".
    int pct = steps == 3 ? (i == 0 ? 10 : i == 1 ? 50 : 90) : static_cast<int>((i + 1) * 95 / steps);
    Progress(g, kStages[std::min<int64_t>(i, 2)], pct, kMessages[std::min<int64_t>(i, 2)]);
    if (stepMs > 0 && !SleepFor(g.job, stepMs)) return false;
  }
  // The last point where a cancel takes effect. Once the files are being written, the job answers
  // with its normal result.
  if (Cancelled(g.job)) return false;
  Json files;
  std::string err;
  if (!WriteOutputs(g, &files, &err)) {
    // A write failure is answered here, whereas a cancelled job returns without a reply and leaves
    // that to Finish.
    ReplyError(g.id, -32099, "write_failed: " + err, ErrData(false, "Không ghi được tệp kết quả"));
    return false;
  }
  Json meta;
  meta["jobId"] = g.jobId;
  meta["capability"] = g.capId;
  meta["prompt"] = Str(g.input, "prompt");
  meta["input"] = g.input;
  meta["brain"] = g.brain;
  meta["outputDir"] = g.outputDir;
  meta["deadlineMs"] = g.deadlineMs;
  meta["attempt"] = g.attempt;
  meta["concurrent"] = g.concurrent;
  meta["pid"] = g_pid;
  meta["plugin"] = Str(g_manifest, "id");
  (*result)["files"] = files;
  (*result)["meta"] = meta;
  return true;
}

// The normal answer: steps, files, reply. Cancellation answers -32001.
void Finish(GenCtx& g, const Json& id, Json extraMeta = Json::object()) {
  Json result;
  if (!BuildResult(g, &result)) {
    if (Cancelled(g.job)) AnswerCancelled(g, g.id);
    return;
  }
  for (auto& [k, v] : extraMeta.items()) result["meta"][k] = v;
  Reply(id, result);
}

void SpawnGrandchild(const GenCtx& g, pid_t* out) {
  int64_t sec = Int(g.behave, "sleepSec", 60);
  bool escape = Bool(g.behave, "escape");
  // Built before the fork, so the child does not have to allocate memory while other threads'
  // locks may be frozen in its copy.
  std::string arg = std::to_string(sec);
  pid_t pid = ::fork();
  if (pid == 0) {
    // A new session also means a new process group, so a signal sent to the plugin's group no
    // longer reaches the child. SIGTERM is then reset because an ignored signal would stay ignored
    // across exec.
    if (escape) ::setsid();
    ::signal(SIGTERM, SIG_DFL);
    // The child keeps the plugin's stdout and stderr, so whoever reads those pipes sees no end of
    // file until the child has ended too.
    execlp("sleep", "sleep", arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  *out = pid;
  Journal({{"event", "grandchild"}, {"child", static_cast<long>(pid)}, {"escape", escape}});
}

// Runs on its own thread: it unpacks the request, registers the job, checks capability and login,
// and then plays the requested mode. Most modes end in Finish, which sends progress, files and the
// result.
void RunGenerate(Json id, Json params) {
  GenCtx g;
  g.id = id;
  g.jobId = Str(params, "jobId");
  g.capId = Str(params, "capability");
  g.input = params.contains("input") && params["input"].is_object() ? params["input"] : Json::object();
  g.brain = params.contains("brain") ? params["brain"] : Json();
  g.outputDir = Str(params, "outputDir");
  g.deadlineMs = Int(params, "deadlineMs");
  auto bit = g.input.find("behave");
  // A plain string is short for an object with only a mode: "hang" becomes {"mode":"hang"}. Any
  // other type counts as no switches at all.
  if (bit != g.input.end() && bit->is_string()) {
    g.behave = Json{{"mode", bit->get<std::string>()}};
  } else if (bit != g.input.end() && bit->is_object()) {
    g.behave = *bit;
  } else {
    g.behave = Json::object();
  }
  g.mode = Str(g.behave, "mode", "ok");
  g.job = std::make_shared<JobCtl>();
  // Set before the job is registered, while no other thread can see it. A hanging job ignores
  // cancels too, so a cancel is acknowledged but changes nothing.
  g.job->ignoreCancel = Bool(g.behave, "ignoreCancel") || g.mode == "hang";
  {
    std::lock_guard<std::mutex> lk(g_mu);
    // A job without an id is not registered, so it can be neither cancelled nor seen in the
    // running list.
    if (!g.jobId.empty()) g_jobs[g.jobId] = g.job;
    g.attempt = ++g_attempts[g.jobId];
    g.concurrent = static_cast<int64_t>(g_jobs.size());
  }
  // Removes the job on every return path, after the reply has been sent. The pointer check leaves
  // a later generate with the same id in place. It is declared after `g`, so it runs while `g`
  // still exists.
  struct Unregister {
    GenCtx& g;
    ~Unregister() {
      std::lock_guard<std::mutex> lk(g_mu);
      auto it = g_jobs.find(g.jobId);
      if (it != g_jobs.end() && it->second == g.job) g_jobs.erase(it);
    }
  } unregister{g};

  // Checked after registration, so refused requests also count as attempts.
  const Json* cap = FindCap(g.capId);
  if (!cap) {
    ReplyError(id, -32602, "unknown_capability: " + g.capId, ErrData(false, "Chức năng không tồn tại"));
    return;
  }
  g.capType = Str(*cap, "type");
  bool loggedIn;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    loggedIn = g_loggedIn;
  }
  if (RequiresLogin() && !loggedIn) {
    ReplyError(id, -32002, "login_required", ErrData(false, "Cần đăng nhập", "login_required", "login"));
    return;
  }
  // Even with no delay this call notices a cancel that has already come in.
  if (!SleepFor(g.job, Int(g.behave, "delayMs"))) return AnswerCancelled(g, id);

  const std::string& m = g.mode;
  if (m == "ok") return Finish(g, id);
  if (m == "sleep") {
    Progress(g, "render", 20, "Đang chờ");
    if (!SleepFor(g.job, Int(g.behave, "sleepMs", 60000))) return AnswerCancelled(g, id);
    return Finish(g, id);
  }
  if (m == "flood") {
    // Progress as fast as the pipe takes it, the answer (cancelled when
    // cancelled meanwhile), then more progress for the finished job.
    int64_t count = Int(g.behave, "count", 500);
    bool cancelled = false;
    for (int64_t i = 0; i < count && !cancelled; i++) {
      cancelled = Cancelled(g.job);
      Progress(g, "flood", static_cast<int>(i % 100), "");
    }
    if (cancelled) {
      AnswerCancelled(g, id);
    } else {
      Finish(g, id);
    }
    // These go out after the answer while the job is still on its own thread; the percentage -1
    // and the empty message carry no real progress.
    for (int64_t i = Int(g.behave, "tail", 500); i > 0; i--) Progress(g, "tail", -1, "");
    return;
  }
  if (m == "hang") {
    Progress(g, "render", 20, "Đang treo");
    HangForever();
  }
  if (m == "fail") {
    int64_t times = Int(g.behave, "times", -1);
    // With times = 2, attempts 1 and 2 fail and attempt 3 succeeds, provided the retries reuse the
    // job id. The default -1 fails every time.
    if (times >= 0 && g.attempt > times) return Finish(g, id);
    if (Bool(g.behave, "afterProgress", true)) Progress(g, "render", 40, "Sắp lỗi");
    int64_t code = Int(g.behave, "code", -32010);
    std::string message = Str(g.behave, "message", "transient_failure");
    Json data;
    if (g.behave.contains("data")) {
      data = g.behave["data"];  // null: the error carries no data at all
    } else {
      // Unless the input says otherwise, only the default code -32010 is marked as retryable.
      data = ErrData(Bool(g.behave, "retryable", code == -32010),
                     Str(g.behave, "userMessage", "Lỗi tạm thời của plugin thử nghiệm"), Str(g.behave, "reason"));
    }
    return ReplyError(id, code, message, data);
  }
  if (m == "crash") {
    Progress(g, "render", 30, "Sắp dừng đột ngột");
    Exit(static_cast<int>(Int(g.behave, "exitCode", 3)));
  }
  if (m == "garbage") {
    int64_t lines = Int(g.behave, "lines", 25);
    std::string text = Str(g.behave, "text", "this is not json");
    for (int64_t i = 0; i < lines; i++) OutLine(text);
    return Finish(g, id);
  }
  if (m == "bigline") {
    auto bytes = static_cast<size_t>(Int(g.behave, "bytes", 8388608 + 1024));
    std::string line;
    if (Bool(g.behave, "valid")) {
      std::string head = R"({"jsonrpc":"2.0","method":"log","params":{"level":"debug","message":")";
      std::string tail = R"("}})";
      // Pads the message so that the whole line has exactly `bytes` characters, the line feed not
      // included. The comparison keeps the unsigned subtraction from wrapping when `bytes` is
      // smaller than the frame.
      size_t pad = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
      line = head + std::string(pad, 'x') + tail;
    } else {
      line = std::string(bytes, 'x');
    }
    OutLine(line);
    return Finish(g, id);
  }
  if (m == "numeric-id") {
    Json idv = g.behave.contains("idValue") ? g.behave["idValue"] : Json(7);
    return Finish(g, idv);
  }
  if (m == "no-result" || m == "null-result" || m == "bad-result") {
    Progress(g, "render", 50, "");
    // With "no-result" the message has neither a result nor an error; the other two modes add a
    // null result or one whose files are not a list.
    Json msg;
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    if (m == "null-result") msg["result"] = nullptr;
    if (m == "bad-result") msg["result"] = Json{{"files", "nope"}};
    return Send(msg);
  }
  if (m == "request") {
    Json rid = g.behave.contains("requestId") ? g.behave["requestId"] : Json(5);
    Json req;
    req["jsonrpc"] = "2.0";
    req["id"] = rid;
    req["method"] = Str(g.behave, "method", "core.hello");
    req["params"] = Json{{"from", "plugin"}};
    Send(req);
    Json reply;
    {
      std::unique_lock<std::mutex> lk(g_mu);
      // Must be built like the key in HandleLine. Dumping keeps the type visible: the number 5
      // gives 5 and the string gives "5" with its quotes.
      std::string key = Dump(rid);
      // The predicate also catches a reply that arrived before the wait began. After 5 seconds
      // without one, the job finishes with a null coreReply.
      g_coreReplyCv.wait_for(lk, std::chrono::seconds(5), [&] { return g_coreReplies.count(key) > 0; });
      auto it = g_coreReplies.find(key);
      if (it != g_coreReplies.end()) {
        reply = it->second;
        // Removed so that a later request with the same id waits for its own reply.
        g_coreReplies.erase(it);
      }
    }
    return Finish(g, id, Json{{"coreReply", reply}});
  }
  if (m == "grandchild") {
    pid_t child = 0;
    SpawnGrandchild(g, &child);
    // With an exit code given, the plugin leaves without answering while the child goes on
    // running.
    if (g.behave.contains("exitCode")) Exit(static_cast<int>(Int(g.behave, "exitCode")));
    return Finish(g, id, Json{{"grandchildPid", static_cast<long>(child)}});
  }
  if (m == "exit-after-answer") {
    // The reply has been written when Finish returns, so the exit below cannot overtake it.
    Finish(g, id);
    Exit(static_cast<int>(Int(g.behave, "exitCode", 0)));
  }
  if (m == "foreign-progress") {
    Json p{{"jobId", "job_other"}, {"stage", "render"}, {"pct", 77}};
    Notify("progress", p);
    return Finish(g, id);
  }
  if (m == "log") {
    // Mixes usual level names with the variants "warning" and "Info"; the message after the loop
    // has no level at all.
    for (const char* level : {"debug", "info", "warn", "warning", "error", "Info"}) {
      Notify("log", Json{{"level", level}, {"message", std::string("echo log at ") + level}});
    }
    Notify("log", Json{{"message", "echo log without level"}});
    return Finish(g, id);
  }
  if (m == "unknown-notification") {
    Notify("mystery.event", Json::object());
    return Finish(g, id);
  }
  if (m == "stderr") {
    auto bytes = static_cast<size_t>(Int(g.behave, "bytes", 1048576));
    std::string chunk(65536, 'e');
    // A line feed every 64 bytes keeps the lines short, so this tests the volume of stderr and not
    // the length of a line.
    for (size_t i = 0; i < chunk.size(); i += 64) chunk[i] = '\n';
    size_t left = bytes;
    while (left > 0) {
      size_t n = std::min(left, chunk.size());
      WriteAll(2, chunk.data(), n);
      left -= n;
    }
    return Finish(g, id);
  }
  ReplyError(id, -32602, "unknown behave mode: " + m, ErrData(false, "Chế độ thử nghiệm không hợp lệ"));
}

// ---------------------------------------------------------------- other methods

void RunDescribe(Json id) {
  Json b = g_startBehave;
  int64_t delay = Int(b, "describeDelayMs");
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::string mode = Str(b, "describe", "ok");
  // Sends nothing at all, so the caller has to run into its own timeout.
  if (mode == "silent") return;
  if (mode == "crash") Exit(4);
  if (mode == "garbage") {
    int64_t n = Int(b, "garbageLines", 25);
    for (int64_t i = 0; i < n; i++) OutLine("garbage line " + std::to_string(i));
    return;
  }
  if (mode == "error") {
    ReplyError(id, -32099, "describe_broken", ErrData(false, "Plugin lỗi khi mô tả"));
    return;
  }
  Json r;
  // Each "wrong-" mode falsifies a single field and keeps the others correct, so a test can tie a
  // rejection to that field.
  r["protocol"] = mode == "wrong-protocol" ? "kavo-sidecar/0" : kProtocol;
  r["id"] = mode == "wrong-id" ? Str(g_manifest, "id") + "-wrong" : Str(g_manifest, "id");
  r["version"] = mode == "wrong-version" ? Str(g_manifest, "version") + ".0" : Str(g_manifest, "version");
  Json caps = CapIDs();
  if (mode == "extra-cap") caps.push_back("undeclared.cap");
  r["capabilities"] = caps;
  r["ready"] = mode != "not-ready";
  std::string reason = Str(b, "describeReason");
  if (mode == "not-ready" && !reason.empty()) r["reason"] = reason;
  Reply(mode == "numeric-id" ? Json(7) : id, r);

  // Zero is a valid delay, so -1 stands for "do not exit". The timer starts after the reply and
  // has a thread of its own, which is why its values are captured by copy.
  int64_t exitAfter = Int(b, "exitAfterMs", -1);
  if (exitAfter >= 0) {
    int code = static_cast<int>(Int(b, "exitCode", 3));
    std::thread([exitAfter, code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(exitAfter));
      Exit(code);
    }).detach();
  }
}

void RunHealth(Json id) {
  Json b = LoadBehave();  // re-read: tests flip health while the plugin runs
  int64_t call;
  int64_t busy;
  bool loggedIn;
  std::string account;
  {
    // State is copied before the delay, so a slow answer reports the jobs that were running when
    // the request came in.
    std::lock_guard<std::mutex> lk(g_mu);
    call = ++g_healthCalls;
    busy = static_cast<int64_t>(g_jobs.size());
    loggedIn = g_loggedIn;
    account = g_account;
  }
  std::string mode = Str(b, "health", "ok");
  auto seq = b.find("healthSeq");
  if (seq != b.end() && seq->is_array() && !seq->empty()) {
    // Calls count from 1 and the last entry repeats: with ["ok","down"] the first check is ok and
    // all later ones are down. An entry that is not a string leaves the "health" mode in force.
    size_t i = std::min<size_t>(static_cast<size_t>(call - 1), seq->size() - 1);
    if ((*seq)[i].is_string()) mode = (*seq)[i].get<std::string>();
  }
  int64_t delay = Int(b, "healthDelayMs");
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (mode == "silent") return;
  if (mode == "error") {
    ReplyError(id, -32099, "health_broken", ErrData(false, "Plugin lỗi khi kiểm tra"));
    return;
  }
  Json r = Json::object();
  // "invalid" leaves out the status; every mode other than "down" that gets this far reports ok.
  if (mode != "invalid") r["status"] = mode == "down" ? "down" : "ok";
  if (RequiresLogin() && Bool(b, "healthLogin", true)) {
    Json l{{"required", true}, {"loggedIn", loggedIn}};
    if (loggedIn) l["account"] = account;
    r["login"] = l;
  }
  if (b.contains("quota") && b["quota"].is_number()) r["quota"] = Json{{"remaining", b["quota"]}, {"unit", "credits"}};
  if (busy > 0) r["busy"] = busy;
  std::string detail = Str(b, "healthDetail", mode == "down" ? "echo is down" : "");
  if (!detail.empty()) r["detail"] = detail;
  Reply(id, r);
}

void RunAuthLogin(Json id) {
  Json b = g_startBehave;
  int64_t delay = Int(b, "loginDelayMs");
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::string mode = Str(b, "login", "ok");
  // Answers with an error and leaves the login state as it was. The "fail" mode below gives a
  // normal result with loggedIn false and also ends an earlier login.
  if (mode == "error") {
    ReplyError(id, -32002, "login_failed", ErrData(true, "Đăng nhập thất bại", "login_failed"));
    return;
  }
  Json r;
  // Held while replying, so the lock order is g_mu first and then g_outMu. Code that holds g_outMu
  // must never take g_mu, or the two could deadlock.
  std::lock_guard<std::mutex> lk(g_mu);
  g_loggedIn = mode != "fail";
  r["loggedIn"] = g_loggedIn;
  if (g_loggedIn) r["account"] = g_account;
  Reply(id, r);
}

// echo.ping / echo.stats; params.behave: delayMs/sleepMs, fail, crash, hang.
void RunExtra(Json id, std::string method, Json params) {
  Json b = params.is_object() && params.contains("behave") ? params["behave"] : Json::object();
  if (b.is_string()) b = Json{{"mode", b.get<std::string>()}};
  std::string mode = Str(b, "mode", "ok");
  // There is no job behind these calls, so the wait cannot be cancelled.
  int64_t delay = Int(b, "delayMs") + (mode == "sleep" ? Int(b, "sleepMs", 60000) : 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (mode == "hang") HangForever();
  if (mode == "crash") Exit(static_cast<int>(Int(b, "exitCode", 3)));
  if (mode == "fail") {
    int64_t code = Int(b, "code", -32010);
    ReplyError(id, code, Str(b, "message", "transient_failure"),
               ErrData(Bool(b, "retryable", code == -32010), Str(b, "userMessage", "Lỗi thử nghiệm")));
    return;
  }
  Json r;
  if (method == "echo.ping") {
    r["pong"] = true;
    r["params"] = params;
    r["pid"] = g_pid;
  } else {
    std::lock_guard<std::mutex> lk(g_mu);
    Json counts = Json::object();
    // The counts include this very request, because HandleLine counts it before starting the
    // thread.
    for (auto& [k, v] : g_counts) counts[k] = v;
    Json running = Json::array();
    for (auto& [k, v] : g_jobs) running.push_back(k);
    r["counts"] = counts;
    r["pid"] = g_pid;
    r["loggedIn"] = g_loggedIn;
    r["running"] = running;
  }
  Reply(id, r);
}

void HandleCancel(const Json& id, const Json& params) {
  std::string jobId = Str(params, "jobId");
  std::shared_ptr<JobCtl> job;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_jobs.find(jobId);
    // Copying the pointer keeps the job alive after g_mu is released, so the two locks are never
    // held together.
    if (it != g_jobs.end()) job = it->second;
  }
  // "found": a running job that this request cancelled. A job cancelled
  // before may still be registered while it answers; it does not count.
  bool found = false;
  if (job) {
    std::lock_guard<std::mutex> lk(job->mu);
    // A first cancel reports true and a repeated one false. A job that ignores cancels still
    // reports true the first time.
    found = !job->cancelled;
    job->cancelled = true;
    job->cv.notify_all();
  }
  if (!id.is_null()) Reply(id, Json{{"ok", true}, {"found", found}});
}

void HandleShutdown(const Json& id) {
  std::string mode = Str(g_startBehave, "shutdown", "exit");
  if (mode == "ignore") return;
  if (!id.is_null()) Reply(id, Json::object());
  if (mode == "answer-only") return;
  int64_t delay = Int(g_startBehave, "shutdownDelayMs");
  if (delay > 0) {
    // Waiting on a separate thread lets the main loop go on serving requests until the exit.
    std::thread([delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      Exit(0);
    }).detach();
    return;
  }
  Exit(0);
}

void HandleLine(const std::string& line) {
  Json msg = Json::parse(line, nullptr, false);
  // Malformed JSON and anything but an object are dropped without an answer.
  if (!msg.is_object()) return;
  Json id = msg.contains("id") ? msg["id"] : Json();
  std::string method = Str(msg, "method");
  Json params = msg.contains("params") ? msg["params"] : Json::object();

  // A method that is missing or not a string marks the message as a reply. Without an id it cannot
  // be matched to a request and is dropped.
  if (method.empty()) {
    if (id.is_null()) return;
    // A reply of the core to one of our own requests.
    std::lock_guard<std::mutex> lk(g_mu);
    g_coreReplies[Dump(id)] = msg;
    g_coreReplyCv.notify_all();
    return;
  }
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_counts[method]++;
  }
  if (!g_bench) {
    Json ev{{"event", "recv"}, {"method", method}, {"id", id}};
    if (params.is_object() && params.contains("jobId")) ev["jobId"] = params["jobId"];
    Journal(ev);
  }
  if (id.is_null()) return;  // notifications from the core: none are defined

  if (method == "generate") {
    // Bench mode answers straight from the reading thread, with no job, no files and no journal
    // entry.
    if (g_bench) return Reply(id, Json{{"files", Json::array()}});
    // std::thread copies the id and the parameters, so they outlive this call.
    std::thread(RunGenerate, id, params).detach();
  } else if (method == "describe") {
    std::thread(RunDescribe, id).detach();
  } else if (method == "health") {
    std::thread(RunHealth, id).detach();
  } else if (method == "cancel") {
    // Handled on the reading thread, as it only takes locks for a moment. A cancel therefore gets
    // through while generates are blocked on their own threads.
    HandleCancel(id, params);
  } else if (method == "shutdown") {
    HandleShutdown(id);
  } else if (method == "auth.status") {
    std::lock_guard<std::mutex> lk(g_mu);
    Json r{{"loggedIn", g_loggedIn}};
    if (g_loggedIn) r["account"] = g_account;
    Reply(id, r);
  } else if (method == "auth.login") {
    std::thread(RunAuthLogin, id).detach();
  } else if (method == "auth.logout") {
    {
      std::lock_guard<std::mutex> lk(g_mu);
      g_loggedIn = false;
    }
    Reply(id, Json{{"ok", true}});
  } else if (method == "echo.ping" || method == "echo.stats") {
    std::thread(RunExtra, id, method, params).detach();
  } else {
    ReplyError(id, -32601, "method not found: " + method, ErrData(false, "Plugin không hỗ trợ yêu cầu này"));
  }
}

}  // namespace

int main() {
  g_pid = static_cast<long>(::getpid());
  g_pluginDir = ExeDir();
  // Falls back to the working folder when the manifest beside the executable is missing, malformed
  // or empty. /proc/self/exe names the real file, so a binary started through a link looks in the
  // link target's folder first.
  if (!IsDir(g_pluginDir) || ReadJsonObject(Join(g_pluginDir, "manifest.json")).empty()) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd))) g_pluginDir = cwd;
  }
  g_dataDir = Getenv("KAVO_DATA_DIR");
  g_manifest = ReadJsonObject(Join(g_pluginDir, "manifest.json"));
  if (!g_manifest.contains("id")) g_manifest["id"] = Getenv("KAVO_PLUGIN_ID");
  // Needs both folders set above, and the switches read below need its result.
  g_startBehave = LoadBehave();
  g_journal = Bool(g_startBehave, "journal", true);
  g_bench = Bool(g_startBehave, "bench");
  g_loggedIn = Bool(g_startBehave, "loggedIn");
  g_account = Str(g_startBehave, "account", g_account);
  if (g_bench) g_journal = false;

  ::signal(SIGPIPE, SIG_IGN);
  // Left to itself the process would end on SIGTERM; with this switch it has to be ended another
  // way.
  if (Bool(g_startBehave, "ignoreSigterm")) ::signal(SIGTERM, SIG_IGN);
  Journal({{"event", "start"}});

  int64_t garbage = Int(g_startBehave, "startupGarbage");
  for (int64_t i = 0; i < garbage; i++) OutLine("startup garbage " + std::to_string(i));
  int64_t errBytes = Int(g_startBehave, "startupStderrBytes");
  if (errBytes > 0) {
    // The last round writes only what is left: 100000 bytes go out as 65536 and then 34464.
    std::string chunk(static_cast<size_t>(std::min<int64_t>(errBytes, 65536)), 's');
    chunk.back() = '\n';
    for (int64_t left = errBytes; left > 0; left -= static_cast<int64_t>(chunk.size())) {
      WriteAll(2, chunk.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size()))));
    }
  }

  // Lets std::cin buffer on its own. Nothing is lost by this, because all output goes through
  // write() and not through the C or C++ streams.
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    // Accepts CRLF line ends; lines with only blanks are skipped below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    HandleLine(line);
  }
  // stdin closed: the core is gone. A plugin told to ignore shutdown lingers
  // (it must be killed), every other one leaves.
  if (Str(g_startBehave, "shutdown") == "ignore") HangForever();
  // Ends the process even if jobs are still running; their answers are dropped.
  Exit(0);
}
