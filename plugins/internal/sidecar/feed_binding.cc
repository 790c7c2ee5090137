// The feed binding: which host feed a stored read position belongs to. Kept beside the
// position in a state file and compared at start, so that a position taken from another
// camera, source or feed layout is never applied to the wrong feed.
#include "platform/text.h"
#include "sidecar/sidecar.h"

namespace sidecar {

namespace {

// The only layout of the binding so far; raise it when the meaning of a stored position changes.
constexpr int64_t kBindingVersion = 1;

}  // namespace

FeedBinding NewDetectionFeedBinding(std::string_view cameraID, std::string_view source) {
  return FeedBinding{
      .Version = kBindingVersion,
      .Resource = "detections",
      .CameraID = std::string(platform::text::TrimSpace(cameraID)),
      .Source = std::string(platform::text::TrimSpace(source)),
      // The same word the feed request sends as its cursor mode.
      .Mode = "ingest",
  };
}

bool FeedBinding::Matches(const FeedBinding& expected) const { return Version > 0 && *this == expected; }

}  // namespace sidecar
