// Publishing to an ntfy topic (ntfy.sh or a server of one's own).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"
#include "notifier/priority_map.h"
#include "platform/http.h"

namespace notifier {

// ntfy's plain publish: a POST of the message's one-line text to the topic URL, with the
// title ("OSTRA detection: <label>"), the priority and the label as its tag in headers, and a
// sequence id derived from the delivery id. Header texts that are not plain ASCII travel as
// RFC 2047 encoded-words, which ntfy decodes. Accepted only on HTTP 200.
//
// A message with a link to the camera also carries it as the notification's click action
// ("Click") and as a "view" action button labelled kOpenCamera ("Actions").
//
// A retry carries the same sequence id, so a subscriber's app replaces the notification it
// already shows instead of adding a second one (servers from ntfy 2.16 on; older servers
// ignore the header and show the retry as a new message).
//
// The topic name is all a publisher needs on a server without access control, so error
// texts show the URL with the topic replaced by "[redacted]".
class NtfyDestination final : public Destination {
 public:
  struct Settings {
    std::string URL;       // topic URL, e.g. https://ntfy.sh/front-door
    std::string Token;     // access token, sent as "Authorization: Bearer"; empty: none
    // 1 to 5, or min, low, default, high, max, urgent; or a map of them by label (priority_map.h);
    // empty: the server's
    std::string Priority;
  };
  // Start-up's check of a priority map (a single value is left to Open, as it always was): the
  // error names NTFY_PRIORITY and the item.
  static platform::Status CheckPriority(std::string_view priority);
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  NtfyDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string endpoint_;       // the topic URL without trailing slashes
  std::string authorization_;  // empty: no token
  PriorityMap priority_;       // the numbers that go on the wire
  platform::http::Acceptance accept_;
  platform::http::Redaction shown_;
};

// ntfy keeps a body of up to 4096 bytes as the message; a longer one would become an
// attachment (or be refused where attachments are off), so the text is cut to this.
inline constexpr size_t kNtfyMaxBodyBytes = 4096;
// ntfy sets no limit on the title and tags; these are cut so that one header line stays well
// within the 8 KiB that common reverse proxies in front of a server allow.
inline constexpr size_t kNtfyMaxHeaderChars = 250;

// A title or tag as it goes on the wire: cut to kNtfyMaxHeaderChars, then
// platform::text::EncodeHeaderWords.
std::string NtfyHeaderText(std::string_view text);
// ntfy accepts sequence ids of 1 to 64 characters from [-_A-Za-z0-9]; a delivery id may hold
// anything, so the handle is the first 32 lower-case hex digits of its SHA-256.
std::string NtfySequenceID(std::string_view deliveryID);

// The longest link (in bytes) that goes in the Click and Actions headers; a longer one is left
// out, so that neither header line comes near the 8 KiB that common reverse proxies allow.
inline constexpr size_t kNtfyMaxLinkBytes = 4096;
// The Actions header for `link`: ntfy's short header format with explicit keys,
// "action=view, label=Open camera, url=\"<link>\"".
std::string NtfyViewAction(std::string_view link);

}  // namespace notifier
