// Structured logger: one line per record on standard error in key=value form,
//   time=2026-12-15T06:14:24.123+07:00 level=INFO msg="plugin ready" plugin=kavo-echo
// A default-constructed Logger discards everything. Secrets are never passed
// to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/err.h"

namespace kavo {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One key=value attribute. Values are rendered when the attribute is built.
struct LogAttr {
  std::string key;
  std::string value;

  LogAttr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  LogAttr(std::string k, const Err& e) : key(std::move(k)), value(e ? e.Text() : "<nil>") {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  LogAttr(std::string k, double v);
  LogAttr(std::string k, std::chrono::nanoseconds d);
  template <typename I, typename = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
  LogAttr(std::string k, I v) : key(std::move(k)), value(std::to_string(v)) {}
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  Logger() = default;  // discards
  // Writes to standard error, dropping records below `min`. `prefix` starts
  // every line (the MCP server's "kavo-mcp ").
  static Logger Stderr(LogLevel min, std::string prefix = "");
  // Writes each formatted line (with its line break) to `sink`.
  static Logger ToSink(Sink sink, LogLevel min, std::string prefix = "");

  bool Enabled(LogLevel level) const;
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, msg, attrs);
  }

 private:
  struct State;
  std::shared_ptr<const State> s_;
};

// Formats one record the way the logger writes it (without the time when
// `with_time` is false, for tests).
std::string FormatLogLine(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs,
                          bool with_time);

}  // namespace kavo
