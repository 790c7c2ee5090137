// The ntfy destination: the plain publish form, the message's text as the body and everything
// else in headers. Chosen over ntfy's JSON publish because it posts to the topic URL exactly
// as the user wrote it (a server behind a path prefix included), and because every ntfy
// version reads these headers, while a JSON body must go to the server's root.

#include "notifier/ntfy.h"

#include <array>
#include <string>
#include <utility>

#include "notifier/camera_link.h"
#include "platform/digest.h"
#include "platform/text.h"
#include "platform/url.h"

namespace notifier {
namespace {

using platform::Error;
using platform::Status;

constexpr std::string_view kNtfyDelivery = "ntfy delivery";
constexpr std::string_view kPriorityRule =
    "ntfy priority must be 1 to 5 or min, low, default, high, max or urgent";

// ntfy's priorities by number and by name; the number is what goes on the wire, as every
// server version reads it.
struct NamedPriority {
  std::string_view name;
  std::string_view number;
};
constexpr std::array<NamedPriority, 11> kPriorities{{{"1", "1"},
                                                     {"2", "2"},
                                                     {"3", "3"},
                                                     {"4", "4"},
                                                     {"5", "5"},
                                                     {"min", "1"},
                                                     {"low", "2"},
                                                     {"default", "3"},
                                                     {"high", "4"},
                                                     {"max", "5"},
                                                     {"urgent", "5"}}};

// The topic URL as error texts may show it: everything up to the last "/" of the path, then
// the mark. The query goes too (ntfy also takes credentials there).
std::string shownTopicURL(std::string_view url) {
  std::string_view head = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = head.find("://");
  const size_t slash = head.rfind('/');
  if (slash == std::string_view::npos || (scheme != std::string_view::npos && slash < scheme + 3)) {
    return std::string(head) + "/[redacted]";
  }
  return std::string(head.substr(0, slash + 1)) + "[redacted]";
}

// The number that goes on the wire for a priority's number or name; nullopt for anything else.
std::optional<std::string> wirePriority(std::string_view given) {
  for (const NamedPriority& p : kPriorities) {
    if (platform::text::EqualFold(given, p.name)) return std::string(p.number);
  }
  return std::nullopt;
}

constexpr std::string_view kPriorityVariable = "NTFY_PRIORITY";

}  // namespace

Status NtfyDestination::CheckPriority(std::string_view priority) {
  return PriorityMap::CheckMap(kPriorityVariable, priority, wirePriority, kPriorityRule);
}

std::string NtfyViewAction(std::string_view link) {
  // https://docs.ntfy.sh/publish/#action-buttons ("Using a header"): actions in the X-Actions
  // header (or its alias Actions) as "action=<action>, label=<label>, paramN=...", pairs
  // separated by commas; "Values may be quoted with double quotes (") or single quotes (') if
  // the value itself contains commas or semicolons". The link holds no '"' (CameraLink encodes
  // it), so the quoted URL always ends where it should.
  std::string out = "action=view, label=";
  out.append(kOpenCamera).append(", url=\"").append(link).append("\"");
  return out;
}

std::string NtfyHeaderText(std::string_view text) {
  return platform::text::EncodeHeaderWords(platform::text::TruncateChars(text, kNtfyMaxHeaderChars));
}

std::string NtfySequenceID(std::string_view deliveryID) { return platform::digest::SHA256Hex(deliveryID).substr(0, 32); }

DestinationPtr NtfyDestination::Open(std::shared_ptr<platform::http::Client> client, Settings settings) {
  const std::string_view topicURL = platform::url::TrimTrailingSlashes(settings.URL);
  auto parsed = platform::url::Parse(topicURL);
  if (!parsed.ok() || !platform::url::IsHTTP(*parsed)) {
    return std::make_shared<Unusable>(Error::New("ntfy topic URL must be http or https"));
  }
  if (parsed->path.empty() || parsed->path == "/") {
    return std::make_shared<Unusable>(Error::New("ntfy topic URL must name a topic"));
  }
  platform::Result<PriorityMap> priority =
      PriorityMap::Read(kPriorityVariable, settings.Priority, wirePriority, kPriorityRule, kPriorityRule);
  if (!priority.ok()) return std::make_shared<Unusable>(priority.error());

  std::shared_ptr<NtfyDestination> d(new NtfyDestination);
  d->client_ = std::move(client);
  d->endpoint_ = std::string(topicURL);
  if (!settings.Token.empty()) d->authorization_ = platform::http::Bearer(settings.Token);
  d->priority_ = std::move(*priority);
  d->accept_.label = std::string(kNtfyDelivery);
  d->accept_.status = 200;
  const std::string shown = platform::url::Redact(shownTopicURL(d->endpoint_));
  d->shown_.pairs = {{platform::url::Redact(d->endpoint_), shown}, {d->endpoint_, shown}};
  return d;
}

Status NtfyDestination::Send(const platform::Context& ctx, const Message& message) const {
  // ntfy keeps a body that is not valid UTF-8 as an attachment, not as the message.
  std::string body = platform::text::ToValidUTF8(message.Text());
  body.resize(platform::text::TruncateBytes(body, kNtfyMaxBodyBytes).size());
  auto req = platform::http::NewRequest(ctx, "POST", endpoint_, std::move(body));
  if (req.ok()) {
    if (!authorization_.empty()) req->header.Set("Authorization", authorization_);
    req->header.Set("Content-Type", "text/plain; charset=utf-8");
    req->header.Set("Title", NtfyHeaderText(message.Title()));
    if (const std::string* p = priority_.For(message.Detection.Label)) req->header.Set("Priority", *p);
    if (!message.Detection.Label.empty()) req->header.Set("Tags", NtfyHeaderText(message.Detection.Label));
    req->header.Set("X-Sequence-ID", NtfySequenceID(message.DeliveryID));
    // https://docs.ntfy.sh/publish/#click-action: "Click" (an alias of X-Click) names the URL
    // that tapping the notification opens; the button does the same from the expanded view.
    if (std::optional<std::string> link = CameraLink(message); link && link->size() <= kNtfyMaxLinkBytes) {
      req->header.Set("Click", *link);
      req->header.Set("Actions", NtfyViewAction(*link));
    }
  }
  return platform::http::Send(client_.get(), std::move(req), accept_, shown_);
}

}  // namespace notifier
