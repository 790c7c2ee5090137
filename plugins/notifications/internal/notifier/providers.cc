// The provider table. Each row lists its variables in the order they are read and opens its
// destination from their values; nothing else in the system names a provider.
#include "notifier/providers.h"

#include <utility>

#include "notifier/apprise.h"
#include "notifier/discord.h"
#include "notifier/googlechat.h"
#include "notifier/gotify.h"
#include "notifier/homeassistant.h"
#include "notifier/matrix.h"
#include "notifier/mattermost.h"
#include "notifier/mqtt.h"
#include "notifier/nextcloud.h"
#include "notifier/ntfy.h"
#include "notifier/pushover.h"
#include "notifier/resend.h"
#include "notifier/signal.h"
#include "notifier/slack.h"
#include "notifier/smtp.h"
#include "notifier/teams.h"
#include "notifier/telegram.h"
#include "notifier/webhook.h"

namespace notifier {
namespace {

constexpr bool kSecret = true;
constexpr bool kText = true;
// Sends the message's JSON record, not a text: no template applies.
constexpr bool kRecord = false;
// Speaks its own protocol over a connection of its own: the HTTP client is not used.
constexpr bool kOwnConnection = false;
constexpr bool kHTTP = true;

const std::vector<Provider>& table() {
  static const std::vector<Provider> providers = {
      {"webhook",
       {{"WEBHOOK_URL"}, {"WEBHOOK_SECRET", kSecret}, {"WEBHOOK_SIGNATURE"}},
       [](Opening& o) {
         return WebhookDestination::Open(o.client, {std::move(o[0]), std::move(o[1]), std::move(o[2])});
       },
       kRecord,
       kHTTP,
       [](const Opening& o) {
         return WebhookDestination::Check({o.values[0], o.values[1], o.values[2]});
       }},
      {"telegram",
       {{"TELEGRAM_BOT_TOKEN", kSecret}, {"TELEGRAM_CHAT_ID"}},
       [](Opening& o) {
         return TelegramDestination::Open(o.client, {std::move(o.base), std::move(o[0]), std::move(o[1])});
       }},
      {"resend",
       {{"RESEND_API_KEY", kSecret}, {"EMAIL_FROM"}, {"EMAIL_TO"}},
       [](Opening& o) {
         return ResendDestination::Open(
             o.client, {std::move(o.base), std::move(o[0]), std::move(o[1]), std::move(o[2])});
       }},
      {"ntfy",
       {{"NTFY_URL"}, {"NTFY_TOKEN", kSecret}, {"NTFY_PRIORITY"}},
       [](Opening& o) {
         return NtfyDestination::Open(o.client, {std::move(o[0]), std::move(o[1]), std::move(o[2])});
       },
       kText,
       kHTTP,
       [](const Opening& o) { return NtfyDestination::CheckPriority(o.values[2]); }},
      {"pushover",
       {{"PUSHOVER_TOKEN", kSecret},
        {"PUSHOVER_USER"},
        {"PUSHOVER_PRIORITY"},
        {"PUSHOVER_RETRY_SECONDS"},
        {"PUSHOVER_EXPIRE_SECONDS"}},
       [](Opening& o) {
         return PushoverDestination::Open(o.client, {std::move(o.base), std::move(o[0]), std::move(o[1]),
                                                     std::move(o[2]), std::move(o[3]), std::move(o[4])});
       },
       kText,
       kHTTP,
       [](const Opening& o) {
         return PushoverDestination::Check({"", "", "", o.values[2], o.values[3], o.values[4]});
       }},
      // A webhook URL whose path is its credential is a secret.
      {"discord",
       {{"DISCORD_WEBHOOK_URL", kSecret}},
       [](Opening& o) { return DiscordDestination::Open(o.client, {std::move(o[0])}); }},
      {"slack",
       {{"SLACK_WEBHOOK_URL", kSecret}},
       [](Opening& o) { return SlackDestination::Open(o.client, {std::move(o[0])}); }},
      {"gotify",
       {{"GOTIFY_URL"}, {"GOTIFY_TOKEN", kSecret}, {"GOTIFY_PRIORITY"}},
       [](Opening& o) {
         return GotifyDestination::Open(o.client, {std::move(o[0]), std::move(o[1]), std::move(o[2])});
       },
       kText,
       kHTTP,
       [](const Opening& o) { return GotifyDestination::CheckPriority(o.values[2]); }},
      {"matrix",
       {{"MATRIX_HOMESERVER_URL"}, {"MATRIX_ACCESS_TOKEN", kSecret}, {"MATRIX_ROOM_ID"}},
       [](Opening& o) {
         return MatrixDestination::Open(o.client, {std::move(o[0]), std::move(o[1]), std::move(o[2])});
       }},
      // The camera names the default topic and client id.
      {"mqtt",
       {{"MQTT_URL"}, {"MQTT_TOPIC"}, {"MQTT_USERNAME"}, {"MQTT_PASSWORD", kSecret}, {"MQTT_CLIENT_ID"}},
       [](Opening& o) {
         return MQTTDestination::Open(
             o.cameraID, {std::move(o[0]), std::move(o[1]), std::move(o[2]), std::move(o[3]), std::move(o[4])},
             o.broker);
       },
       kRecord,
       kOwnConnection},
      {"signal",
       {{"SIGNAL_URL"}, {"SIGNAL_NUMBER"}, {"SIGNAL_RECIPIENTS"}},
       [](Opening& o) {
         return SignalDestination::Open(o.client, {std::move(o[0]), std::move(o[1]), std::move(o[2])});
       }},
      {"mattermost",
       {{"MATTERMOST_WEBHOOK_URL", kSecret}},
       [](Opening& o) { return MattermostDestination::Open(o.client, {std::move(o[0])}); }},
      // The key is all a caller needs to notify through the stored configuration.
      {"apprise",
       {{"APPRISE_URL"}, {"APPRISE_KEY", kSecret}, {"APPRISE_TAGS"}},
       [](Opening& o) {
         return AppriseDestination::Open(o.client, {std::move(o[0]), std::move(o[1]), std::move(o[2])});
       }},
      {"nextcloud",
       {{"NEXTCLOUD_URL"}, {"NEXTCLOUD_ROOM_TOKEN"}, {"NEXTCLOUD_BOT_SECRET", kSecret}},
       [](Opening& o) {
         return NextcloudDestination::Open(o.client, {std::move(o[0]), std::move(o[1]), std::move(o[2])});
       }},
      // Both webhook URLs carry their credential in the query.
      {"teams",
       {{"TEAMS_WEBHOOK_URL", kSecret}},
       [](Opening& o) { return TeamsDestination::Open(o.client, {std::move(o[0])}); }},
      {"googlechat",
       {{"GOOGLECHAT_WEBHOOK_URL", kSecret}},
       [](Opening& o) { return GoogleChatDestination::Open(o.client, {std::move(o[0])}); }},
      // Mail through the user's own server, by libcurl's SMTP.
      {"smtp",
       {{"SMTP_URL"}, {"SMTP_USERNAME"}, {"SMTP_PASSWORD", kSecret}, {"SMTP_FROM"}, {"SMTP_TO"}},
       [](Opening& o) {
         return SMTPDestination::Open(
             {std::move(o[0]), std::move(o[1]), std::move(o[2]), std::move(o[3]), std::move(o[4])});
       },
       kText,
       kOwnConnection},
      {"homeassistant",
       {{"HOMEASSISTANT_URL"},
        {"HOMEASSISTANT_TOKEN", kSecret},
        {"HOMEASSISTANT_SERVICE"},
        {"HOMEASSISTANT_PRIORITY"}},
       [](Opening& o) {
         return HomeAssistantDestination::Open(
             o.client, {std::move(o[0]), std::move(o[1]), std::move(o[2]), std::move(o[3])});
       },
       kText,
       kHTTP,
       [](const Opening& o) { return HomeAssistantDestination::CheckPriority(o.values[3]); }},
  };
  return providers;
}

}  // namespace

std::span<const Provider> Providers() { return table(); }

const Provider* FindProvider(std::string_view name) {
  for (const Provider& p : table()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace notifier
