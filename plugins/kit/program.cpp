// Failures, log lines, external programs and output files.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

#include "plugins/kit/kit.h"
#include "plugins/kit/platform.h"

namespace kavo::kit {

// ---- failures -------------------------------------------------------------------------

Json Failure::ToJson() const {
  // Retryable and userMessage are present in each failure, while reason and fields appear only
  // when they hold something, so a reader of this JSON must treat those two as optional.
  Json data = {{"retryable", retryable}, {"userMessage", user_message}};
  if (!reason.empty()) data["reason"] = reason;
  if (!fields.empty()) {
    Json list = Json::array();
    for (const auto& [field, text] : fields) list.push_back({{"field", field}, {"message", text}});
    data["fields"] = list;
  }
  return {{"code", code}, {"message", message}, {"data", data}};
}

Failure Failure::Cancelled() { return Failure{kCodeCancelled, "cancelled", "Đã huỷ", false, "", {}}; }

Failure Failure::InvalidField(const std::string& field, const std::string& message) {
  return Failure{kCodeInvalidParams, "invalid_params", "Tham số không hợp lệ: " + message, false, "", {{field, message}}};
}

Failure Failure::Internal(const std::string& detail, const std::string& user_message) {
  return Failure{kCodeInternal, "internal_error: " + detail, user_message, false, "", {}};
}

// ---- logging --------------------------------------------------------------------------

namespace {

std::mutex log_mutex;  // one log line at a time

// Gives back a value that stays one token in a key=value line. An empty value becomes "" so that
// the key is not left bare, and a=b becomes "a=b" in quotes because its equals sign would read as
// another pair.
std::string QuoteIfNeeded(const std::string& v) {
  bool plain = !v.empty();
  for (char c : v) {
    // The cast matters where char is signed: the bytes of accented UTF-8 letters would be negative
    // there, count as below 0x20 and be taken for control characters.
    if (c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20) plain = false;
  }
  if (plain) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // A raw line break would split one entry into two log lines, so it is written as a backslash
      // and an n; other control characters become a space and cannot be recovered.
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

void Log(Level level, const std::string& message, const std::vector<std::pair<std::string, std::string>>& attrs) {
  // Indexed by the numeric value of Level, so the order here has to follow the enum.
  static const char* names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = std::string("time=") + stamp + " level=" + names[static_cast<int>(level)] +
                     " msg=" + QuoteIfNeeded(message);
  for (const auto& [key, value] : attrs) line += " " + key + "=" + QuoteIfNeeded(value);
  line += "\n";
  // Taken only once the line is complete, so threads format in parallel and wait for each other
  // just for the write to stderr.
  std::lock_guard<std::mutex> lock(log_mutex);
  platform::WriteAll(2, line.data(), line.size());
}

// ---- external programs ----------------------------------------------------------------

Expected<ProgramResult> RunProgram(const std::vector<std::string>& argv, const CancelFlag& cancel,
                                   const std::function<void(const std::string&)>& on_line) {
  if (cancel.Cancelled()) return Failure::Cancelled();
  platform::Child child;
  std::string error;
  if (!platform::Spawn(argv, &child, &error)) {
    return Failure::Internal("start " + (argv.empty() ? std::string() : argv[0]) + ": " + error,
                             "Không chạy được chương trình " + (argv.empty() ? std::string() : argv[0]));
  }
  constexpr size_t kTail = 4096;
  // Slot 0 is the program's output and slot 1 its error stream. A slot turns to -1 once its pipe
  // is closed, and the loop runs until both have.
  int fds[2] = {child.out_fd, child.err_fd};
  std::string pending, tail;
  bool killed = false;
  char buf[16384];
  while (fds[0] >= 0 || fds[1] >= 0) {
    if (!killed && cancel.Cancelled()) {
      platform::KillGroup(child.pid);  // the pipes then reach their end
      killed = true;
    }
    bool ready[2];
    platform::WaitReadable(fds, ready, 50);
    for (int i = 0; i < 2; i++) {
      if (!ready[i]) continue;
      long n = platform::ReadSome(fds[i], buf, sizeof(buf));
      // Zero (end of the stream) and a negative result (a failed read) are handled alike: this
      // pipe is finished, the other goes on.
      if (n <= 0) {
        platform::CloseFd(fds[i]);
        fds[i] = -1;
        continue;
      }
      if (i == 1) {
        tail.append(buf, static_cast<size_t>(n));
        // Keeps the newest bytes only: 4000 held plus 1000 read makes 5000, so the first 904 go
        // and 4096 stay.
        if (tail.size() > kTail) tail.erase(0, tail.size() - kTail);
        continue;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0, nl;
      // A read can end in the middle of a line. After "a\nb" the callback gets "a" without its
      // line break, and "b" waits in pending for the next read.
      while ((nl = pending.find('\n', start)) != std::string::npos) {
        // After a cancel the output is still read and split, so the pipes drain to their end, but
        // no more lines are reported.
        if (on_line && !killed) on_line(pending.substr(start, nl - start));
        start = nl + 1;
      }
      pending.erase(0, start);
      if (pending.size() > 1 << 20) pending.clear();  // no line is that long; drop the junk
    }
  }
  // Whatever the program left behind in its group goes with it.
  platform::KillGroup(child.pid);
  // The exit code is not judged here: a program that ends with an error still yields a
  // ProgramResult, and the caller has to look at its code and the stderr tail.
  int code = platform::WaitExit(child.pid);
  if (killed) return Failure::Cancelled();
  // A last line that had no line break is still in pending and is delivered here.
  if (on_line && !pending.empty()) on_line(pending);
  return ProgramResult{code, tail};
}

// ---- output files ---------------------------------------------------------------------

int64_t FileSize(const std::string& path) { return platform::FileSize(path); }

std::string ReadHead(const std::string& path, size_t max_bytes) {
  std::string head;
  // A file that cannot be read and an empty one both give an empty string, so callers cannot tell
  // them apart.
  return platform::ReadFile(path, &head, max_bytes) ? head : std::string();
}

bool WriteFileAtomic(const std::string& path, const std::string& bytes, bool owner_only) {
  return platform::WriteFileReplace(path, bytes, owner_only);
}

Expected<std::string> CheckInputFile(const std::string& field, const Json& value) {
  if (!value.is_string()) return Failure::InvalidField(field, "cần đường dẫn tệp");
  // A JSON string may contain a NUL, where C file calls would stop reading the path; the check
  // below refuses it so that the path checked is the path used.
  std::string path = value.get<std::string>();
  // Only an absolute path names a local file for every program it reaches:
  // a relative one may read as an option ("-y") or a protocol ("pipe:").
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    return Failure::InvalidField(field, "cần đường dẫn tuyệt đối tới tệp");
  }
  if (!platform::Exists(path)) return Failure::InvalidField(field, "không tìm thấy tệp");
  if (!platform::IsRegularFile(path)) return Failure::InvalidField(field, "không phải tệp thông thường");
  return path;
}

// Reserves a name by creating "<name>.part" exclusively; the final name appears only on Commit.
// With "merged" and ".mp4" it tries merged.mp4, then merged-2.mp4, and so on up to 999.
Expected<OutputFile> OutputFile::Create(const std::string& dir, const std::string& stem, const std::string& ext) {
  if (dir.empty()) return Failure::Internal("no output folder", "Core không gửi thư mục đầu ra");
  std::string clean;
  for (char c : stem) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // Unwanted characters are dropped, not replaced, so "a b/c" becomes "abc"; what lies beyond 60
    // kept characters is ignored.
    if (ok && clean.size() < 60) clean += c;
  }
  // A leading dash could make the name look like an option, so "-x" becomes "output-x"; a stem
  // with nothing left becomes "output".
  if (clean.empty() || clean[0] == '-') clean = "output" + clean;
  std::string base = dir.back() == '/' ? dir : dir + "/";
  for (int n = 1; n < 1000; n++) {
    std::string name = n == 1 ? clean + ext : clean + "-" + std::to_string(n) + ext;
    std::string final_path = base + name;
    if (platform::Exists(final_path)) continue;
    std::string part = final_path + ".part";
    if (platform::CreateExclusive(part)) return OutputFile(part, final_path);
  }
  return Failure::Internal("cannot reserve an output file in " + dir, "Không tạo được tệp đầu ra");
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : part_(std::move(other.part_)), final_(std::move(other.final_)), committed_(other.committed_) {
  other.committed_ = true;  // the moved-from object owns nothing
}

// Each early return between Create and Commit relies on this to clear away the partial file. A
// scratch file is simply never committed and vanishes with its object.
OutputFile::~OutputFile() {
  if (!committed_) platform::RemoveFile(part_);
}

Status OutputFile::Write(const std::string& bytes) {
  if (!platform::WriteFileReplace(part_, bytes, false)) {
    return Failure::Internal("write " + part_, "Không ghi được tệp đầu ra");
  }
  return Done{};
}

// Syncing comes before the rename so that the final name does not appear ahead of its contents. If
// either step fails, committed_ stays false and the destructor removes the partial file.
Status OutputFile::Commit() {
  if (!platform::SyncFile(part_) || !platform::Rename(part_, final_)) {
    return Failure::Internal("finish " + final_, "Không ghi được tệp đầu ra");
  }
  committed_ = true;
  return Done{};
}

}  // namespace kavo::kit
