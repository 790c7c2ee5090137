// A detection's time as people read it: on the process's local wall clock (TZ), as the message
// texts and templates show it.
#pragma once

#include <cstdint>
#include <string>

namespace notifier {

// The detection's time on the process's local wall clock: "HH:MM:SS", "YYYY-MM-DD" and RFC 3339
// to the second ("Z" when the local offset is zero, else "+hh:mm"/"-hh:mm"). All three empty for
// a time the calendar functions cannot represent.
struct LocalTimeTexts {
  std::string Time, Date, DateTime;
};
LocalTimeTexts LocalTimeOf(int64_t timeMS);

}  // namespace notifier
