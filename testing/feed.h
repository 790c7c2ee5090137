// The host system's detection feed as the fake hosts of the tests serve it: which detections
// follow a position, in which order, and the JSON array they travel in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// One detection a fake host holds.
struct FeedDetection {
  std::string id;
  int64_t time_ms = 0;
  std::string label;
  double confidence = 0;
  std::string source;
};

// Now, in the feed's time base: milliseconds since the Unix epoch.
int64_t NowMS();

// The page a host answers: of `all`, the detections after the position that `from` and
// `after_id` name (at or after `from` when `after_id` is empty, else after (from, after_id)),
// of `source` when one is given, oldest first by time and then identifier (equal ones in the
// order held), at most `limit` of them, as the feed's JSON array.
std::string FeedPage(const std::vector<FeedDetection>& all, int64_t from, const std::string& after_id,
                     const std::string& source, size_t limit);

}  // namespace testing_support
