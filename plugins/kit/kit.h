// The plugin side of "kavo-sidecar/1": JSON-RPC 2.0 over standard input and
// output, one compact message per line.
//
// A plugin registers a handler per capability (and per extra method), then
// calls Plugin::Run, which answers describe / health / cancel / shutdown by
// itself and runs every generate and method call on a worker thread of its
// own. A handler reports progress through its Job, checks Job::Cancelled
// between steps, runs external programs with RunProgram (an argument vector,
// never a shell; the program's process group is killed on cancel) and writes
// its files through OutputFile (".part" first, renamed when complete).
//
// Standard output belongs to the protocol: Run moves it to a private
// descriptor and points descriptor 1 at standard error, so a library that
// prints never breaks a line of the protocol. Log lines go to standard error,
// which the core keeps in the plugin's log file.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavo::kit {

using Json = nlohmann::ordered_json;

// Error codes a plugin answers with (the core passes them through).
inline constexpr int kCodeCancelled = -32001;
inline constexpr int kCodeInvalidParams = -32602;
inline constexpr int kCodePlugin = -32003;  // a refusal of the plugin's own (shown to the user)
inline constexpr int kCodeTransient = -32010;
inline constexpr int kCodeInternal = -32099;

// A failed request: the JSON-RPC error object the core receives.
struct Failure {
  int code = kCodeInternal;
  std::string message;       // English machine text: a reason word, maybe ": " and detail
  std::string user_message;  // Vietnamese, shown to the user
  bool retryable = false;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;  // input path, Vietnamese rule text

  Json ToJson() const;

  static Failure Cancelled();
  // -32602 "invalid_params" naming one input field.
  static Failure InvalidField(const std::string& field, const std::string& message);
  static Failure Internal(const std::string& detail, const std::string& user_message);
};

// A value or a Failure.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Expected(Failure failure) : failure_(std::move(failure)) {}  // NOLINT
  bool ok() const { return value_.has_value(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const T* operator->() const { return &*value_; }
  const T& operator*() const { return *value_; }
  const Failure& failure() const { return *failure_; }

 private:
  std::optional<T> value_;
  std::optional<Failure> failure_;
};

// An empty success.
struct Done {};
using Status = Expected<Done>;

// Set once, read by every step of a job (and by RunProgram's wait loop).
class CancelFlag {
 public:
  void Cancel() { cancelled_.store(true); }
  bool Cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

// ---- logging (standard error) ----------------------------------------------------------

enum class Level { kDebug, kInfo, kWarn, kError };
// One line: time=... level=INFO msg="..." key=value ... Never pass secrets.
void Log(Level level, const std::string& message,
         const std::vector<std::pair<std::string, std::string>>& attrs = {});

// ---- external programs ------------------------------------------------------------------

struct ProgramResult {
  int exit_code = 0;        // 128 + signal number when a signal ended it
  std::string stderr_tail;  // the last 4 KiB it wrote to standard error
};

// Runs argv[0] (looked up in PATH) with exactly these arguments, in a new
// process group, standard input from /dev/null. Every line the program
// writes to standard output is handed to `on_line` (may be empty). When
// `cancel` is set the whole group is killed and Failure::Cancelled comes
// back; a program that cannot be started is an internal failure. A non-zero
// exit is NOT a failure here: the caller decides from exit_code.
Expected<ProgramResult> RunProgram(const std::vector<std::string>& argv, const CancelFlag& cancel,
                                   const std::function<void(const std::string&)>& on_line = {});

// ---- output files ---------------------------------------------------------------------

// A file being written: PartPath() while it grows, FinalPath() once Commit
// renames it. Dropped without Commit, the ".part" file is deleted.
class OutputFile {
 public:
  // Reserves "<dir>/<stem><ext>" (or "<stem>-2<ext>", ... when taken) and
  // creates its ".part" file exclusively. `stem` is reduced to ASCII
  // letters, digits, "-" and "_"; `ext` includes its dot (".wav").
  static Expected<OutputFile> Create(const std::string& dir, const std::string& stem, const std::string& ext);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  const std::string& PartPath() const { return part_; }
  const std::string& FinalPath() const { return final_; }
  Status Write(const std::string& bytes);  // replaces the ".part" content
  Status Commit();                         // flushes and renames to FinalPath

 private:
  OutputFile(std::string part, std::string final_path) : part_(std::move(part)), final_(std::move(final_path)) {}
  std::string part_;
  std::string final_;
  bool committed_ = false;
};

// The size of a file in bytes (0 when it cannot be read).
int64_t FileSize(const std::string& path);

// The first `max_bytes` of a regular file ("" when it is not one or cannot
// be read): enough to read a format's header without loading the file.
std::string ReadHead(const std::string& path, size_t max_bytes);

// Replaces a file whole (written beside it, then renamed). `owner_only`
// creates it with mode 0600 from the start: for anything secret.
bool WriteFileAtomic(const std::string& path, const std::string& bytes, bool owner_only);

// A file input the user picked: any absolute path to an existing regular
// file. Anything else (relative names, "-y", "http:...", "pipe:1", folders,
// devices, missing files) is refused with a field error naming `field`.
Expected<std::string> CheckInputFile(const std::string& field, const Json& value);

// ---- requests -------------------------------------------------------------------------

// One generate request, handed to a capability handler on its own thread.
class Job {
 public:
  using Sender = std::function<void(const Json&)>;
  // From the generate params; `send` writes one protocol message.
  Job(const Json& params, std::shared_ptr<CancelFlag> cancel, Sender send);

  const std::string& Id() const { return id_; }
  const std::string& Capability() const { return capability_; }
  const Json& Input() const { return input_; }
  const std::string& OutputDir() const { return output_dir_; }
  int64_t DeadlineMs() const { return deadline_ms_; }

  // Sends a "progress" notification (pct 0..100; -1 for "unknown").
  void Progress(const std::string& stage, int pct, const std::string& message = "") const;
  bool Cancelled() const { return cancel_->Cancelled(); }
  const CancelFlag& Cancel() const { return *cancel_; }

 private:
  std::shared_ptr<CancelFlag> cancel_;
  Sender send_;
  std::string id_, capability_, output_dir_;
  Json input_ = Json::object();
  int64_t deadline_ms_ = 0;
};

using Outcome = Expected<Json>;
using CapabilityHandler = std::function<Outcome(Job&)>;
using MethodHandler = std::function<Outcome(const Json& params)>;

class Plugin {
 public:
  Plugin();
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  void OnCapability(const std::string& id, CapabilityHandler handler);
  void OnMethod(const std::string& name, MethodHandler handler);
  // Run once before describe is answered; a returned reason makes describe
  // answer "ready": false with that reason (for example a missing program).
  void OnStartCheck(std::function<std::optional<std::string>()> check);

  // The plugin's private data folder ($KAVO_DATA_DIR) and its own folder
  // (the one holding manifest.json).
  const std::string& DataDir() const;
  const std::string& PluginDir() const;

  // Serves standard input until it ends or "shutdown" arrives; returns the
  // process exit code. Reads manifest.json from the plugin folder.
  int Run();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavo::kit
