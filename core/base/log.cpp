/*
 * Formats log records as key=value lines and hands them to a sink. Log checks the level, builds
 * the line with FormatLogLine, puts the prefix in front and calls the sink once per record. Copies
 * of a Logger share one constant State and Log takes no lock, so a sink used from several threads
 * must do its own locking, as the one made by Stderr does.
 */
#include "core/base/log.h"

#include <cstdio>

#include "core/base/mutex.h"
#include "core/base/text.h"
#include "core/base/time.h"

namespace kavo {

LogAttr::LogAttr(std::string k, double v) : key(std::move(k)), value(FormatFloatG(v)) {}
LogAttr::LogAttr(std::string k, std::chrono::nanoseconds d) : key(std::move(k)), value(FormatDuration(d)) {}

struct Logger::State {
  Sink sink;
  LogLevel min;
  std::string prefix;
};

namespace {

const char* LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

// A value is quoted when it is empty or holds a space, '=', '"' or anything
// that is not plainly printable.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  // unsigned char keeps bytes from 0x80 up positive; as signed chars they would compare below ' '
  // and force quotes on all non-ASCII text.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
  }
  return !ValidUtf8(s);
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    out += Quote(v);
  } else {
    out += v;
  }
}

}  // namespace

std::string FormatLogLine(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs,
                          bool with_time) {
  std::string line;
  line.reserve(128);
  if (with_time) {
    line += "time=";
    line += FormatRFC3339Millis(Now());
    line += ' ';
  }
  line += "level=";
  line += LevelName(level);
  line += " msg=";
  AppendValue(line, msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    AppendValue(line, a.value);
  }
  line += '\n';
  return line;
}

Logger Logger::ToSink(Sink sink, LogLevel min, std::string prefix) {
  Logger l;
  // `sink` must hold a callable, as Log calls it without a check.
  l.s_ = std::make_shared<const State>(State{std::move(sink), min, std::move(prefix)});
  return l;
}

Logger Logger::Stderr(LogLevel min, std::string prefix) {
  // Serialises whole lines from every logger of the process.
  static Mutex* write_mu = new Mutex();
  // write_mu is never deleted, so a logger used while statics are being destroyed still finds it.
  return ToSink(
      [](std::string_view line) {
        MutexLock l(write_mu);
        // Standard error is unbuffered: the whole line goes out now.
        (void)std::fwrite(line.data(), 1, line.size(), stderr);
      },
      min, std::move(prefix));
}

bool Logger::Enabled(LogLevel level) const {
  // A default-constructed Logger has no state and is off at every level. With kWarn (4) as the
  // minimum, kInfo (0) is dropped and kError (8) passes.
  return s_ && static_cast<int>(level) >= static_cast<int>(s_->min);
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  if (!Enabled(level)) return;
  std::string line = s_->prefix + FormatLogLine(level, msg, attrs, true);
  s_->sink(line);
}

}  // namespace kavo
