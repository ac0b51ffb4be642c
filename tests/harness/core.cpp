// The program launcher, temporary folders and helper programs.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/base/text.h"
#include "core/platform/fs.h"
#include "tests/harness/harness.h"

namespace kavo::e2e {

namespace {

using std::chrono::milliseconds;

// The line the program prints once it serves (the URL follows it).
constexpr char kServingLine[] = "Kavo Media Core đang chạy: ";
// How much of its output is kept in memory.
constexpr size_t kOutputKeep = size_t{1} << 20;

}  // namespace

// ---- folders and helper programs ----------------------------------------------------

Err CopyTree(const std::string& from, const std::string& to) {
  // The error_code form makes a failed copy come back as an Err; the other overload of copy would
  // throw out of the test.
  std::error_code ec;
  std::filesystem::copy(from, to,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                        ec);
  if (ec) return Errorf("copy %s to %s: %s", from.c_str(), to.c_str(), ec.message().c_str());
  return Err();
}

std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // A root that can't be opened sets ec, so the loop never starts and the result is empty. An
  // error during the walk ends it early and keeps what was found so far.
  std::filesystem::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    out.push_back(std::filesystem::relative(it->path(), root, ec).string());
  }
  // Directory order is unspecified, so sorting is what makes two listings comparable.
  std::sort(out.begin(), out.end());
  return out;
}

Err RunProgram(const std::vector<std::string>& argv, Duration limit) {
  if (argv.empty()) return Err::New("run: no program");
  platform::SpawnOptions o;
  auto path = platform::LookPath(argv[0]);
  if (!path.ok()) return path.err();
  o.path = *path;
  // Only the arguments go here, without the program name: {"tar", "-xf", "a"} gives the looked-up
  // path of tar and args {"-xf", "a"}.
  o.args.assign(argv.begin() + 1, argv.end());
  o.env = platform::Environ();
  platform::RunResult r;
  if (Err e = platform::RunCaptured(o, limit, &r)) return Wrapf(e, "%s (output: %s)", argv[0].c_str(), r.output.c_str());
  return Err();
}

// ---- the program --------------------------------------------------------------------

std::string CoreBinary() {
  // KAVO_MEDIA_BIN: another build of the program (benchmarks compare two).
  const std::string other = platform::GetEnv("KAVO_MEDIA_BIN");
  // A variable set to the empty string counts as unset and gives the path built in through the
  // macro.
  return other.empty() ? KAVO_MEDIA_BIN : other;
}

class CoreProcess::Impl {
 public:
  // After an explicit Stop this does nothing, because stopped_ is already set.
  ~Impl() { Stop(std::chrono::seconds(5)); }

  Err Start(const CoreOptions& o) {
    platform::SpawnOptions so;
    so.path = o.bin;
    // Port 0 lets the kernel pick a free port, so several programs can run at once. The real port
    // is known only from the serving line.
    so.args = {"--no-browser", "--addr", "127.0.0.1:0"};
    if (!o.plugins.empty()) {
      so.args.push_back("--plugins-dir");
      so.args.push_back(o.plugins);
    }
    so.args.insert(so.args.end(), o.args.begin(), o.args.end());
    for (const auto& e : platform::Environ()) {
      // Nothing of the caller's own set-up leaks in.
      if (HasPrefix(e, "KAVO_") || (!o.tmpdir.empty() && HasPrefix(e, "TMPDIR="))) continue;
      so.env.push_back(e);
    }
    // These are added after the filter above, which would otherwise drop them for their KAVO_
    // prefix. The entries of o.env skip the filter for the same reason, so a test can set KAVO_
    // names itself.
    so.env.push_back("KAVO_MEDIA_HOME=" + o.home);
    so.env.push_back("KAVO_MEDIA_OUTPUTS=" + o.outputs);
    if (!o.tmpdir.empty()) so.env.push_back("TMPDIR=" + o.tmpdir);
    for (const auto& e : o.env) so.env.push_back(e);
    so.merge_stderr = true;
    log_path_ = o.log_path;
    auto child = platform::Spawn(so);
    if (!child.ok()) return Wrap(child.err(), "start " + o.bin);
    child_ = std::move(child).value();
    // Starts only once child_ and log_path_ are set, since Drain reads both without the lock.
    // Reading all the time also keeps the program from blocking on a full pipe.
    reader_ = std::thread([this] { Drain(); });
    return Err();
  }

  // The text after `needle` up to the end of its line, once printed.
  Result<std::string> WaitLine(const std::string& needle, Duration limit) {
    // One deadline is fixed for the whole wait, so output that keeps arriving can't extend it.
    const TimePoint deadline = Clock::now() + limit;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      size_t at = text_.find(needle);
      if (at != std::string::npos) {
        size_t end = text_.find('\n', at);
        // Drain appends blocks that may end in mid-line, so a match counts only once its newline
        // is there. If "...:80" came first and "80\n" later, an early return would give port 80
        // instead of 8080.
        if (end != std::string::npos) return text_.substr(at + needle.size(), end - at - needle.size());
      }
      if (ended_ || cv_.wait_until(l, deadline) == std::cv_status::timeout) {
        return Errorf("the program did not print \"%s\" (output: %s)", needle.c_str(), text_.c_str());
      }
    }
  }

  std::string Output() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }

  std::string LogTail(size_t bytes) {
    std::string text;
    // text_ holds the beginning of the output, so after a long run its real end is only in the log
    // file. A log that can't be read gives an empty string.
    if (log_path_.empty()) {
      text = Output();
    } else {
      auto file = ReadFile(log_path_);
      if (file.ok()) text = std::move(file).value();
    }
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
  }

  bool Alive() {
    if (stopped_ || !child_) return false;
    platform::ExitStatus st;
    return !child_->TryWaitExit(&st);
  }

  // After Stop the pid is reaped and may be reused: no more signals then.
  bool Terminate(Duration limit, platform::ExitStatus* st) {
    if (stopped_ || !child_) return false;
    return TermAndWait(limit, st);
  }

  // stopped_ stays false here, so a later Stop still kills the group, joins the reader and
  // releases the child.
  void Kill() {
    if (stopped_ || !child_) return;
    ::kill(child_->Pid(), SIGKILL);
    child_->WaitExit();
  }

  void Stop(Duration grace) {
    if (stopped_ || !child_) return;
    stopped_ = true;
    // The program is its own group leader; SIGTERM reaches only it, and it
    // stops its plugins itself.
    platform::ExitStatus st;
    if (!child_->TryWaitExit(&st)) (void)TermAndWait(grace, &st);
    // Runs even when the program ended in time, because helpers in its group may have outlived it.
    child_->KillGroup();
    child_->WaitExit();
    // Must come before the join: a process outside the group could still hold the write end of the
    // pipe and keep Drain waiting in Read.
    child_->stdout_r.Interrupt();
    if (reader_.joinable()) reader_.join();
    // Comes last, as the reader uses child_ until it has been joined.
    child_->Release();
  }

  pid_t Pid() const { return child_ ? child_->Pid() : -1; }

 private:
  bool TermAndWait(Duration limit, platform::ExitStatus* st) {
    ::kill(child_->Pid(), SIGTERM);
    const TimePoint deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (child_->TryWaitExit(st)) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  void Drain() {
    std::ofstream log;
    if (!log_path_.empty()) log.open(log_path_, std::ios::app);
    char buf[16384];
    for (;;) {
      auto n = child_->stdout_r.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      // Written before mu_ is taken, so slow file output doesn't hold up Output or WaitLine.
      if (log.is_open()) log.write(buf, static_cast<std::streamsize>(*n));
      std::lock_guard<std::mutex> l(mu_);
      // The size is tested before the append, so text_ can pass the limit by almost one buffer:
      // from 1048575 bytes a full read takes it to 1064959. Later output is still read and logged,
      // just not kept here.
      if (text_.size() < kOutputKeep) text_.append(buf, *n);
      cv_.notify_all();
    }
    if (log.is_open()) log.flush();
    std::lock_guard<std::mutex> l(mu_);
    // Set under the mutex, so WaitLine can't test the flag and then miss the wake-up before it
    // starts waiting.
    ended_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<platform::Child> child_;
  std::thread reader_;
  std::string log_path_;  // set before the reader starts
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  bool stopped_ = false;
};

CoreProcess::CoreProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr needs the complete Impl to delete it.
CoreProcess::~CoreProcess() = default;

Result<std::unique_ptr<CoreProcess>> CoreProcess::Start(const CoreOptions& opts) {
  auto impl = std::make_unique<Impl>();
  if (Err e = impl->Start(opts)) return e;
  // From here on, each early return destroys impl, which stops the program that was started.
  auto line = impl->WaitLine(kServingLine, opts.start_limit);
  if (!line.ok()) return line.err();
  std::string url = TrimSpace(*line);
  size_t colon = url.rfind(':');
  int port = colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
  if (!HasPrefix(url, "http://127.0.0.1:") || port <= 0) return Errorf("unexpected address %s", url.c_str());
  auto token = ReadFile(JoinPath(opts.home, "local.token"));
  if (!token.ok()) return Wrap(token.err(), "read the local token");
  // The constructor is private, so make_unique can't be used.
  std::unique_ptr<CoreProcess> p(new CoreProcess(std::move(impl)));
  p->host_ = "127.0.0.1";
  p->port_ = port;
  p->token_ = TrimSpace(*token);
  return p;
}

pid_t CoreProcess::Pid() const { return impl_->Pid(); }
bool CoreProcess::Alive() { return impl_->Alive(); }
std::string CoreProcess::Output() { return impl_->Output(); }
std::string CoreProcess::LogTail(size_t bytes) { return impl_->LogTail(bytes); }
bool CoreProcess::Terminate(Duration limit, platform::ExitStatus* st) { return impl_->Terminate(limit, st); }
void CoreProcess::Kill() { impl_->Kill(); }
void CoreProcess::Stop(Duration grace) { impl_->Stop(grace); }

}  // namespace kavo::e2e
