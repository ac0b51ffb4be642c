// End-to-end figures of the real server (build/release/kavo-media) started
// with a temporary data home, driven over HTTP and event streams from this
// process, with nginx (and wrk) on 127.0.0.1 as the reference:
//   P1  GET /api/caps req/s, 32 keep-alive connections, 20 capabilities,
//       vs nginx serving the same bytes (wrk)             ≥ 0.5× nginx
//   P3  POST /api/jobs → terminal event, instant plugin, 16 clients:
//       ≥ 1000 jobs/s, median ≤ 2 ms; the same with 10 000 jobs queued
//       behind a slow plugin, p99 ≤ 10 ms when paced at 1000 jobs/s;
//       ≤ 0.5 jobs-file writes per finished job
//   P6  resident memory of an idle server, 10 plugins     ≤ 10 MB
//   P7  1000 event streams on one job emitting 100 progress events: all get
//       the terminal event within 1 s of it; memory grows ≤ 25 MB
//   P8  a 1 GiB output file through /api/files vs nginx   ≥ 0.8×; a 200 MiB
//       upload vs nginx serving that file                 ≥ 0.8×, flat memory,
//       and vs nginx storing the same upload (WebDAV PUT) ≥ 0.8×
//
//   kavo_bench_e2e [--bin build/release/kavo-media] [--scale 1] [--runs 3]
//                  [--secs 5] [--jobs 3000] [--queued 10000] [--streams 1000]
//                  [--only P1,P3,P6,P7,P8] [--table FILE] [--keep-logs]
// Only 127.0.0.1 is contacted; every loop is bounded in count and time.
#include <dirent.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <curl/curl.h>

#include "bench/benchutil.h"
#include "core/base/json.h"
#include "core/base/sync.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/platform/fs.h"
#include "core/platform/process.h"
#include "testdata/plugins/test_plugins.h"

namespace kavo::bench {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The 64-bit type matters in P8, where 1024 * kMiB times the largest accepted scale of 4 is 4 GiB,
// beyond a 32-bit int.
constexpr int64_t kMiB = 1024ll * 1024;

// Run settings. The initial values are the defaults that Main passes to Args, and Main checks the
// ranges before any figure runs; after that the struct is only read.
struct Config {
  std::string bin = "build/release/kavo-media";
  double scale = 1;
  int runs = 3;
  int secs = 5;          // wrk duration per run
  int jobs = 3000;       // jobs per P3 round
  int queued = 10000;    // slow jobs queued for P3 "queued"
  int streams = 1000;    // P7
  std::set<std::string> only;
  std::string table;
  bool keepLogs = false;
  // An empty set selects every figure, so running without --only measures all of them.
  bool Want(const std::string& id) const { return only.empty() || only.count(id) > 0; }
};

// Progress goes to stderr, which leaves stdout to the table rows.
void Log(const std::string& s) { std::cerr << "e2e: " << s << "\n" << std::flush; }

// Builds the row for a figure that could not be measured. It stays in the table as a FAIL with the
// reason in the result column, so a missing tool or a failed start cannot pass unnoticed.
Row NotRun(const std::string& id, const std::string& what, const std::string& target, const std::string& why) {
  Row r;
  r.id = id;
  r.what = what;
  r.figure = "not run";
  r.baseline = "-";
  r.result = why;
  r.target = target;
  r.pass = false;
  r.command = "build/release/bench/kavo_bench_e2e --only " + id;
  return r;
}

// ---- processes ---------------------------------------------------------------------

// A child whose standard streams are drained into a log file.
class Proc {
 public:
  // Starts the child and one reader thread per stream. The threads capture the raw Proc pointer,
  // which stays valid when the unique_ptr moves because the object itself does not. child_ and
  // log_ must be set before the threads start, since Drain uses both at once.
  static Result<std::unique_ptr<Proc>> Start(platform::SpawnOptions o, const std::string& logPath) {
    auto c = platform::Spawn(o);
    if (!c.ok()) return c.err();
    auto p = std::unique_ptr<Proc>(new Proc());
    p->child_ = std::move(c.value());
    p->log_.open(logPath, std::ios::app);
    p->out_ = std::thread([pp = p.get()] { pp->Drain(pp->child_->stdout_r); });
    if (p->child_->stderr_r.Valid()) p->err_ = std::thread([pp = p.get()] { pp->Drain(pp->child_->stderr_r); });
    return p;
  }
  // After an explicit Stop this does nothing; on an early return it is what ends the child and
  // joins the threads.
  ~Proc() { Stop(seconds(5)); }

  pid_t Pid() const { return child_->Pid(); }

  // Waits until a line containing `needle` was printed; returns that line.
  Result<std::string> WaitLine(const std::string& needle, Duration limit) {
    auto deadline = Clock::now() + limit;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      // The search covers all text kept so far, so a line printed before this call is found too.
      // Only about the first MiB is kept, so the method suits start-up messages and not late ones.
      size_t pos = text_.find(needle);
      if (pos != std::string::npos) {
        size_t end = text_.find('\n', pos);
        // A match without its newline is a line still arriving, so the wait goes on. Returning
        // early could cut the port off the URL that StartServer reads from this line.
        if (end != std::string::npos) {
          size_t start = text_.rfind('\n', pos);
          // With "a\nURL x\n" and the needle "URL", pos is 2, the newline before it is at 1, start
          // becomes 2 and end is 7, which yields "URL x". A match on the very first line has no
          // newline before it and starts at 0.
          start = start == std::string::npos ? 0 : start + 1;
          return text_.substr(start, end - start);
        }
      }
      // The end of output is tested only after the search, so the last text of an exiting child is
      // still examined before giving up.
      if (ended_ || cv_.wait_until(l, deadline) == std::cv_status::timeout) {
        return Errorf("no line with \"%s\" (output: %s)", needle.c_str(), text_.substr(0, 2000).c_str());
      }
    }
  }

  bool Exited() {
    platform::ExitStatus st;
    // stopped_ is tested first, so the child is not queried again once Stop has released it.
    return stopped_ || child_->TryWaitExit(&st);
  }

  // Polite stop of the process group, forced after `grace`.
  void Stop(Duration grace) {
    // Makes a second call harmless, as when the destructor runs after StopServer has already
    // stopped the process.
    if (stopped_) return;
    stopped_ = true;
    child_->TermGroup();
    platform::ExitStatus st;
    auto deadline = Clock::now() + grace;
    while (!child_->TryWaitExit(&st) && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
    // Reached also when the child left within the grace period, so that other members of its
    // process group are not left running.
    child_->KillGroup();
    child_->WaitExit();
    // The interrupts come before the joins: a Drain thread blocked in a read would otherwise hold
    // its join for as long as some process keeps the pipe open.
    child_->stdout_r.Interrupt();
    child_->stderr_r.Interrupt();
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
    // Release comes last because the Drain threads use the child's descriptors until they are
    // joined.
    child_->Release();
  }

 private:
  Proc() = default;
  void Drain(const platform::Fd& fd) {
    char buf[8192];
    for (;;) {
      auto n = fd.Read(buf, sizeof buf);
      // A read error ends the loop just like the end of the stream.
      if (!n.ok() || n.value() == 0) break;
      std::lock_guard<std::mutex> l(mu_);
      log_.write(buf, static_cast<std::streamsize>(n.value()));
      // The log file gets everything, the text only the beginning. The size is tested before the
      // append, so text_ can pass 1 MiB by less than one 8 KiB buffer.
      if (text_.size() < (1 << 20)) text_.append(buf, n.value());
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> l(mu_);
    // Set under the lock and followed by a notify, so that WaitLine fails at once instead of
    // sleeping until its deadline.
    ended_ = true;
    log_.flush();
    cv_.notify_all();
  }

  std::unique_ptr<platform::Child> child_;
  std::thread out_, err_;
  // Guards text_, log_ and ended_, which the reader threads share with WaitLine. stopped_ is
  // outside it, so Stop and Exited belong to the owning thread.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;  // the first MiB of output
  std::ofstream log_;
  bool ended_ = false;
  bool stopped_ = false;
};

// Plugin processes whose executable lies under `root` (started by a server
// of ours that is gone now) are killed by pid.
void KillLeftovers(const std::string& root) {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    // atoi gives 0 for names such as "self" or "meminfo", so only the numeric process folders go
    // on.
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    char exe[4096];
    // readlink adds no terminator, hence the byte held back for it. It fails for kernel threads
    // and for processes this user may not inspect, and those are skipped.
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    exe[n] = '\0';
    // Matching by executable finds plugins whose parent has died, which a search by parent pid
    // would miss. The added slash keeps "/tmp/a" from matching "/tmp/ab/plugin". InstallPlugin
    // copies the binary below root, which is what makes this match work.
    if (HasPrefix(exe, root + "/")) ::kill(pid, SIGKILL);
  }
  ::closedir(d);
}

// ---- HTTP --------------------------------------------------------------------------

size_t Collect(char* p, size_t size, size_t n, void* ud) {
  // curl takes any other return value than the full size as a write error and aborts the transfer.
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// Counts the bytes without storing them, so that a 1 GiB download costs this client no memory and
// the rate reflects the server more than the client.
size_t Discard(char*, size_t size, size_t n, void* ud) {
  *static_cast<int64_t*>(ud) += static_cast<int64_t>(size * n);
  return size * n;
}

// One keep-alive connection (a curl easy handle) to the server.
class Http {
 public:
  Http(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {
    h_ = curl_easy_init();
  }
  ~Http() { curl_easy_cleanup(h_); }
  // The object owns a curl handle and a header list, and a copy would free both twice.
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // err covers transport failures only. An HTTP error answer leaves err empty and shows in status,
  // so callers have to check both.
  struct Resp {
    long status = 0;
    std::string body;
    Err err;
  };

  Resp Get(const std::string& path, long timeoutMs = 30000) { return Do("GET", path, "", timeoutMs); }
  Resp Post(const std::string& path, const std::string& json, long timeoutMs = 30000) {
    return Do("POST", path, json, timeoutMs);
  }

  // GET into a byte counter; returns bytes received.
  Result<int64_t> Download(const std::string& url, long timeoutMs) {
    // Takes a complete URL, unlike Get and Post, which prepend base_; P8 uses it for both servers.
    int64_t bytes = 0;
    Reset(url, timeoutMs);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &bytes);
    CURLcode rc = curl_easy_perform(h_);
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    if (headers_) curl_slist_free_all(headers_), headers_ = nullptr;
    // The transport result is checked before the status, because a broken transfer can still carry
    // status 200.
    if (rc != CURLE_OK) return Errorf("GET %s: %s", url.c_str(), curl_easy_strerror(rc));
    if (status != 200) return Errorf("GET %s: status %ld", url.c_str(), status);
    return bytes;
  }

  // Multipart upload of a file as field "file".
  Resp Upload(const std::string& path, const std::string& file, const std::string& name, long timeoutMs) {
    Resp r;
    Reset(base_ + path, timeoutMs);
    curl_mime* mime = curl_mime_init(h_);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    // curl reads the file while sending, so the upload does not sit in this process's memory.
    curl_mime_filedata(part, file.c_str());
    // Replaces the name curl would derive from the path on disk, so the server sees the name the
    // caller chose.
    curl_mime_filename(part, name.c_str());
    curl_easy_setopt(h_, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    CURLcode rc = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    // The form is detached before it is freed, so the reused handle never points at freed memory.
    curl_easy_setopt(h_, CURLOPT_MIMEPOST, nullptr);
    curl_mime_free(mime);
    if (headers_) curl_slist_free_all(headers_), headers_ = nullptr;
    if (rc != CURLE_OK) r.err = Errorf("upload: %s", curl_easy_strerror(rc));
    return r;
  }

  // The file as the raw body of a PUT to `url` (nginx's WebDAV module
  // stores it); returns the status.
  Resp Put(const std::string& url, const std::string& file, long timeoutMs) {
    Resp r;
    FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
      r.err = Errorf("open %s", file.c_str());
      return r;
    }
    struct stat st {};
    ::fstat(::fileno(in), &st);
    Reset(url, timeoutMs);
    curl_easy_setopt(h_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h_, CURLOPT_READDATA, in);
    // With the size known, curl sends a Content-Length instead of a chunked body.
    curl_easy_setopt(h_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    CURLcode rc = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    std::fclose(in);
    if (headers_) curl_slist_free_all(headers_), headers_ = nullptr;
    if (rc != CURLE_OK) r.err = Errorf("PUT: %s", curl_easy_strerror(rc));
    return r;
  }

  CURL* Handle() { return h_; }
  const std::string& Base() const { return base_; }

  // Prepares the handle for a request to url: token, no Expect, timeout.
  void Reset(const std::string& url, long timeoutMs) {
    // Drops the options of the previous request, such as POST or a form, but keeps the handle's
    // open connections. That is what makes one Http object a keep-alive client across different
    // methods.
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Several threads run handles at the same time, so curl must not use signals for its timeouts.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_TCP_NODELAY, 1L);
    if (headers_) curl_slist_free_all(headers_);
    // curl stores only the pointer to this list, so it has to stay alive until the request has
    // been performed.
    headers_ = curl_slist_append(nullptr, ("X-Kavo-Token: " + token_).c_str());
    // An empty value removes the header. With it, curl could pause before a larger body to wait
    // for a "100 Continue" answer, and that pause would be measured as server time.
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
  }

 private:
  Resp Do(const char* method, const std::string& path, const std::string& body, long timeoutMs) {
    Resp r;
    Reset(base_ + path, timeoutMs);
    if (std::strcmp(method, "POST") == 0) {
      headers_ = curl_slist_append(headers_, "Content-Type: application/json");
      curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
      curl_easy_setopt(h_, CURLOPT_POST, 1L);
      // curl does not copy the body; it stays valid because the caller's string outlives the
      // perform call below.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    CURLcode rc = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    if (rc != CURLE_OK) r.err = Errorf("%s %s: %s", method, path.c_str(), curl_easy_strerror(rc));
    return r;
  }

  std::string base_, token_;
  CURL* h_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// Splits a server-sent event stream into events ("event:" type + "data:").
class SSEParser {
 public:
  struct Event {
    std::string type;
    std::string data;
  };
  // Feeds bytes; calls fn for each complete event.
  template <typename Fn>
  void Feed(const char* p, size_t n, Fn&& fn) {
    // curl delivers arbitrary pieces, so an unfinished block waits here for the next call. "event:
    // done\nda" followed by "ta: {}\n\n" gives one event of type "done" with the data "{}".
    buf_.append(p, n);
    size_t pos;
    while ((pos = buf_.find("\n\n")) != std::string::npos) {
      std::string block = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      Event ev;
      // The fields are cut right after "event: " (7 characters) and "data: " (6). Within a block
      // the last line of each kind wins, and lines of other kinds are ignored.
      for (const auto& line : Split(block, "\n")) {
        if (HasPrefix(line, "event: ")) ev.type = line.substr(7);
        else if (HasPrefix(line, "data: ")) ev.data = line.substr(6);
      }
      // A block without an event type, such as a keep-alive comment, is dropped and does not count
      // as an event.
      if (!ev.type.empty()) fn(ev);
    }
  }

 private:
  std::string buf_;
};

bool IsTerminalType(const std::string& t) { return t == "done" || t == "failed" || t == "cancelled"; }

// Follows /api/jobs/{id}/events on this handle until the terminal event;
// returns its type.
Result<std::string> FollowJob(Http& http, const std::string& id, long timeoutMs) {
  // Lives on the stack of this call, which is enough because curl_easy_perform returns only when
  // the stream is over.
  struct Ctx {
    SSEParser parser;
    std::string terminal;
  } c;
  http.Reset(http.Base() + "/api/jobs/" + id + "/events", timeoutMs);
  // The plus turns the lambda into a plain function pointer; curl_easy_setopt is variadic and
  // could not convert it by itself.
  curl_easy_setopt(http.Handle(), CURLOPT_WRITEFUNCTION,
                   +[](char* p, size_t size, size_t n, void* ud) -> size_t {
                     auto* c = static_cast<Ctx*>(ud);
                     c->parser.Feed(p, size * n, [&](const SSEParser::Event& ev) {
                       // Only records the type. The transfer goes on until the server closes the
                       // stream, so FollowJob returns at the close and not at the event.
                       if (IsTerminalType(ev.type)) c->terminal = ev.type;
                     });
                     return size * n;
                   });
  curl_easy_setopt(http.Handle(), CURLOPT_WRITEDATA, &c);
  CURLcode rc = curl_easy_perform(http.Handle());
  long status = 0;
  curl_easy_getinfo(http.Handle(), CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) return Errorf("events %s: %s", id.c_str(), curl_easy_strerror(rc));
  // JobRound looks for "status 404" in this text to recognise a job that has left the history, so
  // the wording must stay in step with it.
  if (status != 200) return Errorf("events %s: status %ld", id.c_str(), status);
  // A stream that closes normally but never named an outcome is an error, so it cannot count as a
  // finished job.
  if (c.terminal.empty()) return Errorf("events %s: stream ended without a terminal event", id.c_str());
  return c.terminal;
}

// ---- the server under test ---------------------------------------------------------

// Copies the bench plugin folder as `id` with the given capabilities and
// start-up switches.
Err InstallPlugin(const std::string& pluginsDir, const std::string& id, const std::vector<std::string>& caps,
                  const Json& behave, int maxConcurrent) {
  std::string dir = pluginsDir + "/" + id;
  if (Err e = MkdirAll(dir, 0755)) return e;
  // Each plugin gets its own copy of the binary, so every plugin process has an executable below
  // the temporary root, where KillLeftovers can find it.
  if (Err e = RunCommand({"cp", std::string(testplugins::kBinBenchDir) + "/kavo-test-plugin", dir + "/"}, "",
                         seconds(30)))
    return e;
  auto text = ReadFile(std::string(testplugins::kBinBenchDir) + "/manifest.json");
  if (!text.ok()) return text.err();
  Json m = ParseJson(text.value()).value();
  m["id"] = id;
  m["env"]["ECHO_BEHAVE"] = Dump(behave);
  m["limits"]["maxConcurrent"] = maxConcurrent;
  // The first capability of the original manifest is the template for the new ones. It is copied
  // out before the array is emptied on the next line.
  Json proto = m["capabilities"][0];
  m["capabilities"] = Json::array();
  for (const auto& c : caps) {
    Json cap = proto;
    cap["id"] = c;
    cap["title"] = "Bench " + c;
    m["capabilities"].push_back(cap);
  }
  return WriteFileAtomic(dir + "/manifest.json", Dump(m), 0644);
}

// The ten catalogue plugins: bench-00 .. bench-09, two instant
// capabilities each (benchNN.noop, benchNN.alt): 20 capabilities.
Err InstallCatalogue(const std::string& pluginsDir) {
  Json instant = {{"bench", true}, {"journal", false}};
  for (int i = 0; i < 10; i++) {
    char id[16], c1[32], c2[32];
    std::snprintf(id, sizeof id, "bench-%02d", i);
    std::snprintf(c1, sizeof c1, "bench%02d.noop", i);
    std::snprintf(c2, sizeof c2, "bench%02d.alt", i);
    // Stops at the first failure, so a figure never runs against part of the catalogue.
    if (Err e = InstallPlugin(pluginsDir, id, {c1, c2}, instant, 8)) return e;
  }
  return Err();
}

// A running server and what is needed to reach it. Destroying it stops the process through Proc,
// but plugin processes that outlive the server are ended only by StopServer or the last
// KillLeftovers.
struct Server {
  std::unique_ptr<Proc> proc;
  std::string base, token, home, outputs, plugins;
};

// Starts the server and returns once it answers. Each step needs the one before: the printed line
// gives the URL, the token file is read after that line, and the health request needs both. On an
// early error the unique_ptr goes out of scope and Proc's destructor stops the child.
Result<std::unique_ptr<Server>> StartServer(const Config& cfg, const std::string& root, const std::string& plugins,
                                            const std::string& tag) {
  auto s = std::make_unique<Server>();
  // The tag gives each server its own home, such as "home-p6-0", so no run inherits jobs from an
  // earlier one. The outputs folder is shared.
  s->home = root + "/home-" + tag;
  s->outputs = root + "/outputs";
  s->plugins = plugins;
  platform::SpawnOptions o;
  o.path = cfg.bin;
  // Port 0 leaves the choice to the kernel; the real port is known only from the line awaited
  // below.
  o.args = {"--no-browser", "--addr", "127.0.0.1:0", "--plugins-dir", plugins};
  for (const auto& e : platform::Environ()) {
    if (HasPrefix(e, "KAVO_")) continue;  // nothing of the caller's own setup leaks in
    o.env.push_back(e);
  }
  o.env.push_back("KAVO_MEDIA_HOME=" + s->home);
  o.env.push_back("KAVO_MEDIA_OUTPUTS=" + s->outputs);
  auto p = Proc::Start(o, root + "/server-" + tag + ".log");
  if (!p.ok()) return Wrap(p.err(), "start " + cfg.bin);
  s->proc = std::move(p.value());
  // This text has to match the server's start-up line exactly, or the start fails after 60 s, or
  // earlier if the output ends.
  auto line = s->proc->WaitLine("Kavo Media Core đang chạy: ", seconds(60));
  if (!line.ok()) return Wrap(line.err(), "server start");
  size_t at = line->find("http://");
  if (at == std::string::npos) return Errorf("no URL in %s", line->c_str());
  s->base = TrimSpace(line->substr(at));
  auto tok = ReadFile(s->home + "/local.token");
  if (!tok.ok()) return Wrap(tok.err(), "read token");
  s->token = TrimSpace(tok.value());
  Http h(s->base, s->token);
  auto r = h.Get("/api/health", 5000);
  if (r.err || r.status != 200) return Errorf("health: status %ld %s", r.status, r.err.Text().c_str());
  return s;
}

void StopServer(std::unique_ptr<Server>& s, const std::string& root, Duration grace) {
  if (!s) return;
  // The server goes first, so that it cannot start another plugin once the leftovers have been
  // killed.
  s->proc->Stop(grace);
  // This covers everything below root and not just this server's plugins, so only one server may
  // run at a time; Main stops server A before it starts B.
  KillLeftovers(root);
  s.reset();
}

// Samples a process's resident memory every 20 ms; Peak() is the maximum.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid) : pid_(pid) {
    // The base is read before the thread starts, so the sampler has to be created just before the
    // load whose growth it measures.
    base_ = RssKiB(pid);
    peak_ = base_;
    t_ = std::thread([this] {
      // The wait is both the pause between samples and the check for the stop signal. A peak
      // shorter than 20 ms can fall between two samples.
      while (!stop_.WaitFor(milliseconds(20))) {
        int64_t v = RssKiB(pid_);
        int64_t cur = peak_.load();
        // Raises the peak and never lowers it. A failed exchange reloads cur, and the loop ends
        // when v is stored or is no longer larger. A process that has gone reads as 0 and changes
        // nothing.
        while (v > cur && !peak_.compare_exchange_weak(cur, v)) {
        }
      }
    });
  }
  ~RssSampler() {
    // Fired before the join, which would otherwise wait forever.
    stop_.Fire();
    t_.join();
  }
  int64_t BaseKiB() const { return base_; }
  int64_t PeakKiB() const { return peak_.load(); }

 private:
  pid_t pid_;
  int64_t base_ = 0;
  std::atomic<int64_t> peak_{0};
  Signal stop_;
  std::thread t_;
};

// Counts replacements of <dir>/<name> (atomic rename or direct write).
class WriteCounter {
 public:
  WriteCounter(const std::string& dir, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The folder is watched and not the file: an atomic save renames a new inode over the old one,
    // and a watch on the file would stay with the replaced inode. IN_MOVED_TO catches the rename,
    // IN_CLOSE_WRITE a direct write.
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    t_ = std::thread([this] { Loop(); });
  }
  ~WriteCounter() {
    stop_.Fire();
    // The thread must be gone before its descriptor is closed.
    t_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int64_t Count() const { return n_.load(); }
  bool Opened() const { return fd_ >= 0; }

 private:
  void Loop() {
    // The buffer is read through inotify_event pointers below, so it needs that type's alignment.
    alignas(inotify_event) char buf[64 * 1024];
    while (!stop_.Fired() && fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice the stop signal when no events arrive.
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t len = ::read(fd_, buf, sizeof buf);
      for (ssize_t off = 0; off < len;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        // Other files in the folder are ignored, including a temporary file written under another
        // name before the rename, so one atomic save counts once.
        if (ev->len > 0 && name_ == ev->name) n_++;
        // One read can return several records. ev->len is the padded length of the name after the
        // header, so the sum leads to the next record. A failed read gives a negative len, and the
        // loop does not start.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
  std::string name_;
  int fd_ = -1;
  std::atomic<int64_t> n_{0};
  Signal stop_;
  std::thread t_;
};

// ---- nginx and wrk -----------------------------------------------------------------

class Nginx {
 public:
  static Result<std::unique_ptr<Nginx>> Start(const std::string& dir, const std::string& www) {
    auto bin = platform::LookPath("nginx");
    if (!bin.ok()) {
      // nginx is often installed in /usr/sbin, which the PATH of an ordinary user may lack.
      auto sbin = platform::LookPath("/usr/sbin/nginx");
      if (!sbin.ok()) return Err::New("nginx not installed (make bench-deps)");
      bin = sbin;
    }
    auto port = FreePort();
    if (!port.ok()) return port.err();
    auto n = std::unique_ptr<Nginx>(new Nginx());
    n->port_ = port.value();
    std::string conf = dir + "/nginx.conf";
    // Started by root, nginx hands its workers to its default user, who may have no access to the
    // temporary folder. This line keeps them as root; for any other user the directive has no use.
    std::string user = ::geteuid() == 0 ? "user root root;\n" : "";
    // "daemon off" keeps nginx a direct child, so Proc can signal it. The pid, log and temporary
    // paths all lie in dir, which spares the system folders and the rights they need. The high
    // keepalive_requests stops nginx from closing connections in the middle of a measurement.
    std::string text = user +
        "worker_processes auto;\n"
        "daemon off;\n"
        "pid " + dir + "/nginx.pid;\n"
        "error_log " + dir + "/nginx-error.log warn;\n"
        "events { worker_connections 4096; }\n"
        "http {\n"
        "  access_log off;\n"
        "  client_body_temp_path " + dir + "/body;\n"
        "  proxy_temp_path " + dir + "/proxy;\n"
        "  fastcgi_temp_path " + dir + "/fastcgi;\n"
        "  uwsgi_temp_path " + dir + "/uwsgi;\n"
        "  scgi_temp_path " + dir + "/scgi;\n"
        "  keepalive_requests 10000000;\n"
        "  keepalive_timeout 120s;\n"
        "  sendfile on;\n"
        "  tcp_nopush on;\n"
        "  default_type application/json;\n"
        "  server {\n"
        "    listen 127.0.0.1:" + std::to_string(n->port_) + ";\n"
        "    root " + www + ";\n"
        "    location / { }\n"
        // The upload reference: the body stored into a file as it arrives.
        "    location /put/ { dav_methods PUT; create_full_put_path on; client_max_body_size 512m; }\n"
        "  }\n"
        "}\n";
    if (Err e = WriteFileAtomic(conf, text, 0644)) return e;
    platform::SpawnOptions o;
    o.path = bin.value();
    // -e names the error log for the time before the configuration is read, so early errors also
    // land in the file quoted below.
    o.args = {"-p", dir, "-c", conf, "-e", dir + "/nginx-error.log"};
    o.env = {"PATH=/usr/sbin:/usr/bin:/bin"};
    auto p = Proc::Start(o, dir + "/nginx-out.log");
    if (!p.ok()) return p.err();
    n->proc_ = std::move(p.value());
    // Ready when it answers.
    auto deadline = Clock::now() + seconds(10);
    Http probe(n->Base(), "");
    while (Clock::now() < deadline) {
      auto r = probe.Get("/", 1000);
      // Any HTTP answer will do, even an error status for "/", since it proves that the port is
      // served. Only transport errors lead to another try.
      if (!r.err) return n;
      // A process that has exited, for instance because the port was taken, will not answer, so
      // the rest of the 10 s is not waited out.
      if (n->proc_->Exited()) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    auto log = ReadFile(dir + "/nginx-error.log");
    return Errorf("nginx did not start: %s", log.ok() ? log->c_str() : "");
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  ~Nginx() {
    // proc_ is still null when Start failed before the process was launched.
    if (proc_) proc_->Stop(seconds(5));
  }

 private:
  Nginx() = default;
  int port_ = 0;
  std::unique_ptr<Proc> proc_;
};

// wrk -t2 -c32 for `secs` seconds; requests per second.
Result<double> Wrk(const std::string& url, const std::string& token, int secs) {
  std::vector<std::string> argv = {"wrk", "-t2", "-c32", "-d" + std::to_string(secs) + "s"};
  // nginx is called with an empty token and gets no such header.
  if (!token.empty()) {
    argv.push_back("-H");
    argv.push_back("X-Kavo-Token: " + token);
  }
  argv.push_back(url);
  std::string out;
  // 30 s on top of the measuring time cover the start and end of wrk; after that it is killed.
  if (Err e = RunCommand(argv, "", seconds(secs + 30), &out)) return e;
  // wrk prints this line only when there were error answers. Those are often quicker to produce
  // than real ones, so a rate that includes them is rejected.
  if (out.find("Non-2xx") != std::string::npos) return Errorf("wrk saw error answers: %s", out.c_str());
  size_t at = out.find("Requests/sec:");
  if (at == std::string::npos) return Errorf("wrk output: %s", out.c_str());
  // 13 is the length of "Requests/sec:"; strtod skips the blanks after it.
  return std::strtod(out.c_str() + at + 13, nullptr);
}

// ---- the figures -------------------------------------------------------------------

void P6(const Config& cfg, const std::string& root, const std::string& plugins) {
  std::vector<double> mib, anon, pss;
  for (int r = 0; r < cfg.runs; r++) {
    // Every run starts a new server with an empty home, so the samples are independent and none
    // carries memory grown in an earlier run.
    auto s = StartServer(cfg, root, plugins, "p6-" + std::to_string(r));
    if (!s.ok()) {
      EmitRow(NotRun("P6", "idle resident memory, 10 plugins", "≤ 10 MB", s.err().Text()), cfg.table);
      // One failed start gives up the whole figure, and the samples taken so far are dropped.
      return;
    }
    std::this_thread::sleep_for(seconds(2));  // settle: registration, first timers
    pid_t pid = s.value()->proc->Pid();
    mib.push_back(static_cast<double>(RssKiB(pid)) / 1024.0);
    anon.push_back(static_cast<double>(AnonRssKiB(pid)) / 1024.0);
    pss.push_back(static_cast<double>(PssKiB(pid)) / 1024.0);
    StopServer(s.value(), root, seconds(20));
  }
  double m = Median(mib);
  Row r;
  r.id = "P6";
  r.what = "resident memory of an idle server, 10 plugins registered";
  r.figure = Fixed(m, 1) + " MiB RSS (anonymous " + Fixed(Median(anon), 1) + " MiB, PSS " + Fixed(Median(pss), 1) +
             " MiB)";
  r.baseline = "-";
  r.result = Fixed(m * 1.048576, 1) + " MB";
  r.target = "≤ 10 MB";
  // The samples are in MiB and the target in MB, with 1.048576 MB to the MiB. 9.5 MiB is 9.96 MB
  // and passes, 9.6 MiB is 10.07 MB and fails.
  r.pass = m * 1.048576 <= 10.0;
  r.command = "build/release/bench/kavo_bench_e2e --only P6";
  EmitRow(r, cfg.table);
}

void P1(const Config& cfg, const std::string& root, Server& s) {
  const std::string what = "GET /api/caps req/s, 32 keep-alive conns, 20 caps, vs nginx (same bytes)";
  Http h(s.base, s.token);
  auto caps = h.Get("/api/caps");
  if (caps.err || caps.status != 200) {
    EmitRow(NotRun("P1", what, "≥ 0.5×", "GET /api/caps failed: " + std::to_string(caps.status)), cfg.table);
    return;
  }
  auto parsed = ParseJson(caps.body);
  // Used only in the label, where it shows how large the compared answer was; an answer that is
  // not an array counts as 0.
  size_t ncaps = parsed.ok() && parsed->is_array() ? parsed->size() : 0;
  std::string www = root + "/www";
  Err served = MkdirAll(www + "/api", 0755);
  // The body just received becomes a static file under the same path, so both servers send the
  // same payload for the same URL path.
  if (!served) served = WriteFileAtomic(www + "/api/caps", caps.body, 0644);
  if (served) {
    EmitRow(NotRun("P1", what, "≥ 0.5×", served.Text()), cfg.table);
    return;
  }
  auto ng = Nginx::Start(root + "/nginx", www);
  if (!ng.ok()) {
    MkdirAll(root + "/nginx", 0755).IgnoreError();  // a failure shows in the second start's error
    ng = Nginx::Start(root + "/nginx", www);
  }
  if (!ng.ok()) {
    EmitRow(NotRun("P1", what, "≥ 0.5×", ng.err().Text()), cfg.table);
    return;
  }
  std::vector<double> ours, theirs;
  for (int r = 0; r < cfg.runs; r++) {
    // The two servers take turns within each round, so a slow change in the machine's load meets
    // both and largely cancels out in the ratio.
    auto a = Wrk(s.base + "/api/caps", s.token, cfg.secs);
    auto b = Wrk(ng.value()->Base() + "/api/caps", "", cfg.secs);
    if (!a.ok() || !b.ok()) {
      EmitRow(NotRun("P1", what, "≥ 0.5×", (a.ok() ? b.err() : a.err()).Text().substr(0, 300)), cfg.table);
      return;
    }
    ours.push_back(a.value());
    theirs.push_back(b.value());
  }
  double o = Median(ours), t = Median(theirs);
  Row r;
  r.id = "P1";
  r.what = what + " (" + std::to_string(ncaps) + " caps, " + std::to_string(caps.body.size()) + " B)";
  r.figure = Fixed(o, 0) + " req/s";
  r.baseline = Fixed(t, 0) + " req/s";
  r.result = Fixed(t > 0 ? o / t : 0, 2) + "×";
  r.target = "≥ 0.5×";
  // A baseline of 0 cannot pass. 30000 against 50000 req/s gives 0.60× and does.
  r.pass = t > 0 && o / t >= 0.5;
  r.command = "build/release/bench/kavo_bench_e2e --only P1";
  EmitRow(r, cfg.table);
}

// The outcome of one JobRound. finished includes the lost jobs, so rate, writes and CPU per job
// cover them, while the median and p99 rest only on jobs that were followed to their end.
struct Round {
  double jobsPerSec = 0;
  double medianMs = 0;
  double p99Ms = 0;
  int64_t finished = 0;
  int64_t failed = 0;
  int64_t lost = 0;  // finished, but gone from the history before followed
  int64_t writes = 0;
  double cpuUsPerJob = 0;  // the server's CPU time (user + system) per finished job
  std::string err;
};

// 16 clients, each: POST /api/jobs, then follow its events to the end.
// `pace` 0: closed loop, each client sends its next job as soon as the last
// one ended (the throughput ceiling; latency is then 16 / rate). `pace` > 0:
// job k is due at k / pace seconds and its latency counts from that moment,
// so a client that falls behind shows it as latency.
Round JobRound(const Config& /*cfg*/, Server& s, const std::string& cap, int jobs, Duration limit, double pace = 0) {
  Round out;
  // Created before the first job, so it sees every replacement of the jobs file during the round.
  WriteCounter writes(s.home, "jobs.json");
  // Hands each job number to exactly one client. In a paced round the number also fixes the moment
  // the job is due.
  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<double> lat;
  std::atomic<int64_t> failed{0}, lost{0};
  std::string firstErr;
  auto deadline = Clock::now() + limit;
  const double cpu0 = CpuSecondsWithChildren(s.proc->Pid());
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  const std::string body = Dump(Json{{"cap", cap}, {"input", {{"prompt", "bench"}}}});
  for (int c = 0; c < 16; c++) {
    ts.emplace_back([&] {
      // Each thread has its own handles, since a curl handle must not be used by two threads at
      // once.
      Http post(s.base, s.token), events(s.base, s.token);
      std::vector<double> mine;
      for (int k = next.fetch_add(1); k < jobs && Clock::now() < deadline; k = next.fetch_add(1)) {
        auto a = Clock::now();
        if (pace > 0) {
          // At 1000 jobs/s, job 250 is due 250 ms after t0. A client that is free only at 260 ms
          // does not sleep at all, and the 10 ms it is late are part of the job's latency.
          a = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(k / pace));
          std::this_thread::sleep_until(a);
        }
        auto r = post.Post("/api/jobs", body, 10000);
        std::string id;
        if (!r.err && r.status == 202) {
          auto j = ParseJson(r.body);
          if (j.ok()) ReadString(j.value(), "jobId", &id).IgnoreError();  // no id counts as failed below
        }
        if (id.empty()) {
          failed++;
          std::lock_guard<std::mutex> l(mu);
          // Only the first message is kept, as a sample for the row; the counter holds the total.
          if (firstErr.empty()) firstErr = "submit: " + std::to_string(r.status) + " " + r.body.substr(0, 200) + r.err.Text();
          continue;
        }
        auto term = FollowJob(events, id, 30000);
        auto b = Clock::now();
        // Must come before the general failure check below, which would count these jobs as
        // failed.
        if (!term.ok() && term.err().Text().find("status 404") != std::string::npos) {
          // Finished and already dropped from the history (only finished
          // jobs are dropped): counted, but it has no latency.
          lost++;
          continue;
        }
        if (!term.ok() || term.value() != "done") {
          failed++;
          std::lock_guard<std::mutex> l(mu);
          if (firstErr.empty()) firstErr = term.ok() ? "job ended " + term.value() : term.err().Text();
          continue;
        }
        // Collected per thread without a lock and merged once at the end, so the clients do not
        // wait for each other while they are timed.
        mine.push_back(std::chrono::duration<double, std::milli>(b - a).count());
      }
      std::lock_guard<std::mutex> l(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : ts) t.join();
  // Taken before the pause below, which therefore does not lower the rate.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(milliseconds(300));  // a save after the last finish
  out.finished = static_cast<int64_t>(lat.size()) + lost.load();
  out.failed = failed.load();
  out.lost = lost.load();
  out.jobsPerSec = secs > 0 ? static_cast<double>(out.finished) / secs : 0;
  out.medianMs = Median(lat);
  // Median sorted its own copy, so lat is still unordered here and the percentile needs it sorted.
  std::sort(lat.begin(), lat.end());
  // The index is 99 % of the count, rounded down: 150 values give index 148, a single value gives
  // 0.
  out.p99Ms = lat.empty() ? 0 : lat[std::min(lat.size() - 1, static_cast<size_t>(lat.size() * 0.99))];
  out.writes = writes.Count();
  if (out.finished > 0) {
    // 0.6 s of CPU time over 3000 jobs is 200 µs per job. The time of a plugin that is still
    // running is not included, because children count only after the server has waited for them.
    out.cpuUsPerJob = (CpuSecondsWithChildren(s.proc->Pid()) - cpu0) * 1e6 / static_cast<double>(out.finished);
  }
  out.err = firstErr;
  return out;
}

// `pace` 0: the closed-loop ceiling, which must reach 1000 jobs/s. Paced:
// the latency at 1000 jobs/s offered, which must keep up and stay ≤ 2 ms at
// the median.
Row JobRow(const std::string& id, const std::string& what, const std::vector<Round>& rounds, const std::string& cmd,
           double pace, double p99Target = 0) {
  // Each row shows the median over the rounds, so one disturbed round does not decide it. Failures
  // are added up instead, and a single one in any round fails the row.
  std::vector<double> rate, med, p99, cpu;
  int64_t failed = 0, lost = 0;
  std::string err;
  for (const auto& r : rounds) {
    rate.push_back(r.jobsPerSec);
    med.push_back(r.medianMs);
    p99.push_back(r.p99Ms);
    cpu.push_back(r.cpuUsPerJob);
    failed += r.failed;
    lost += r.lost;
    if (err.empty()) err = r.err;
  }
  Row row;
  row.id = id;
  row.what = what;
  row.figure = Fixed(Median(rate), 0) + " jobs/s";
  row.baseline = "-";
  // The server's CPU per job does not depend on how loaded the machine is,
  // unlike every wall-clock figure here.
  row.result = "median " + Fixed(Median(med), 2) + " ms, p99 " + Fixed(Median(p99), 2) + " ms, server CPU " +
               Fixed(Median(cpu), 0) + " µs/job" +
               (lost ? ", " + std::to_string(lost) + " finished but gone (404) before followed" : "") +
               (failed ? ", " + std::to_string(failed) + " failed (" + err.substr(0, 120) + ")" : "");
  if (pace > 0) {
    row.target = "keeps up with " + Fixed(pace, 0) + " jobs/s, median ≤ 2 ms" +
                 (p99Target > 0 ? ", p99 ≤ " + Fixed(p99Target, 0) + " ms" : "");
    // Keeping up allows 5 % below the offered rate: at a pace of 1000 the median round must reach
    // 950 jobs/s. Lost jobs appear in the text but do not fail the row.
    row.pass = failed == 0 && Median(rate) >= 0.95 * pace && Median(med) <= 2.0 &&
               (p99Target <= 0 || Median(p99) <= p99Target);
  } else {
    row.target = "≥ 1000 jobs/s";
    // Latency is not judged here, because in a closed loop it follows from the number of clients
    // and the rate.
    row.pass = failed == 0 && Median(rate) >= 1000;
  }
  row.command = cmd;
  return row;
}

// Closed-loop rounds, then rounds paced at 1000 jobs/s (whose p99 must stay
// within `p99Target` ms when it is given).
void JobRows(const Config& cfg, Server& s, const std::string& what, std::vector<Round>* all, double p99Target = 0) {
  const std::string cap = "bench00.noop";
  const std::string cmd = "build/release/bench/kavo_bench_e2e --only P3";
  std::vector<Round> closed, paced;
  // The closed loop runs first and shows what the server can do at most; the paced rounds then
  // show latency at a fixed load. The 60 s limit stops clients from taking new jobs, but a job
  // already started is followed to its end.
  for (int r = 0; r < cfg.runs; r++) closed.push_back(JobRound(cfg, s, cap, cfg.jobs, seconds(60)));
  EmitRow(JobRow("P3", what + ", closed loop (ceiling)", closed, cmd, 0), cfg.table);
  for (int r = 0; r < cfg.runs; r++) paced.push_back(JobRound(cfg, s, cap, cfg.jobs, seconds(60), 1000));
  EmitRow(JobRow("P3", what + ", paced at 1000 jobs/s", paced, cmd, 1000, p99Target), cfg.table);
  // P3Queued passes null, since the writes per job are judged only for the run without a queue.
  if (all) {
    all->insert(all->end(), closed.begin(), closed.end());
    all->insert(all->end(), paced.begin(), paced.end());
  }
}

void P3(const Config& cfg, Server& s, std::vector<Round>* rounds) {
  // Warm-up: the plugin process starts on the first job.
  JobRound(cfg, s, "bench00.noop", 32, seconds(30));
  JobRows(cfg, s, "POST /api/jobs → terminal event, instant plugin, 16 clients", rounds);
  int64_t writes = 0, finished = 0;
  // The warm-up round was not added to this list, so its writes and jobs stay out of the ratio.
  for (const auto& r : *rounds) {
    writes += r.writes;
    finished += r.finished;
  }
  double per = finished ? static_cast<double>(writes) / static_cast<double>(finished) : 0;
  Row w;
  w.id = "P3";
  w.what = "jobs-file writes per finished job under that load";
  w.figure = std::to_string(writes) + " writes / " + std::to_string(finished) + " jobs";
  w.baseline = "-";
  w.result = Fixed(per, 2);
  w.target = "≤ 0.5";
  // Without a finished job the ratio is 0 by definition, which must not pass as a good result.
  w.pass = finished > 0 && per <= 0.5;
  w.command = "build/release/bench/kavo_bench_e2e --only P3";
  EmitRow(w, cfg.table);
}

// The same rounds with `queued` jobs waiting behind a plugin that sleeps.
void P3Queued(const Config& cfg, Server& s) {
  const std::string what = "P3 load with " + std::to_string(cfg.queued) + " jobs queued behind a slow plugin";
  // Each of these jobs asks for ten minutes of sleep. Main installs the plugin with one slot, so
  // the first job occupies it and the others stay queued while the rounds run.
  const std::string body =
      Dump(Json{{"cap", "benchslow.sleep"},
                {"input", {{"prompt", "slow"}, {"behave", {{"mode", "sleep"}, {"sleepMs", 600000}}}}}});
  std::atomic<int> next{0}, ok{0};
  std::string firstErr;
  std::mutex mu;
  auto deadline = Clock::now() + seconds(180);
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < 8; c++) {
    ts.emplace_back([&] {
      Http post(s.base, s.token);
      // Eight clients share the counter. At the deadline submission simply ends with fewer jobs
      // queued, which is not an error.
      while (next.fetch_add(1) < cfg.queued && Clock::now() < deadline) {
        auto r = post.Post("/api/jobs", body, 30000);
        if (!r.err && r.status == 202) {
          ok++;
        } else {
          std::lock_guard<std::mutex> l(mu);
          if (firstErr.empty()) firstErr = std::to_string(r.status) + " " + r.body.substr(0, 200) + r.err.Text();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  double submitSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  Log("queued " + std::to_string(ok.load()) + " slow jobs in " + Fixed(submitSecs, 1) + " s" +
      (firstErr.empty() ? "" : " (first error: " + firstErr + ")"));
  // The row names the number of jobs really accepted, which can be lower than cfg.queued. These
  // rounds must also hold a p99 of 10 ms.
  JobRows(cfg, s, what + " (" + std::to_string(ok.load()) + " queued in " + Fixed(submitSecs, 1) + " s)", nullptr, 10);
}

// One stream of P7 inside a curl multi handle.
struct Stream {
  // curl keeps a pointer to this struct as its write target, so each one is allocated on its own
  // and does not move when the vector grows.
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  SSEParser parser;
  int events = 0;
  bool terminal = false;
  // Wall-clock time, because it is compared with a timestamp the server wrote into the event.
  std::chrono::system_clock::time_point terminalAt;
  std::string terminalData;
};

void P7(const Config& cfg, Server& s) {
  const std::string what = std::to_string(cfg.streams) + " event streams on one job emitting 100 progress events";
  const std::string target = "all within 1 s, growth ≤ 25 MB";
  Http h(s.base, s.token);
  // A gate job holds the plugin's only slot so that the measured job waits
  // until every stream is attached.
  auto gate = h.Post("/api/jobs", Dump(Json{{"cap", "benchprog.run"},
                                             {"input", {{"prompt", "gate"}, {"behave", {{"mode", "sleep"}, {"sleepMs", 600000}}}}}}));
  // 100 steps of 5 ms make the job last about half a second once it has the slot, with every step
  // sent to every stream.
  auto job = h.Post("/api/jobs", Dump(Json{{"cap", "benchprog.run"},
                                            {"input", {{"prompt", "fan-out"}, {"behave", {{"steps", 100}, {"stepMs", 5}}}}}}));
  std::string gateID, jobID;
  // A missing id is reported just below.
  if (gate.status == 202) ReadString(ParseJson(gate.body).value(), "jobId", &gateID).IgnoreError();
  if (job.status == 202) ReadString(ParseJson(job.body).value(), "jobId", &jobID).IgnoreError();
  if (gateID.empty() || jobID.empty()) {
    EmitRow(NotRun("P7", what, target, "submit failed: " + gate.body.substr(0, 100) + job.body.substr(0, 100)), cfg.table);
    return;
  }
  // Started before the first stream connects, so the growth includes the cost of the connections
  // as well as that of the events.
  RssSampler rss(s.proc->Pid());
  // One thread serves all streams through this handle, which avoids a client thread per stream.
  CURLM* multi = curl_multi_init();
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < cfg.streams; i++) {
    auto st = std::make_unique<Stream>();
    st->h = curl_easy_init();
    curl_easy_setopt(st->h, CURLOPT_URL, (s.base + "/api/jobs/" + jobID + "/events").c_str());
    curl_easy_setopt(st->h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(st->h, CURLOPT_TIMEOUT_MS, 120000L);
    st->headers = curl_slist_append(nullptr, ("X-Kavo-Token: " + s.token).c_str());
    curl_easy_setopt(st->h, CURLOPT_HTTPHEADER, st->headers);
    curl_easy_setopt(st->h, CURLOPT_WRITEDATA, st.get());
    curl_easy_setopt(st->h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* ud) -> size_t {
      auto* st = static_cast<Stream*>(ud);
      st->parser.Feed(p, size * n, [&](const SSEParser::Event& ev) {
        st->events++;
        // Only the first terminal event sets the time, so a repeated one cannot make the lag look
        // longer.
        if (IsTerminalType(ev.type) && !st->terminal) {
          st->terminal = true;
          st->terminalAt = std::chrono::system_clock::now();
          st->terminalData = ev.data;
        }
      });
      return size * n;
    });
    curl_multi_add_handle(multi, st->h);
    streams.push_back(std::move(st));
  }
  // Runs the transfers until done() holds, the limit is reached or no stream is open. running
  // starts at 1 so that the first pass takes place before curl has reported a number.
  auto Pump = [&](Duration limit, const std::function<bool()>& done) {
    auto deadline = Clock::now() + limit;
    int running = 1;
    while (Clock::now() < deadline && running > 0 && !done()) {
      curl_multi_perform(multi, &running);
      // Returns as soon as a socket is ready and after 20 ms at the latest, so the loop neither
      // spins nor delays the arrival times noticeably.
      curl_multi_poll(multi, nullptr, 0, 20, nullptr);
    }
  };
  // Every stream attached: each has its first (snapshot) event.
  Pump(seconds(90), [&] {
    for (const auto& st : streams) {
      if (st->events == 0) return false;
    }
    return true;
  });
  int attached = 0;
  for (const auto& st : streams) attached += st->events > 0;
  int64_t beforeKiB = RssKiB(s.proc->Pid());
  Log("P7: " + std::to_string(attached) + " streams attached; releasing the job");
  // Cancelling the gate job frees the plugin's slot, and the measured job starts with the streams
  // already listening.
  h.Post("/api/jobs/" + gateID + "/cancel", "{}");
  Pump(seconds(120), [&] {
    for (const auto& st : streams) {
      if (!st->terminal) return false;
    }
    return true;
  });
  int got = 0;
  double maxLag = 0;
  std::vector<double> lags, counts;
  for (const auto& st : streams) {
    // Streams that never saw the end are counted here too, so the median of events covers all of
    // them.
    counts.push_back(st->events);
    if (!st->terminal) continue;
    got++;
    auto ev = ParseJson(st->terminalData);
    std::string when;
    // no time: the parse below fails and the event is skipped
    if (ev.ok() && ev->contains("job")) ReadString((*ev)["job"], "updatedAt", &when).IgnoreError();
    auto t = ParseRFC3339(when);
    // Such a stream still counts as served in got; it only adds no lag.
    if (!t.ok()) continue;
    // The time the event arrived minus the job's updatedAt, both from the clock of the same
    // machine, in nanoseconds and then seconds.
    double lag = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         st->terminalAt.time_since_epoch()).count() - t->unix_nanos) / 1e9;
    lags.push_back(lag);
    maxLag = std::max(maxLag, lag);
  }
  // Each handle leaves the multi handle before it is destroyed, and its header list is freed only
  // after the handle that points to it.
  for (auto& st : streams) {
    curl_multi_remove_handle(multi, st->h);
    curl_easy_cleanup(st->h);
    curl_slist_free_all(st->headers);
  }
  curl_multi_cleanup(multi);
  // From KiB to decimal MB, the unit of the target: 20000 KiB are 20.48 MB.
  double growthMB = static_cast<double>(rss.PeakKiB() - rss.BaseKiB()) * 1024.0 / 1e6;
  Row r;
  r.id = "P7";
  r.what = what;
  r.figure = std::to_string(got) + "/" + std::to_string(cfg.streams) + " got it, max lag " + Fixed(maxLag, 3) +
             " s (median " + Fixed(Median(lags), 3) + " s), median " + Fixed(Median(counts), 0) + " events/stream";
  r.baseline = "-";
  r.result = "RSS " + Fixed(static_cast<double>(rss.BaseKiB()) / 1024, 1) + " → peak " +
             Fixed(static_cast<double>(rss.PeakKiB()) / 1024, 1) + " MiB (+" + Fixed(growthMB, 1) + " MB; " +
             Fixed(static_cast<double>(beforeKiB) / 1024, 1) + " MiB when attached)";
  r.target = target;
  // One stream without its terminal event is enough to fail, however small the lag of the others.
  r.pass = got == cfg.streams && maxLag <= 1.0 && growthMB <= 25.0;
  r.command = "build/release/bench/kavo_bench_e2e --only P7";
  EmitRow(r, cfg.table);
}

void P8(const Config& cfg, const std::string& root, Server& s) {
  const std::string whatDl = "output file through /api/files vs nginx";
  const std::string whatUp = "upload through /api/uploads vs nginx serving that file";
  int64_t big = static_cast<int64_t>(1024 * kMiB * cfg.scale);
  // 200 MB (decimal): with its multipart framing it stays under the
  // server's 200 MiB body cap.
  int64_t up = static_cast<int64_t>(200e6 * cfg.scale);
  std::string dir = s.outputs + "/bench";
  std::string www = root + "/www";
  std::string bigPath = dir + "/big.bin", upPath = root + "/upload.mp4";
  Err prepared = MkdirAll(dir, 0755);
  if (!prepared) prepared = MkdirAll(www, 0755);
  // Different seeds give the two files different contents, and random data rules out a gain from
  // compression.
  if (!prepared) prepared = WriteRandomFile(bigPath, big, 7);
  if (!prepared) prepared = WriteRandomFile(upPath, up, 8);
  if (prepared) {
    EmitRow(NotRun("P8", whatDl, "≥ 0.8×", prepared.Text()), cfg.table);
    return;
  }
  ::unlink((www + "/big.bin").c_str());
  ::unlink((www + "/upload.mp4").c_str());
  ::link(bigPath.c_str(), (www + "/big.bin").c_str());  // same inode, same page cache
  ::link(upPath.c_str(), (www + "/upload.mp4").c_str());
  MkdirAll(root + "/nginx", 0755).IgnoreError();  // a failure shows in nginx's start error
  auto ng = Nginx::Start(root + "/nginx", www);
  if (!ng.ok()) {
    EmitRow(NotRun("P8", whatDl, "≥ 0.8×", ng.err().Text()), cfg.table);
    return;
  }
  Http h(s.base, s.token);
  // The path travels as a query value, so slashes and special characters have to be escaped. curl
  // allocates the result, which is freed once it has been copied into the URL.
  char* esc = curl_easy_escape(h.Handle(), bigPath.c_str(), static_cast<int>(bigPath.size()));
  std::string ourURL = s.base + "/api/files?path=" + esc;
  curl_free(esc);
  std::vector<double> ours, theirs, upRate, ngUp, ngPut;
  int64_t dlGrowth = 0, upGrowth = 0;
  std::string err;
  // Every round runs the same sequence, our download, nginx's, our upload, nginx's PUT, and the
  // first recorded error ends the whole figure.
  for (int r = 0; r < cfg.runs && err.empty(); r++) {
    {
      // The block limits the sampler's life to this one transfer, so its growth is not mixed with
      // that of the upload.
      RssSampler rss(s.proc->Pid());
      h.Reset(ourURL, 600000);
      double secs = 0;
      Result<int64_t> n = int64_t{0};
      secs = TimeSeconds([&] { n = h.Download(ourURL, 600000); });
      // The length is checked because the rate below is computed from big, and a shortened body
      // would look like a faster server.
      if (!n.ok() || n.value() != big) {
        err = n.ok() ? "short download" : n.err().Text();
        break;
      }
      ours.push_back(static_cast<double>(big) / secs / 1e6);
      // The largest growth of all runs is kept, not the median, since the claim is that memory
      // stays flat every time.
      dlGrowth = std::max(dlGrowth, rss.PeakKiB() - rss.BaseKiB());
    }
    {
      Http n(ng.value()->Base(), "");
      Result<int64_t> got = int64_t{0};
      double secs = TimeSeconds([&] { got = n.Download(ng.value()->Base() + "/big.bin", 600000); });
      if (!got.ok()) {
        err = got.err().Text();
        break;
      }
      theirs.push_back(static_cast<double>(big) / secs / 1e6);
      secs = TimeSeconds([&] { got = n.Download(ng.value()->Base() + "/upload.mp4", 600000); });
      // A failure here is not an error for the figure: with no samples the median is 0, and the
      // upload row then fails on nu > 0.
      if (got.ok()) ngUp.push_back(static_cast<double>(up) / secs / 1e6);
    }
    {
      RssSampler rss(s.proc->Pid());
      Http::Resp resp;
      double secs = TimeSeconds([&] { resp = h.Upload("/api/uploads", upPath, "bench upload.mp4", 600000); });
      if (resp.err || resp.status != 200) {
        err = "upload: " + std::to_string(resp.status) + " " + resp.body.substr(0, 200) + resp.err.Text();
        break;
      }
      upRate.push_back(static_cast<double>(up) / secs / 1e6);
      upGrowth = std::max(upGrowth, rss.PeakKiB() - rss.BaseKiB());
      auto j = ParseJson(resp.body);
      std::string stored;
      if (j.ok()) ReadString(j.value(), "path", &stored).IgnoreError();  // nothing to remove then
      // The path comes from the server's answer, so a file is removed only when its name lies
      // below the outputs folder. Removing it keeps the runs from filling the disk.
      if (!stored.empty() && HasPrefix(stored, s.outputs + "/")) ::unlink(stored.c_str());
    }
    {
      // Right after ours, so both meet the same state of the machine.
      Http n(ng.value()->Base(), "");
      Http::Resp resp;
      const std::string url = ng.value()->Base() + "/put/upload-" + std::to_string(r) + ".mp4";
      double secs = TimeSeconds([&] { resp = n.Put(url, upPath, 600000); });
      // WebDAV answers 201 for a new file and 204 for a replaced one. Other answers add no sample.
      if (!resp.err && (resp.status == 201 || resp.status == 204)) ngPut.push_back(static_cast<double>(up) / secs / 1e6);
      ::unlink((www + "/put/upload-" + std::to_string(r) + ".mp4").c_str());
    }
  }
  ::unlink(bigPath.c_str());
  if (!err.empty()) {
    EmitRow(NotRun("P8", whatDl, "≥ 0.8×", err), cfg.table);
    return;
  }
  double o = Median(ours), t = Median(theirs);
  Row r;
  r.id = "P8";
  r.what = HumanBytes(static_cast<double>(big)) + " " + whatDl;
  r.figure = Fixed(o, 0) + " MB/s (RSS +" + Fixed(static_cast<double>(dlGrowth) / 1024, 1) + " MiB)";
  r.baseline = Fixed(t, 0) + " MB/s";
  r.result = Fixed(t > 0 ? o / t : 0, 2) + "×";
  r.target = "≥ 0.8×";
  r.pass = t > 0 && o / t >= 0.8;
  r.command = "build/release/bench/kavo_bench_e2e --only P8";
  EmitRow(r, cfg.table);
  double u = Median(upRate), nu = Median(ngUp);
  double growthMiB = static_cast<double>(upGrowth) / 1024;
  Row ru;
  ru.id = "P8";
  ru.what = HumanBytes(static_cast<double>(up)) + " " + whatUp;
  ru.figure = Fixed(u, 0) + " MB/s, RSS +" + Fixed(growthMiB, 1) + " MiB";
  ru.baseline = Fixed(nu, 0) + " MB/s";
  ru.result = Fixed(nu > 0 ? u / nu : 0, 2) + "×";
  ru.target = "≥ 0.8×, RSS growth ≤ 16 MiB";
  // Both conditions must hold: a fast upload that buffers the file in memory fails on the growth.
  ru.pass = nu > 0 && u / nu >= 0.8 && growthMiB <= 16;
  ru.command = "build/release/bench/kavo_bench_e2e --only P8";
  EmitRow(ru, cfg.table);
  // An upload writes every byte into newly allocated page cache, which a
  // download of a cached file never does; on a virtual machine that hands
  // freed memory back to its host, those pages cost a fault on the host
  // each, at a price that follows the host's load. nginx storing the same
  // upload pays the same price, so this ratio holds under load.
  double np = Median(ngPut);
  Row rp;
  rp.id = "P8";
  rp.what = HumanBytes(static_cast<double>(up)) + " upload through /api/uploads vs nginx storing the same bytes (WebDAV PUT)";
  rp.figure = Fixed(u, 0) + " MB/s";
  // Without a successful PUT the ratio is shown as 0.00× and the row fails, while the other two
  // rows keep their results.
  rp.baseline = ngPut.empty() ? "not run" : Fixed(np, 0) + " MB/s";
  rp.result = Fixed(np > 0 ? u / np : 0, 2) + "×";
  rp.target = "≥ 0.8×";
  rp.pass = np > 0 && u / np >= 0.8;
  rp.command = "build/release/bench/kavo_bench_e2e --only P8";
  EmitRow(rp, cfg.table);
}

int Main(int argc, char** argv) {
  Args args(argc, argv);
  Config cfg;
  // The current value is passed as the default, so a missing or unreadable argument leaves the
  // setting from Config.
  cfg.bin = args.Str("bin", cfg.bin);
  cfg.scale = args.Num("scale", cfg.scale);
  cfg.runs = static_cast<int>(args.Num("runs", cfg.runs));
  cfg.secs = static_cast<int>(args.Num("secs", cfg.secs));
  cfg.jobs = static_cast<int>(args.Num("jobs", cfg.jobs));
  cfg.queued = static_cast<int>(args.Num("queued", cfg.queued));
  cfg.streams = static_cast<int>(args.Num("streams", cfg.streams));
  cfg.table = args.Str("table", "");
  cfg.keepLogs = args.Has("keep-logs");
  for (const auto& id : Split(args.Str("only", ""), ",")) {
    // Blanks around the names are removed, so "P1, P3" works. Without --only nothing is inserted,
    // and Want then accepts every figure.
    if (!TrimSpace(id).empty()) cfg.only.insert(TrimSpace(id));
  }
  // These bounds keep the loops, the file sizes and the number of sockets finite; a value outside
  // them ends the program before anything has been started.
  if (cfg.scale <= 0 || cfg.scale > 4 || cfg.runs < 1 || cfg.runs > 20 || cfg.secs < 1 || cfg.secs > 120 ||
      cfg.jobs < 1 || cfg.jobs > 100000 || cfg.queued < 0 || cfg.queued > 20000 || cfg.streams < 1 ||
      cfg.streams > 5000) {
    std::cerr << "kavo_bench_e2e: argument out of range (see the header of bench/e2e.cpp)\n";
    return 2;
  }
  if (::access(cfg.bin.c_str(), X_OK) != 0) {
    std::cerr << "kavo_bench_e2e: " << cfg.bin << " is not an executable (make build)\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Has to precede the first server start, because children inherit the limit. In P7 each stream
  // needs a descriptor both here and in the server.
  RaiseFileLimit();
  // Done while there is only one thread, since the global set-up of curl is not thread-safe in
  // every build.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TempDir tmp("kavo-bench-e2e");
  const std::string root = tmp.Path();
  Log("working in " + root);

  // Server A: exactly the ten catalogue plugins (P6, P1, P3).
  std::string catalogue = root + "/plugins-a";
  if (Err e = InstallCatalogue(catalogue)) {
    std::cerr << "kavo_bench_e2e: install plugins: " << e.Text() << "\n";
    return 1;
  }
  // P6 starts and stops its own servers, so it runs before server A exists.
  if (cfg.Want("P6")) P6(cfg, root, catalogue);
  if (cfg.Want("P1") || cfg.Want("P3")) {
    auto s = StartServer(cfg, root, catalogue, "a");
    if (!s.ok()) {
      if (cfg.Want("P1")) EmitRow(NotRun("P1", "GET /api/caps vs nginx", "≥ 0.5×", s.err().Text()), cfg.table);
      if (cfg.Want("P3")) EmitRow(NotRun("P3", "jobs through HTTP", "≥ 1000 jobs/s", s.err().Text()), cfg.table);
    } else {
      // P1 comes before P3, so the capability list is measured on a server that has not yet worked
      // through thousands of jobs.
      if (cfg.Want("P1")) P1(cfg, root, *s.value());
      std::vector<Round> rounds;
      if (cfg.Want("P3")) P3(cfg, *s.value(), &rounds);
      StopServer(s.value(), root, seconds(30));
    }
  }

  // Server B: the catalogue plus a slow plugin and a progress plugin (P7,
  // P8, then P3 with the queue, which leaves thousands of jobs behind).
  if (cfg.Want("P7") || cfg.Want("P8") || (cfg.Want("P3") && cfg.queued > 0)) {
    std::string plugins = root + "/plugins-b";
    Err e = InstallCatalogue(plugins);
    // One slot each for the two extra plugins: the slow one has to build up a queue, and in P7 the
    // gate job has to be able to block the measured one.
    if (!e) e = InstallPlugin(plugins, "bench-slow", {"benchslow.sleep"}, Json{{"journal", false}}, 1);
    if (!e) e = InstallPlugin(plugins, "bench-prog", {"benchprog.run"}, Json{{"journal", false}}, 1);
    if (e) {
      std::cerr << "kavo_bench_e2e: install plugins: " << e.Text() << "\n";
      return 1;
    }
    auto s = StartServer(cfg, root, plugins, "b");
    if (!s.ok()) {
      for (const char* id : {"P7", "P8"}) {
        if (cfg.Want(id)) EmitRow(NotRun(id, "server B", "-", s.err().Text()), cfg.table);
      }
    } else {
      if (cfg.Want("P7")) P7(cfg, *s.value());
      if (cfg.Want("P8")) P8(cfg, root, *s.value());
      if (cfg.Want("P3") && cfg.queued > 0) P3Queued(cfg, *s.value());
      StopServer(s.value(), root, seconds(60));
    }
  }
  // By now the servers have been stopped, so their reader threads have flushed the logs.
  if (cfg.keepLogs) {
    // best effort: the logs are kept for a look after the run
    RunShell("mkdir -p build/bench-logs && cp " + root + "/*.log build/bench-logs/ 2>/dev/null", seconds(30))
        .IgnoreError();
  }
  // Catches plugins of a server whose start failed halfway, which never went through StopServer.
  KillLeftovers(root);
  curl_global_cleanup();
  return 0;
}

}  // namespace
}  // namespace kavo::bench

int main(int argc, char** argv) { return kavo::bench::Main(argc, argv); }
