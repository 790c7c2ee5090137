#include "testing/feed.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "platform/json.h"

namespace testing_support {

int64_t NowMS() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FeedPage(const std::vector<FeedDetection>& all, int64_t from, const std::string& after_id,
                     const std::string& source, size_t limit) {
  std::vector<const FeedDetection*> page;
  for (const auto& d : all) {
    bool after_position =
        after_id.empty() ? d.time_ms >= from : std::tie(d.time_ms, d.id) > std::tie(from, after_id);
    if (after_position && (source.empty() || d.source == source)) page.push_back(&d);
  }
  std::stable_sort(page.begin(), page.end(), [](const FeedDetection* a, const FeedDetection* b) {
    return std::tie(a->time_ms, a->id) < std::tie(b->time_ms, b->id);
  });
  if (page.size() > limit) page.resize(limit);

  platform::json::Writer w;
  w.BeginArray();
  for (const FeedDetection* d : page) {
    w.BeginObject();
    w.Key("id");
    w.String(d->id);
    w.Key("time_ms");
    w.Int(d->time_ms);
    w.Key("label");
    w.String(d->label);
    w.Key("confidence");
    w.Double(d->confidence);
    w.Key("source");
    w.String(d->source);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace testing_support
