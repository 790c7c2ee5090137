// Where a notification goes. Every destination (the signed webhook, the chat and push services,
// e-mail, an MQTT broker) is this one small interface.
//
// A destination checks its settings once, when it is opened. Settings that cannot work (a
// missing token, a URL of the wrong kind) do not stop the process: the destination is then an
// Unusable one, and every delivery fails with the same text, so the poll loop reports it on each
// cycle and the heartbeat says delivery fails.
#pragma once

#include <memory>
#include <utility>

#include "notifier/notifier.h"  // Message, and the Destination interface itself
#include "platform/context.h"
#include "platform/error.h"

namespace notifier {

using DestinationPtr = std::shared_ptr<const Destination>;

// A destination whose settings were refused when it was opened: every Send returns that error.
class Unusable final : public Destination {
 public:
  explicit Unusable(platform::Error why) : why_(std::move(why)) {}
  platform::Status Send(const platform::Context&, const Message&) const override { return why_; }

 private:
  platform::Error why_;
};

}  // namespace notifier
