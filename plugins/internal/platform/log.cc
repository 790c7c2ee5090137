// The log line writer. Each record becomes one self-contained text line, built completely in
// memory and handed to the kernel in a single write(2), so lines from different threads (or a
// crash half-way through) never interleave inside a line.
#include "platform/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/text.h"

namespace platform::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

bool NeedsQuoting(std::string_view value) {
  if (value.empty()) return true;
  size_t i = 0;
  while (i < value.size()) {
    unsigned char b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {
      // A lone backslash reads back unambiguously; the others would break the key=value shape.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    text::Decoded d = text::DecodeRune(value.substr(i));
    if (d.invalid() || text::IsSpace(d.rune) || !text::IsPrint(d.rune)) return true;
    i += d.size;
  }
  return false;
}

std::string FormatValue(std::string_view value) {
  if (NeedsQuoting(value)) return text::Quote(value);
  return std::string(value);
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Floor, not truncation toward zero, so that a moment before 1970 still gets a millisecond
  // field from 000 to 999 belonging to the right second.
  auto ms_total = floor<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms_total / 1000;
  int64_t ms = ms_total % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  std::string out(buf, static_cast<size_t>(n));
  long offset = tm.tm_gmtoff;
  // RFC 3339 offsets carry minutes only; a zone with a seconds part (old local mean times)
  // loses it, as in every RFC 3339 writer.
  long minutes = (offset < 0 ? -offset : offset) / 60;
  if (minutes == 0) {
    out += 'Z';
  } else {
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::string_view err) {
  std::string line = "time=";
  line += FormatTime(t);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += FormatValue(msg);
  line += " err=";
  line += FormatValue(err);
  line += '\n';
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::string_view err) {
  std::string line = FormatLine(std::chrono::system_clock::now(), level, msg, err);
  std::lock_guard lock(mu_);
  // One write for the whole line; the loop only matters for the rare short write to a pipe
  // or an interrupted call. A log that cannot be written has nowhere to report that.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace platform::log
