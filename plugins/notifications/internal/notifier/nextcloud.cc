// The Nextcloud Talk destination: one signed bot message per notification.
//
// What is signed follows Talk's bot documentation, "Sending a chat message"
// (https://nextcloud-talk.readthedocs.io/en/latest/bots/#sending-a-chat-message): the same
// method as for the messages a bot receives, HMAC-SHA256 with the shared secret, but over the
// random value and the message text, as the documentation's example script signs it
// ("${RANDOM_HEADER}${MESSAGE}"), not over the JSON body. The text is made valid UTF-8 before
// it is signed, so that it is byte for byte the string Talk decodes from the body.
#include "notifier/nextcloud.h"

#include <openssl/rand.h>

#include <array>
#include <string>
#include <utility>

#include "notifier/camera_link.h"
#include "notifier/chat_text.h"
#include "platform/digest.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/url.h"

namespace notifier {
namespace {

using platform::Error;
using platform::Status;

constexpr std::string_view kNextcloudDelivery = "nextcloud delivery";
constexpr std::string_view kBotPath = "/ocs/v2.php/apps/spreed/api/v1/bot/";

// A fresh random value for one request, as hex digits; empty when OpenSSL has none to give.
std::string randomHex() {
  std::array<unsigned char, kNextcloudRandomBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace

std::string NextcloudReferenceID(std::string_view deliveryID) {
  return platform::digest::SHA256Hex(deliveryID);
}

std::string NextcloudSignature(std::string_view secret, std::string_view random, std::string_view text) {
  std::string signed_text;
  signed_text.reserve(random.size() + text.size());
  signed_text.append(random).append(text);
  return platform::digest::HMACSHA256Hex(secret, signed_text);
}

NextcloudMessage NextcloudMessageFor(const Message& message) {
  // Talk keeps up to 32000 characters; chatText's cut is well within that. Mentions are "@"
  // and a user id, or "@all" for everyone, as Talk's chat API describes the ids it suggests
  // (https://nextcloud-talk.readthedocs.io/en/latest/chat/#get-mention-autocomplete-suggestions),
  // and no escape is documented: the zero-width space keeps a label from forming one. Talk
  // renders Markdown in chat messages and documents no escape either, so "**x**" in a label
  // may show in bold; that can neither notify nor link anyone.
  std::string text = zeroWidthAfter(chatText(platform::text::ToValidUTF8(message.Text())), '@');
  if (std::optional<std::string> link = CameraLink(message)) {
    if (CharacterCount(text) + 1 + link->size() <= kNextcloudMaxTextChars) text.append("\n").append(*link);
  }
  return {std::move(text), NextcloudReferenceID(message.DeliveryID)};
}

std::string NextcloudBody(const NextcloudMessage& m) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("message");
  w.String(m.text);
  w.Key("referenceId");
  w.String(m.referenceId);
  w.EndObject();
  return w.Take();
}

DestinationPtr NextcloudDestination::Open(std::shared_ptr<platform::http::Client> client, Settings settings) {
  if (!platform::url::IsHTTPURL(settings.ServerURL)) {
    return std::make_shared<Unusable>(Error::New("nextcloud server URL must be http or https"));
  }
  if (settings.RoomToken.empty() || settings.BotSecret.empty()) {
    return std::make_shared<Unusable>(Error::New("nextcloud room token and bot secret are required"));
  }
  std::shared_ptr<NextcloudDestination> d(new NextcloudDestination);
  d->client_ = std::move(client);
  const std::string server(platform::url::TrimTrailingSlashes(settings.ServerURL));
  const std::string room = platform::url::PathEscape(settings.RoomToken);
  d->endpoint_ = server + std::string(kBotPath) + room + "/message";
  d->secret_ = std::move(settings.BotSecret);
  d->accept_.label = std::string(kNextcloudDelivery);
  d->accept_.status = 201;
  // The room token leaves every quotation of the address; a password in the server URL is
  // masked as the client masks it.
  const std::string shown = platform::url::Redact(server) + std::string(kBotPath) + "[redacted]/message";
  d->shown_.pairs = {{platform::url::Redact(d->endpoint_), shown}, {d->endpoint_, shown}};
  return d;
}

Status NextcloudDestination::Send(const platform::Context& ctx, const Message& message) const {
  // A fresh random value on every request, retries included: the signature must never be one
  // that was seen before.
  const std::string random = randomHex();
  if (random.empty()) return Error::New(std::string(kNextcloudDelivery) + ": no random value to sign with");
  const NextcloudMessage m = NextcloudMessageFor(message);
  const std::string signature = NextcloudSignature(secret_, random, m.text);
  if (signature.empty()) return Error::New(std::string(kNextcloudDelivery) + ": cannot sign the message");
  return platform::http::Send(client_.get(),
                              platform::http::NewRequest(ctx, "POST", endpoint_, NextcloudBody(m),
                                                         {{"Content-Type", "application/json"},
                                                          {"Accept", "application/json"},
                                                          {"OCS-APIRequest", "true"},
                                                          {"X-Nextcloud-Talk-Bot-Random", random},
                                                          {"X-Nextcloud-Talk-Bot-Signature", signature}}),
                              accept_, shown_);
}

}  // namespace notifier
