// The Telegram destination: {"chat_id":...,"text":...} to the bot's sendMessage method.
#include "notifier/telegram.h"

#include <utility>

#include "notifier/camera_link.h"
#include "platform/url.h"

namespace notifier {
namespace {

// A refusal of the Bot API: {"ok":false,"error_code":429,"parameters":{"retry_after":35}}
// (https://core.telegram.org/bots/api#responseparameters: "retry_after: In case of exceeding
// flood control, the number of seconds left to wait before the request can be repeated").
struct responseParameters {
  int64_t retry_after = 0;
};
constexpr auto JSONMembers(const responseParameters*) {
  return platform::json::Members(platform::json::Member("retry_after", &responseParameters::retry_after));
}
struct refusal {
  responseParameters parameters;
};
constexpr auto JSONMembers(const refusal*) {
  return platform::json::Members(platform::json::Member("parameters", &refusal::parameters));
}

// A refusal is a small JSON object; a proxy's error page could be anything.
constexpr size_t kMaxRefusalBytes = 64 * 1024;

double namedWait(platform::http::Response& answer) {
  refusal r;
  if (!platform::json::DecodeFirst(answer, kMaxRefusalBytes, platform::json::TargetOf(r)).ok()) return 0;
  return static_cast<double>(r.parameters.retry_after);
}

// The button's URL: the message's link, unless its host has no dot. The Bot API answers a
// button whose URL names a bare host (localhost, a machine name on the LAN) with "400 Bad
// Request: BUTTON_URL_INVALID", which no retry would change; the notification then goes
// without the button rather than not at all.
std::optional<std::string> buttonURL(const Message& message) {
  std::optional<std::string> link = CameraLink(message);
  if (!link) return std::nullopt;
  auto parsed = platform::url::Parse(*link);
  if (!parsed.ok() || parsed->host.find('.') == std::string::npos) return std::nullopt;
  return link;
}

}  // namespace

DestinationPtr TelegramDestination::Open(std::shared_ptr<platform::http::Client> client, Settings settings) {
  if (settings.BotToken.empty() || settings.ChatID.empty()) {
    return std::make_shared<Unusable>(platform::Error::New("telegram bot token and chat id are required"));
  }
  std::string_view base = platform::url::TrimTrailingSlashes(settings.BaseURL);
  if (base.empty()) base = kDefaultTelegramBaseURL;
  const std::string escaped = platform::url::PathEscape(settings.BotToken);

  std::shared_ptr<TelegramDestination> d(new TelegramDestination);
  d->client_ = std::move(client);
  d->endpoint_ = std::string(base) + "/bot" + escaped + "/sendMessage";
  d->chat_id_ = std::move(settings.ChatID);
  d->accept_.label = "telegram delivery";
  d->accept_.wait = namedWait;
  // The token sits in the request path, and the builder's and the client's errors quote the
  // address: take it out of every text of the chain. The escaped form goes first, so that a
  // token that is part of its own escape leaves no remnant behind ("a%" in "a%25").
  d->shown_.pairs = {{escaped, "[redacted]"}, {std::move(settings.BotToken), "[redacted]"}};
  return d;
}

platform::Status TelegramDestination::Send(const platform::Context& ctx, const Message& message) const {
  // Members in ascending byte order of their names, as every mapping this system writes.
  platform::json::Writer w;
  w.BeginObject();
  w.Key("chat_id");
  w.String(chat_id_);
  // https://core.telegram.org/bots/api#sendmessage: "reply_markup" may be an
  // InlineKeyboardMarkup, {"inline_keyboard": [[InlineKeyboardButton, ...], ...]}, rows of
  // buttons; an InlineKeyboardButton with "text" and "url" opens the URL
  // (https://core.telegram.org/bots/api#inlinekeyboardbutton).
  if (std::optional<std::string> link = buttonURL(message)) {
    w.Key("reply_markup");
    w.BeginObject();
    w.Key("inline_keyboard");
    w.BeginArray();
    w.BeginArray();
    w.BeginObject();
    w.Key("text");
    w.String(kOpenCamera);
    w.Key("url");
    w.String(*link);
    w.EndObject();
    w.EndArray();
    w.EndArray();
    w.EndObject();
  }
  w.Key("text");
  w.String(message.Text());
  w.EndObject();
  return platform::http::Send(
      client_.get(),
      platform::http::NewRequest(ctx, "POST", endpoint_, w.Take(), {{"Content-Type", "application/json"}}),
      accept_, shown_);
}

}  // namespace notifier
