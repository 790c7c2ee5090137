// The log: one key=value line per record on standard error, written in one write(2) under a
// lock:  time=2026-12-15T05:54:28.123+01:00 level=WARN msg=poll err="fetch detections: ..."
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace platform::log {

enum class Level { kDebug, kInfo, kWarn, kError };
std::string_view LevelName(Level level);  // "DEBUG", "INFO", "WARN", "ERROR"

// The value as written on a line: bare, or in double quotes with Go-style backslash escapes
// when it is empty or holds a space, "=", a double quote, a control byte, or a non-ASCII
// character that is invalid UTF-8, white space or not printable.
std::string FormatValue(std::string_view value);
bool NeedsQuoting(std::string_view value);

// RFC 3339 local time with milliseconds: 2026-12-15T05:54:28.123Z, or +05:30 / -08:00 for a
// zone with an offset. Uses the process's local-time setting (TZ).
std::string FormatTime(std::chrono::system_clock::time_point t);

// The whole line, line feed included.
std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::string_view err);

class Logger {
 public:
  explicit Logger(int fd = 2) : fd_(fd) {}
  // Writes one record with the single attribute "err".
  void Log(Level level, std::string_view msg, std::string_view err);
  void Warn(std::string_view msg, std::string_view err) { Log(Level::kWarn, msg, err); }
  void Error(std::string_view msg, std::string_view err) { Log(Level::kError, msg, err); }

 private:
  int fd_;
  std::mutex mu_;
};

}  // namespace platform::log
