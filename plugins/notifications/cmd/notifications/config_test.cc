// Configuration from the environment: what is read, in which order, trimmed or not; which
// destination comes out; and which failure wins when several settings are wrong.
#include "notifications/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "notifier/apprise.h"
#include "notifier/discord.h"
#include "notifier/googlechat.h"
#include "notifier/gotify.h"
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
#include "platform/text.h"
#include "testing/destination_support.h"
#include "testing/temp_dir.h"

namespace service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kConfigError[] =
    "OSTRA base URL, camera, state directory, and supported provider are required";

// An environment that remembers every variable asked for, in order.
struct FakeEnv {
  explicit FakeEnv(std::map<std::string, std::string> v) : vars(std::move(v)) {}
  std::map<std::string, std::string> vars;
  std::vector<std::string> reads;

  Getenv Lookup() {
    return [this](const char* name) -> std::string {
      reads.emplace_back(name);
      auto it = vars.find(name);
      return it == vars.end() ? "" : it->second;
    };
  }
};

// The values that `provider`'s row reads from `env` (read again, as fromEnv read them).
notifier::Opening Opened(FakeEnv& env, const std::string& provider) {
  const notifier::Provider* p = notifier::FindProvider(provider);
  if (p == nullptr) {
    ADD_FAILURE() << "no provider " << provider;
    return {};
  }
  auto o = readProvider(env.Lookup(), *p, std::string(platform::text::TrimSpace(env.vars["CAMERA_ID"])));
  if (!o.ok()) {
    ADD_FAILURE() << o.error().text();
    return {};
  }
  return std::move(*o);
}

std::map<std::string, std::string> Required(std::string provider) {
  return {{"OSTRA_BASE_URL", "http://127.0.0.1:9"},
          {"CAMERA_ID", "cam-1"},
          {"OSTRA_PLUGIN_STATE_DIR", "/var/lib/plugin"},
          {"PROVIDER", provider}};
}

TEST(ConfigTest, ReadsInOrderAndOnlyTheChosenProvider) {
  const std::vector<std::string> common = {
      "OSTRA_BASE_URL",     "OSTRA_API_TOKEN",  "OSTRA_API_TOKEN_FILE",   "CAMERA_ID",
      "CAMERA_NAME",        "SOURCE",           "LABELS",                 "OSTRA_PLUGIN_STATE_DIR",
      "MINIMUM_CONFIDENCE", "COOLDOWN_SECONDS", "MAX_PAGES_PER_TICK",     "QUIET_HOURS",
      "QUIET_HOURS_EXCEPT_LABELS",              "MESSAGE_TEMPLATE",       "TITLE_TEMPLATE",
      "LABEL_NAMES",        "CLICK_URL",        "GROUP_SECONDS",          "MAX_AGE_SECONDS",
      "SUMMARY_TEMPLATE",   "SUMMARY_TITLE_TEMPLATE",                     "SWITCH_TOPIC",
      "HOMEASSISTANT_DISCOVERY",                "PROVIDER"};
  struct Case {
    std::string provider;
    std::vector<std::string> provider_vars;
  };
  // Every row of the provider table: its variables in its order, each secret's file right after
  // the secret.
  std::vector<Case> cases;
  for (const notifier::Provider& p : notifier::Providers()) {
    Case c{std::string(p.name), {}};
    for (const notifier::Setting& setting : p.settings) {
      c.provider_vars.emplace_back(setting.variable);
      if (setting.secret) c.provider_vars.push_back(std::string(setting.variable) + "_FILE");
    }
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    FakeEnv env{Required(c.provider)};
    ASSERT_TRUE(fromEnv(env.Lookup()).ok()) << c.provider;
    std::vector<std::string> want = common;
    // The destination's own filter settings, then its provider's variables.
    const std::string upper = platform::text::AsciiUpper(c.provider);
    for (const char* filter :
         {"_LABELS", "_MINIMUM_CONFIDENCE", "_COOLDOWN_SECONDS", "_QUIET_HOURS", "_QUIET_HOURS_EXCEPT_LABELS",
          "_MESSAGE_TEMPLATE", "_TITLE_TEMPLATE", "_LABEL_NAMES", "_CLICK_URL", "_GROUP_SECONDS", "_MAX_AGE_SECONDS",
          "_SUMMARY_TEMPLATE", "_SUMMARY_TITLE_TEMPLATE"}) {
      want.push_back(upper + filter);
    }
    want.insert(want.end(), c.provider_vars.begin(), c.provider_vars.end());
    want.push_back("METRICS_FILE");
    EXPECT_EQ(env.reads, want) << c.provider;
  }
}

// PROVIDER as a list: each name once, all known; one name reads as it always did.
TEST(ConfigTest, ProviderList) {
  struct Case {
    std::string provider;
    std::vector<std::string> want;  // the routes' providers; empty: start-up fails with `error`
    std::string error;
  };
  const Case cases[] = {
      {"ntfy,mqtt", {"ntfy", "mqtt"}, ""},
      {" ntfy , ,mqtt,, webhook ", {"ntfy", "mqtt", "webhook"}, ""},
      {",ntfy,", {"ntfy"}, ""},
      {"ntfy,ntfy", {}, "PROVIDER names \"ntfy\" twice"},
      {"ntfy,Mqtt", {}, "PROVIDER names an unknown provider \"Mqtt\""},
      {"email,ntfy", {}, "PROVIDER names an unknown provider \"email\""},
      {"email", {}, kConfigError},
      {" , ", {}, kConfigError},
  };
  for (const Case& c : cases) {
    FakeEnv env{Required(c.provider)};
    auto got = fromEnv(env.Lookup());
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.provider;
      EXPECT_EQ(got.error().text(), c.error) << c.provider;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.provider << ": " << got.error().text();
    std::vector<std::string> providers, cursors;
    for (const Route& r : got->routes) {
      providers.emplace_back(r.name());
      cursors.push_back(r.cursor_path);
    }
    EXPECT_EQ(providers, c.want) << c.provider;
    if (c.want.size() == 1) {
      EXPECT_EQ(cursors, std::vector<std::string>{"/var/lib/plugin/cursor.json"});
    } else {
      for (size_t i = 0; i < c.want.size(); ++i) {
        EXPECT_EQ(cursors[i], "/var/lib/plugin/cursor-" + c.want[i] + ".json");
      }
    }
  }
}

// A destination's own filter settings replace the global ones when set; they are parsed and
// refused as the global ones are, naming the variable.
TEST(ConfigTest, PerDestinationFilters) {
  FakeEnv env{Required("ntfy,webhook")};
  env.vars["LABELS"] = "person";
  env.vars["MINIMUM_CONFIDENCE"] = "0.5";
  env.vars["COOLDOWN_SECONDS"] = "10";
  env.vars["NTFY_LABELS"] = " car, Dog ";
  env.vars["NTFY_MINIMUM_CONFIDENCE"] = " 0.8 ";
  env.vars["NTFY_COOLDOWN_SECONDS"] = "0";
  env.vars["WEBHOOK_LABELS"] = "  ";  // blank: the global one
  auto c = fromEnv(env.Lookup());
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_EQ(c->routes.size(), 2u);
  EXPECT_THAT(c->routes[0].notifier.Labels, ElementsAre("car", "Dog"));
  EXPECT_EQ(c->routes[0].notifier.MinimumConfidence, 0.8);
  EXPECT_EQ(c->routes[0].notifier.Cooldown, nullptr);
  EXPECT_THAT(c->routes[1].notifier.Labels, ElementsAre("person"));
  EXPECT_EQ(c->routes[1].notifier.MinimumConfidence, 0.5);
  ASSERT_NE(c->routes[1].notifier.Cooldown, nullptr);
  EXPECT_EQ(c->routes[1].notifier.Cooldown->windowMS(), 10000);

  const std::pair<std::string, std::string> refused[] = {
      {"NTFY_MINIMUM_CONFIDENCE", "NTFY_MINIMUM_CONFIDENCE: "},
      {"NTFY_COOLDOWN_SECONDS", "NTFY_COOLDOWN_SECONDS: "},
  };
  for (const auto& [var, prefix] : refused) {
    FakeEnv bad{Required("ntfy")};
    bad.vars[var] = "abc";
    auto got = fromEnv(bad.Lookup());
    ASSERT_FALSE(got.ok()) << var;
    EXPECT_THAT(got.error().text(), ::testing::StartsWith(prefix));
  }
  FakeEnv negative{Required("ntfy")};
  negative.vars["NTFY_COOLDOWN_SECONDS"] = "-1";
  auto got = fromEnv(negative.Lookup());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "NTFY_COOLDOWN_SECONDS must be a finite number of seconds, 0 or more, not \"-1\"");
}

// Quiet hours and the wording: the global values, a destination's own replacing them, none for
// a destination that sends its JSON record, and every mistake refused at start-up, naming the
// variable that holds it.
TEST(ConfigTest, QuietHoursAndWording) {
  FakeEnv env{Required("ntfy,webhook,telegram")};
  env.vars["QUIET_HOURS"] = "Mon-Fri 22:00-07:00";
  env.vars["MESSAGE_TEMPLATE"] = "{{label_name}} an {{camera_name}}\n";
  env.vars["LABEL_NAMES"] = "person=Person";
  env.vars["NTFY_QUIET_HOURS"] = " ";  // blank: the global one
  env.vars["NTFY_TITLE_TEMPLATE"] = "{{label}}";
  env.vars["NTFY_LABEL_NAMES"] = "person=Mensch";
  env.vars["TELEGRAM_QUIET_HOURS"] = "Sat,Sun 00:00-24:00";
  env.vars["TELEGRAM_MESSAGE_TEMPLATE"] = "{{label}}!";
  env.vars["WEBHOOK_QUIET_HOURS"] = " ; ";  // no windows: none for the webhook
  auto c = fromEnv(env.Lookup());
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_EQ(c->routes.size(), 3u);
  const Route& ntfy = c->routes[0];
  const Route& webhook = c->routes[1];
  const Route& telegram = c->routes[2];
  EXPECT_EQ(ntfy.notifier.Quiet, c->quiet);
  EXPECT_EQ(webhook.notifier.Quiet, nullptr);
  ASSERT_NE(telegram.notifier.Quiet, nullptr);
  EXPECT_NE(telegram.notifier.Quiet, c->quiet);
  EXPECT_TRUE(c->quiet->CoversWallClock(1, 23 * 60));  // Monday 23:00
  EXPECT_FALSE(telegram.notifier.Quiet->CoversWallClock(1, 23 * 60));
  EXPECT_TRUE(telegram.notifier.Quiet->CoversWallClock(0, 12 * 60));  // Sunday noon
  EXPECT_EQ(webhook.notifier.Wording, nullptr);  // the JSON record: no template applies

  auto worded = [](const Route& r) {
    notifier::Message m = testing_support::PlainMessage();
    (void)r.notifier.Wording->Apply(m);
    return m.Text() + "|" + m.Title();
  };
  ASSERT_NE(ntfy.notifier.Wording, nullptr);
  EXPECT_EQ(worded(ntfy), "Mensch an Front door\n|person");  // a name of its own replaces the global ones
  ASSERT_NE(telegram.notifier.Wording, nullptr);
  EXPECT_EQ(worded(telegram), "person!|OSTRA detection: person");

  // Unset: neither quiet hours nor wording, as before.
  FakeEnv plain{Required("ntfy")};
  auto p = fromEnv(plain.Lookup());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->routes[0].notifier.Quiet, nullptr);
  EXPECT_EQ(p->routes[0].notifier.Wording, nullptr);
  // Quiet hours apply to a destination that sends its JSON record too.
  FakeEnv hook{Required("webhook")};
  hook.vars["QUIET_HOURS"] = "22:00-07:00";
  auto h = fromEnv(hook.Lookup());
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_NE(h->routes[0].notifier.Quiet, nullptr);
  // Names alone change no text.
  plain.vars["LABEL_NAMES"] = "person=Person";
  p = fromEnv(plain.Lookup());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->routes[0].notifier.Wording, nullptr);

  const std::string variables =
      "; the variables are camera_id, camera_name, label, label_name, confidence, id, source, delivery_id, time, "
      "date, datetime";
  struct Refused {
    std::string provider, variable, value, error;
  };
  const Refused refused[] = {
      {"ntfy", "QUIET_HOURS", "Mon-Fry 22:00-07:00", "QUIET_HOURS: window \"Mon-Fry 22:00-07:00\": "},
      {"ntfy", "NTFY_QUIET_HOURS", "25:00-07:00", "NTFY_QUIET_HOURS: window \"25:00-07:00\": "},
      {"ntfy", "MESSAGE_TEMPLATE", "{{label", "MESSAGE_TEMPLATE: does not parse: Unclosed tag at 0"},
      {"ntfy", "TITLE_TEMPLATE", "{{lable}}", "TITLE_TEMPLATE: names \"lable\", which is no variable" + variables},
      {"ntfy", "NTFY_MESSAGE_TEMPLATE", "{{#source}}", "NTFY_MESSAGE_TEMPLATE: does not parse: Unclosed section \"source\" at 0"},
      {"ntfy", "NTFY_TITLE_TEMPLATE", "{{> x}}", "NTFY_TITLE_TEMPLATE: includes the partial \"x\"; there are none"},
      {"ntfy", "LABEL_NAMES", "person", "LABEL_NAMES: item \"person\" is not label=name"},
      {"ntfy", "NTFY_LABEL_NAMES", "a=b,A=c", "NTFY_LABEL_NAMES: label \"A\" is named twice"},
      // Checked even where no destination would use them.
      {"webhook", "MESSAGE_TEMPLATE", "{{nope}}", "MESSAGE_TEMPLATE: names \"nope\", which is no variable" + variables},
      {"webhook", "WEBHOOK_MESSAGE_TEMPLATE", "{{label}}",
       "WEBHOOK_MESSAGE_TEMPLATE is set, but webhook sends the notification's JSON record, which no template changes"},
      {"mqtt", "MQTT_LABEL_NAMES", "a=b",
       "MQTT_LABEL_NAMES is set, but mqtt sends the notification's JSON record, which no template changes"},
  };
  for (const Refused& r : refused) {
    FakeEnv bad{Required(r.provider)};
    bad.vars[r.variable] = r.value;
    auto got = fromEnv(bad.Lookup());
    ASSERT_FALSE(got.ok()) << r.variable;
    EXPECT_THAT(got.error().text(), ::testing::StartsWith(r.error)) << r.variable;
  }
}

TEST(ConfigTest, FieldsTrimmedExceptSecrets) {
  FakeEnv env{{
      {"OSTRA_BASE_URL", " \thttp://host:8080/base \n"},
      {"OSTRA_API_TOKEN", "\u3000tok\u00a0"},
      {"CAMERA_ID", " cam 1 "},
      {"CAMERA_NAME", " Front door "},
      {"SOURCE", " yolo "},
      {"LABELS", " person, ,Car ,person,"},
      {"OSTRA_PLUGIN_STATE_DIR", " state//x/./ "},
      {"MINIMUM_CONFIDENCE", " 0.5 "},
      {"PROVIDER", " webhook "},
      {"WEBHOOK_URL", " http://127.0.0.1:1/hook "},
      {"WEBHOOK_SECRET", " s3cret "},
      {"METRICS_FILE", " /var/lib/metrics/cam 1.prom\u00a0"},
  }};
  auto c = fromEnv(env.Lookup());
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->base, "http://host:8080/base");
  EXPECT_EQ(c->token, "tok");
  EXPECT_EQ(c->camera, "cam 1");
  EXPECT_EQ(c->name, "Front door");
  EXPECT_EQ(c->source, "yolo");
  EXPECT_THAT(c->labels, ElementsAre("person", "Car", "person"));
  EXPECT_EQ(c->cursor, "state/x/cursor.json");
  EXPECT_EQ(c->confidence, 0.5);
  EXPECT_NE(dynamic_cast<const notifier::WebhookDestination*>(c->routes[0].notifier.Destination.get()), nullptr);
  auto d = Opened(env, "webhook");
  EXPECT_NE(d.client, nullptr);
  EXPECT_EQ(d[0], "http://127.0.0.1:1/hook");
  EXPECT_EQ(d[1], " s3cret ");
  EXPECT_EQ(c->routes[0].name(), "webhook");
  EXPECT_EQ(c->metrics_file, "/var/lib/metrics/cam 1.prom");
}

// Each provider's values as they reach its destination: secrets untrimmed, the rest trimmed;
// the destination of the provider's own type, with an HTTP client of its own.
TEST(ConfigTest, Destinations) {
  struct Case {
    std::string provider;
    std::map<std::string, std::string> vars;
    std::vector<std::string> want;  // the row's values, in its order
    std::function<bool(const notifier::Destination*)> is;
  };
  auto is = [](auto* typed) {
    return [](const notifier::Destination* d) { return dynamic_cast<decltype(typed)>(d) != nullptr; };
  };
  const Case cases[] = {
      {" telegram ",
       {{"TELEGRAM_BOT_TOKEN", " 123:abc "}, {"TELEGRAM_CHAT_ID", " -100 "}},
       {" 123:abc ", "-100"},
       is(static_cast<const notifier::TelegramDestination*>(nullptr))},
      {"resend",
       {{"RESEND_API_KEY", " re_key "}, {"EMAIL_FROM", " a@example.com "}, {"EMAIL_TO", " b@example.com, c@example.com "}},
       {" re_key ", "a@example.com", "b@example.com, c@example.com"},
       is(static_cast<const notifier::ResendDestination*>(nullptr))},
      {"slack",
       {{"SLACK_WEBHOOK_URL", " http://127.0.0.1:9/services/T0/B0/x \n"}},
       {" http://127.0.0.1:9/services/T0/B0/x \n"},
       // A secret is not trimmed: the spaces make the URL unusable, which each delivery says.
       is(static_cast<const notifier::Unusable*>(nullptr))},
      {"gotify",
       {{"GOTIFY_URL", " http://127.0.0.1:9/ "}, {"GOTIFY_TOKEN", " AbC.dEf "}, {"GOTIFY_PRIORITY", " 8 "}},
       {"http://127.0.0.1:9/", " AbC.dEf ", "8"},
       is(static_cast<const notifier::GotifyDestination*>(nullptr))},
      {"matrix",
       {{"MATRIX_HOMESERVER_URL", " http://127.0.0.1:9 "},
        {"MATRIX_ACCESS_TOKEN", " syt_token "},
        {"MATRIX_ROOM_ID", " !abc:example.org "}},
       {"http://127.0.0.1:9", " syt_token ", "!abc:example.org"},
       is(static_cast<const notifier::MatrixDestination*>(nullptr))},
      {" ntfy ",
       {{"NTFY_URL", " http://127.0.0.1:9/front-door "}, {"NTFY_TOKEN", " tk_abc "}, {"NTFY_PRIORITY", " high "}},
       {"http://127.0.0.1:9/front-door", " tk_abc ", "high"},
       is(static_cast<const notifier::NtfyDestination*>(nullptr))},
      {"pushover",
       {{"PUSHOVER_TOKEN", " app-token "}, {"PUSHOVER_USER", " user-key "}, {"PUSHOVER_PRIORITY", " -1 "}},
       {" app-token ", "user-key", "-1", "", ""},
       is(static_cast<const notifier::PushoverDestination*>(nullptr))},
      {"discord",
       {{"DISCORD_WEBHOOK_URL", "http://127.0.0.1:9/api/webhooks/1/tok "}},
       {"http://127.0.0.1:9/api/webhooks/1/tok "},
       is(static_cast<const notifier::Unusable*>(nullptr))},
      {"mqtt",
       {{"MQTT_URL", " mqtts://broker.lan "},
        {"MQTT_TOPIC", " home/cams "},
        {"MQTT_USERNAME", " ha "},
        {"MQTT_PASSWORD", " pw "},
        {"MQTT_CLIENT_ID", " cam7 "}},
       {"mqtts://broker.lan", "home/cams", "ha", " pw ", "cam7"},
       is(static_cast<const notifier::MQTTDestination*>(nullptr))},
      {"signal",
       {{"SIGNAL_URL", " http://127.0.0.1:9/ "},
        {"SIGNAL_NUMBER", " +431212131491291 "},
        {"SIGNAL_RECIPIENTS", " +4354546464654, group.abc== "}},
       {"http://127.0.0.1:9/", "+431212131491291", "+4354546464654, group.abc=="},
       is(static_cast<const notifier::SignalDestination*>(nullptr))},
      {"mattermost",
       {{"MATTERMOST_WEBHOOK_URL", "http://127.0.0.1:9/hooks/abc"}},
       {"http://127.0.0.1:9/hooks/abc"},
       is(static_cast<const notifier::MattermostDestination*>(nullptr))},
      {"mattermost",
       {{"MATTERMOST_WEBHOOK_URL", "http://127.0.0.1:9/hooks/abc\n"}},
       {"http://127.0.0.1:9/hooks/abc\n"},
       is(static_cast<const notifier::Unusable*>(nullptr))},
      {"apprise",
       {{"APPRISE_URL", " http://127.0.0.1:9 "}, {"APPRISE_KEY", "cams"}, {"APPRISE_TAGS", " devops, admin "}},
       {"http://127.0.0.1:9", "cams", "devops, admin"},
       is(static_cast<const notifier::AppriseDestination*>(nullptr))},
      // A key is a secret, taken as given: with its spaces it is no key Apprise API can hold.
      {"apprise",
       {{"APPRISE_URL", "http://127.0.0.1:9"}, {"APPRISE_KEY", " cams "}},
       {"http://127.0.0.1:9", " cams ", ""},
       is(static_cast<const notifier::Unusable*>(nullptr))},
      {"nextcloud",
       {{"NEXTCLOUD_URL", " http://127.0.0.1:9/nc/ "},
        {"NEXTCLOUD_ROOM_TOKEN", " r00mt0ken "},
        {"NEXTCLOUD_BOT_SECRET", " bot secret "}},
       {"http://127.0.0.1:9/nc/", "r00mt0ken", " bot secret "},
       is(static_cast<const notifier::NextcloudDestination*>(nullptr))},
      {"teams",
       {{"TEAMS_WEBHOOK_URL", "http://127.0.0.1:9/workflows/1/triggers/manual/paths/invoke?sv=1.0&sig=abc"}},
       {"http://127.0.0.1:9/workflows/1/triggers/manual/paths/invoke?sv=1.0&sig=abc"},
       is(static_cast<const notifier::TeamsDestination*>(nullptr))},
      {"googlechat",
       {{"GOOGLECHAT_WEBHOOK_URL", "http://127.0.0.1:9/v1/spaces/S/messages?key=k&token=t"}},
       {"http://127.0.0.1:9/v1/spaces/S/messages?key=k&token=t"},
       is(static_cast<const notifier::GoogleChatDestination*>(nullptr))},
      // A secret is not trimmed: the URL with a space at its end is unusable.
      {"googlechat",
       {{"GOOGLECHAT_WEBHOOK_URL", "http://127.0.0.1:9/v1/spaces/S/messages?key=k&token=t "}},
       {"http://127.0.0.1:9/v1/spaces/S/messages?key=k&token=t "},
       is(static_cast<const notifier::Unusable*>(nullptr))},
      {"smtp",
       {{"SMTP_URL", " smtp://127.0.0.1:9 "},
        {"SMTP_USERNAME", " cams "},
        {"SMTP_PASSWORD", " pw "},
        {"SMTP_FROM", " cams@example.com "},
        {"SMTP_TO", " a@example.com, b@example.com "}},
       {"smtp://127.0.0.1:9", "cams", " pw ", "cams@example.com", "a@example.com, b@example.com"},
       is(static_cast<const notifier::SMTPDestination*>(nullptr))},
      // Provider settings are accepted as they are; deliveries judge them later.
      {"webhook", {}, {"", "", ""}, is(static_cast<const notifier::Unusable*>(nullptr))},
      {"webhook",
       {{"WEBHOOK_URL", "http://127.0.0.1:9/hook"}},
       {"http://127.0.0.1:9/hook", "", ""},
       is(static_cast<const notifier::WebhookDestination*>(nullptr))},
  };
  for (const Case& k : cases) {
    FakeEnv env{Required(k.provider)};
    env.vars["CAMERA_ID"] = " cam 7 ";
    for (const auto& [name, value] : k.vars) env.vars[name] = value;
    auto c = fromEnv(env.Lookup());
    ASSERT_TRUE(c.ok()) << k.provider << ": " << c.error().text();
    EXPECT_TRUE(k.is(c->routes[0].notifier.Destination.get())) << k.provider;
    notifier::Opening o = Opened(env, std::string(platform::text::TrimSpace(k.provider)));
    EXPECT_NE(o.client, nullptr) << k.provider;
    EXPECT_EQ(o.cameraID, "cam 7") << k.provider;
    EXPECT_EQ(o.values, k.want) << k.provider;
    if (k.provider == "webhook") {
      EXPECT_EQ(c->token, "");
      EXPECT_EQ(c->name, "");
      EXPECT_THAT(c->labels, IsEmpty());
      EXPECT_EQ(c->confidence, 0);
    }
  }
  EXPECT_EQ(notifier::MQTTDestination::Settings{}.Timeout, std::chrono::seconds(20));

  // Missing settings of the newer providers pass start-up too, and fail each delivery in their
  // own words, before anything is sent.
  const std::pair<std::string, std::string> missing[] = {
      {"ntfy", "ntfy topic URL must be http or https"},
      {"pushover", "pushover token and user are required"},
      {"discord", "discord webhook URL must be http or https"},
      {"slack", "slack webhook URL must be http or https"},
      {"gotify", "gotify server URL must be http or https"},
      {"matrix", "matrix homeserver URL must be http or https"},
      {"signal", "signal REST API URL must be http or https"},
      {"mattermost", "mattermost webhook URL must be http or https"},
      {"apprise", "apprise server URL must be http or https"},
      {"nextcloud", "nextcloud server URL must be http or https"},
      {"teams", "teams webhook URL must be http or https"},
      {"googlechat", "googlechat webhook URL must be http or https"},
      {"smtp", "smtp URL, from and to are required"},
  };
  for (const auto& [provider, text] : missing) {
    FakeEnv env{Required(provider)};
    auto c = fromEnv(env.Lookup());
    ASSERT_TRUE(c.ok()) << provider << ": " << c.error().text();
    platform::Status sent = c->routes[0].notifier.Destination->Send(platform::Context(), notifier::Message{});
    ASSERT_FALSE(sent.ok()) << provider;
    EXPECT_EQ(sent.error().text(), text);
  }
}

TEST(ConfigTest, MissingRequirements) {
  struct Case {
    const char* what;
    std::string var;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"no base URL", "OSTRA_BASE_URL", ""},
      {"blank base URL", "OSTRA_BASE_URL", "   "},
      {"no camera", "CAMERA_ID", ""},
      {"blank camera", "CAMERA_ID", " \t "},
      {"no state directory", "OSTRA_PLUGIN_STATE_DIR", ""},
      {"blank state directory", "OSTRA_PLUGIN_STATE_DIR", "\u2003"},
      {"no provider", "PROVIDER", ""},
      {"capitalised provider", "PROVIDER", "Telegram"},
      {"upper-case provider", "PROVIDER", "TELEGRAM"},
      {"unknown provider", "PROVIDER", "email"},
      {"capitalised new provider", "PROVIDER", "Slack"},
      {"provider that is not one", "PROVIDER", "carrier-pigeon"},
      {"upper-case new provider", "PROVIDER", "NTFY"},
      {"capitalised push provider", "PROVIDER", "Discord"},
      {"capitalised gateway provider", "PROVIDER", "Signal"},
      {"upper-case webhook provider", "PROVIDER", "MATTERMOST"},
  };
  for (const Case& c : cases) {
    FakeEnv env{Required("telegram")};
    env.vars[c.var] = c.value;
    auto got = fromEnv(env.Lookup());
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().text(), kConfigError) << c.what;
  }
}

TEST(ConfigTest, MinimumConfidence) {
  for (const char* ok : {" 0.5 ", ".5", "5e-1", "+0.5"}) {
    FakeEnv env{Required("webhook")};
    env.vars["MINIMUM_CONFIDENCE"] = ok;
    auto c = fromEnv(env.Lookup());
    ASSERT_TRUE(c.ok()) << ok;
    EXPECT_EQ(c->confidence, 0.5) << ok;
  }
  // Out of range values pass here; the notifier rejects them on every poll.
  for (const char* later : {"1.5", "-0.1", "nan"}) {
    FakeEnv env{Required("webhook")};
    env.vars["MINIMUM_CONFIDENCE"] = later;
    EXPECT_TRUE(fromEnv(env.Lookup()).ok()) << later;
  }
  struct Bad {
    const char* in;
    const char* want;
  };
  for (const Bad& b : std::vector<Bad>{{" 0,5 ", "parsing \"0,5\": invalid syntax"},
                                       {"50%", "parsing \"50%\": invalid syntax"},
                                       {"1e999", "parsing \"1e999\": value out of range"}}) {
    FakeEnv env{Required("webhook")};
    env.vars["MINIMUM_CONFIDENCE"] = b.in;
    auto c = fromEnv(env.Lookup());
    ASSERT_FALSE(c.ok()) << b.in;
    EXPECT_THAT(c.error().text(), HasSubstr(b.want));
  }
}

TEST(ConfigTest, ParseErrorWinsOverMissingSettings) {
  FakeEnv env{{{"MINIMUM_CONFIDENCE", "abc"}}};
  auto c = fromEnv(env.Lookup());
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().text(), HasSubstr("parsing \"abc\": invalid syntax"));
  // Nothing after the confidence was looked at.
  EXPECT_EQ(env.reads.back(), "MINIMUM_CONFIDENCE");
}

TEST(ConfigTest, MaxPagesPerTick) {
  struct Case {
    const char* in;  // nullptr: unset
    int want;        // 0: start-up fails
  };
  const Case cases[] = {
      {nullptr, 1},
      {"", 1},
      {" \t ", 1},
      {"1", 1},
      {"50", 50},
      {"1000", 1000},
      {" 7 ", 7},
      {"\u00a07\u3000", 7},
      {"1001", 0},
      {" 0 ", 0},
      {"-1", 0},
      {"1.5", 0},
      {"abc", 0},
      {"+5", 0},
      {"5x", 0},
      {"1e3", 0},
      {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    const std::string label = c.in ? std::string("\"").append(c.in).append("\"") : "unset";
    FakeEnv env{Required("webhook")};
    if (c.in) env.vars["MAX_PAGES_PER_TICK"] = c.in;
    auto got = fromEnv(env.Lookup());
    if (c.want == 0) {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error().text(), "MAX_PAGES_PER_TICK must be a whole number from 1 to 1000, not \"" +
                                        std::string(platform::text::TrimSpace(c.in)) + "\"")
          << label;
    } else {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().text();
      EXPECT_EQ(got->max_pages, c.want) << label;
    }
  }
}

TEST(ConfigTest, MaxPagesPerTickFailsAfterTheConfidenceAndBeforeTheRequirements) {
  {
    // Both malformed: the confidence is read first and its error is the one reported.
    FakeEnv env{{{"MINIMUM_CONFIDENCE", "abc"}, {"MAX_PAGES_PER_TICK", "0"}}};
    auto c = fromEnv(env.Lookup());
    ASSERT_FALSE(c.ok());
    EXPECT_THAT(c.error().text(), HasSubstr("parsing \"abc\": invalid syntax"));
  }
  {
    // Nothing else set: the setting's own error, not configError, and nothing read after it.
    FakeEnv env{{{"MAX_PAGES_PER_TICK", "many"}}};
    auto c = fromEnv(env.Lookup());
    ASSERT_FALSE(c.ok());
    EXPECT_THAT(c.error().text(), HasSubstr("MAX_PAGES_PER_TICK"));
    EXPECT_EQ(env.reads.back(), "MAX_PAGES_PER_TICK");
  }
}

TEST(ConfigTest, CooldownSeconds) {
  struct Case {
    std::optional<std::string> in;  // unset when absent
    double want;
    std::string error;  // exact text, or empty for success
  };
  const std::string negative = "COOLDOWN_SECONDS must be a finite number of seconds, 0 or more, not ";
  const std::vector<Case> cases = {
      {std::nullopt, 0, ""},
      {"", 0, ""},
      {"0", 0, ""},
      {"10", 10, ""},
      {" 2.5 ", 2.5, ""},
      {"\u00a01e1\t", 10, ""},
      {"-1", 0, negative + "\"-1\""},
      {" nan ", 0, negative + "\"nan\""},
      {"inf", 0, negative + "\"inf\""},
      {"-Infinity", 0, negative + "\"-Infinity\""},
      {"abc", 0, "parse_float: parsing \"abc\": invalid syntax"},
      {"10s", 0, "parse_float: parsing \"10s\": invalid syntax"},
      {"1e999", 0, "parse_float: parsing \"1e999\": value out of range"},
  };
  for (const Case& c : cases) {
    const std::string name = c.in ? "\"" + *c.in + "\"" : "unset";
    FakeEnv env{Required("webhook")};
    if (c.in) env.vars["COOLDOWN_SECONDS"] = *c.in;
    auto got = fromEnv(env.Lookup());
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << name << ": " << got.error().text();
      EXPECT_EQ(got->cooldown, c.want) << name;
    } else {
      ASSERT_FALSE(got.ok()) << name;
      EXPECT_EQ(got.error().text(), c.error) << name;
    }
  }

  // Like a malformed confidence, a bad cooldown is reported before any missing setting.
  FakeEnv env{{{"COOLDOWN_SECONDS", "-5"}}};
  auto c = fromEnv(env.Lookup());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), negative + "\"-5\"");
  EXPECT_EQ(env.reads.back(), "COOLDOWN_SECONDS");
}

// A secret file's content is the value, less one line break at its end.
TEST(ConfigTest, SecretFromFile) {
  testing_support::TempDir dir;
  struct Case {
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"s3cret\n", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"s3cret", "s3cret"},
      {" s3cret \t\n", " s3cret \t"},  // white space is part of a secret
      {"s3cret\n\n", "s3cret\n"},      // one line break only
      {"s3cret\r\n\r\n", "s3cret\r\n"},
      {"s3cret\r", "s3cret\r"},  // a lone CR is no line break
      {"s3cret\n\r", "s3cret\n\r"},
      {"two\nlines", "two\nlines"},
      {std::string("nul\0byte\n", 9), std::string("nul\0byte", 8)},
      {"\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.Join("secret"), std::ios::binary | std::ios::trunc) << c.content;
    FakeEnv env{{{"WEBHOOK_SECRET_FILE", " " + dir.Join("secret") + " "}}};
    std::string got = "old";
    EXPECT_TRUE(secretFromEnv(env.Lookup(), "WEBHOOK_SECRET", got).ok());
    EXPECT_EQ(got, c.want) << "content: " << c.content;
  }

  // Every secret of every provider reads through the same rule; the host API token is then
  // trimmed, as it is from the environment.
  std::ofstream(dir.Join("token"), std::ios::binary) << "\u00a0tok \r\n";
  std::ofstream(dir.Join("key"), std::ios::binary) << " key \n";
  for (const notifier::Provider& p : notifier::Providers()) {
    const std::string provider(p.name);
    FakeEnv env{Required(provider)};
    env.vars["OSTRA_API_TOKEN_FILE"] = dir.Join("token");
    // The files of every secret of every row; only the chosen row's are read.
    for (const notifier::Provider& any : notifier::Providers()) {
      for (const notifier::Setting& setting : any.settings) {
        if (setting.secret) env.vars[std::string(setting.variable) + "_FILE"] = dir.Join("key");
      }
    }
    auto c = fromEnv(env.Lookup());
    ASSERT_TRUE(c.ok()) << provider << ": " << c.error().text();
    EXPECT_EQ(c->token, "tok");
    notifier::Opening o = Opened(env, provider);
    ASSERT_EQ(o.values.size(), p.settings.size()) << provider;
    for (size_t i = 0; i < p.settings.size(); ++i) {
      EXPECT_EQ(o[i], p.settings[i].secret ? " key " : "") << p.settings[i].variable;
    }
  }

  // An empty or blank <NAME>_FILE is not set: the variable itself counts, as before.
  FakeEnv blank{Required("webhook")};
  blank.vars["WEBHOOK_SECRET"] = " env ";
  blank.vars["WEBHOOK_SECRET_FILE"] = " \t";
  auto c = fromEnv(blank.Lookup());
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(Opened(blank, "webhook")[1], " env ");
}

// Start-up fails on a secret set twice or a file that cannot be read, with a text that names
// the variables or the path and never the secret; another provider's files are not looked at.
TEST(ConfigTest, SecretFileFailures) {
  testing_support::TempDir dir;
  const std::string missing = dir.Join("missing");
  struct Case {
    std::string provider;
    std::string var;
    std::string value;  // of the variable itself
    std::string file;   // of <var>_FILE
    std::string want;   // the whole error text; empty: start-up succeeds
  };
  std::vector<Case> cases = {
      {"webhook", "OSTRA_API_TOKEN", "tok-value", missing,
       "OSTRA_API_TOKEN and OSTRA_API_TOKEN_FILE are both set; set only one"},
      {"webhook", "OSTRA_API_TOKEN", "", missing,
       "read OSTRA_API_TOKEN_FILE: open " + missing + ": No such file or directory"},
      // A blank secret is set all the same.
      {"webhook", "WEBHOOK_SECRET", " ", missing,
       "WEBHOOK_SECRET and WEBHOOK_SECRET_FILE are both set; set only one"},
      {"webhook", "WEBHOOK_SECRET", "", dir.path(),
       "read WEBHOOK_SECRET_FILE: read " + dir.path() + ": Is a directory"},
  };
  // Every secret of every row: set twice, or from a file that is not there; and, set both ways
  // too, every other row's secrets, which the chosen provider never reads.
  for (const notifier::Provider& p : notifier::Providers()) {
    const std::string provider(p.name);
    for (const notifier::Provider& q : notifier::Providers()) {
      for (const notifier::Setting& setting : q.settings) {
        if (!setting.secret) continue;
        const std::string var(setting.variable);
        if (&q != &p) {
          cases.push_back({provider, var, "s3cret-value", missing, ""});
          continue;
        }
        cases.push_back({provider, var, "s3cret-value", missing,
                         var + " and " + var + "_FILE are both set; set only one"});
        cases.push_back({provider, var, "", missing,
                         "read " + var + "_FILE: open " + missing + ": No such file or directory"});
      }
    }
  }
  for (const Case& c : cases) {
    FakeEnv env{Required(c.provider)};
    env.vars[c.var] = c.value;
    env.vars[c.var + "_FILE"] = c.file;
    auto got = fromEnv(env.Lookup());
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.provider << " " << c.var << ": " << got.error().text();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.provider << " " << c.var;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(ConfigTest, Split) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" , ,, ", {}},
      {" person, ,Car ,person,", {"person", "Car", "person"}},
      {"dog", {"dog"}},
      {"\u00a0cat\u3000", {"cat"}},
      {"a b,c", {"a b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.in), c.want) << "input: " << c.in;
}

}  // namespace
}  // namespace service

namespace service {
namespace {

// Grouping and catch-up: whole numbers in their ranges, a destination's own replacing the global
// one, none for the destinations that send their JSON record, every mistake named.
TEST(ConfigTest, GroupsAndCatchUps) {
  FakeEnv env{Required("ntfy,webhook,mqtt,telegram")};
  env.vars["GROUP_SECONDS"] = " 60 ";
  env.vars["MAX_AGE_SECONDS"] = "3600";
  env.vars["TELEGRAM_GROUP_SECONDS"] = "0";  // off for Telegram alone
  env.vars["NTFY_MAX_AGE_SECONDS"] = "86400";
  env.vars["SUMMARY_TEMPLATE"] = "{{count}} {{kind}}";
  auto c = fromEnv(env.Lookup());
  ASSERT_TRUE(c.ok()) << c.error().text();
  const auto& r = c->routes;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].notifier.GroupMS, 60000);
  EXPECT_EQ(r[0].notifier.MaxAgeMS, 86400000);
  ASSERT_NE(r[0].notifier.Wording, nullptr);
  EXPECT_NE(r[0].notifier.Wording->SummaryText, nullptr);
  for (size_t i : {1u, 2u}) {  // webhook, mqtt: the global settings do not apply
    EXPECT_EQ(r[i].notifier.GroupMS, 0) << r[i].name();
    EXPECT_EQ(r[i].notifier.MaxAgeMS, 0) << r[i].name();
    EXPECT_EQ(r[i].notifier.Wording, nullptr) << r[i].name();
  }
  EXPECT_EQ(r[3].notifier.GroupMS, 0);
  EXPECT_EQ(r[3].notifier.MaxAgeMS, 3600000);

  struct Refused {
    std::string provider, variable, value, error;
  };
  const std::string group = " must be a whole number of seconds from 1 to 86400, or 0 for none, not ";
  const std::string age = " must be a whole number of seconds from 60 to 31536000, or 0 for none, not ";
  const std::string record = " sends one JSON record per detection, for machines, which is never grouped or summarised";
  const Refused refused[] = {
      {"ntfy", "GROUP_SECONDS", "86401", "GROUP_SECONDS" + group + "\"86401\""},
      {"ntfy", "GROUP_SECONDS", "1.5", "GROUP_SECONDS" + group + "\"1.5\""},
      {"ntfy", "GROUP_SECONDS", "-1", "GROUP_SECONDS" + group + "\"-1\""},
      {"ntfy", "NTFY_GROUP_SECONDS", "a minute", "NTFY_GROUP_SECONDS" + group + "\"a minute\""},
      {"ntfy", "MAX_AGE_SECONDS", "59", "MAX_AGE_SECONDS" + age + "\"59\""},
      {"ntfy", "NTFY_MAX_AGE_SECONDS", "31536001", "NTFY_MAX_AGE_SECONDS" + age + "\"31536001\""},
      {"ntfy", "SUMMARY_TEMPLATE", "{{label}}", "SUMMARY_TEMPLATE: names \"label\", which is no variable"},
      {"ntfy", "NTFY_SUMMARY_TITLE_TEMPLATE", "{{#by_label}}", "NTFY_SUMMARY_TITLE_TEMPLATE: does not parse"},
      {"webhook", "WEBHOOK_GROUP_SECONDS", "60", "WEBHOOK_GROUP_SECONDS is set, but webhook" + record},
      {"mqtt", "MQTT_MAX_AGE_SECONDS", "3600", "MQTT_MAX_AGE_SECONDS is set, but mqtt" + record},
      {"mqtt", "MQTT_SUMMARY_TEMPLATE", "{{count}}", "MQTT_SUMMARY_TEMPLATE is set, but mqtt" + record},
  };
  for (const Refused& x : refused) {
    FakeEnv bad{Required(x.provider)};
    bad.vars[x.variable] = x.value;
    auto got = fromEnv(bad.Lookup());
    ASSERT_FALSE(got.ok()) << x.variable << "=" << x.value;
    EXPECT_THAT(got.error().text(), ::testing::StartsWith(x.error)) << x.variable;
  }
  // 0 and blank mean off, for the global and a destination's own.
  FakeEnv off{Required("ntfy")};
  off.vars["GROUP_SECONDS"] = "0";
  off.vars["MAX_AGE_SECONDS"] = " ";
  off.vars["NTFY_GROUP_SECONDS"] = "  ";
  auto o = fromEnv(off.Lookup());
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->routes[0].notifier.GroupMS, 0);
  EXPECT_EQ(o->routes[0].notifier.MaxAgeMS, 0);
}

}  // namespace
}  // namespace service

namespace service {
namespace {

// The switches: a base topic that names one topic, the broker they need, and discovery only
// with them.
TEST(ConfigTest, Switches) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string error;  // empty: accepted
  };
  const std::string topic = " must be an MQTT topic without +, #, NUL or a trailing /, not ";
  const Case cases[] = {
      {{{"SWITCH_TOPIC", " notifications/front-door "}, {"MQTT_URL", "mqtt://127.0.0.1:9"}}, ""},
      {{{"SWITCH_TOPIC", "a"}, {"HOMEASSISTANT_DISCOVERY", "homeassistant"}, {"MQTT_URL", "mqtt://127.0.0.1:9"}}, ""},
      {{{"SWITCH_TOPIC", "notifications/+"}, {"MQTT_URL", "mqtt://127.0.0.1:9"}},
       "SWITCH_TOPIC" + topic + "\"notifications/+\""},
      {{{"SWITCH_TOPIC", "notifications/#"}, {"MQTT_URL", "mqtt://127.0.0.1:9"}},
       "SWITCH_TOPIC" + topic + "\"notifications/#\""},
      {{{"SWITCH_TOPIC", "notifications/"}, {"MQTT_URL", "mqtt://127.0.0.1:9"}},
       "SWITCH_TOPIC" + topic + "\"notifications/\""},
      {{{"SWITCH_TOPIC", "a"}, {"HOMEASSISTANT_DISCOVERY", "home/#"}, {"MQTT_URL", "mqtt://127.0.0.1:9"}},
       "HOMEASSISTANT_DISCOVERY" + topic + "\"home/#\""},
      {{{"SWITCH_TOPIC", "a"}}, "SWITCH_TOPIC is set, but MQTT_URL is not: the switches need the broker"},
      {{{"HOMEASSISTANT_DISCOVERY", "homeassistant"}, {"MQTT_URL", "mqtt://127.0.0.1:9"}},
       "HOMEASSISTANT_DISCOVERY is set, but SWITCH_TOPIC is not: discovery describes the switches"},
      {{{"SWITCH_TOPIC", "a"}, {"MQTT_URL", "http://127.0.0.1:9"}},
       "MQTT_URL: broker URL must be mqtt://host[:port] or mqtts://host[:port]"},
      {{{"SWITCH_TOPIC", "a"}, {"MQTT_URL", "mqtt://127.0.0.1:9"}, {"MQTT_PASSWORD", "pw"}},
       "mqtt delivery: MQTT password needs a username"},
  };
  for (const Case& c : cases) {
    FakeEnv env{Required("ntfy,mqtt")};
    for (const auto& [k, v] : c.vars) env.vars[k] = v;
    auto got = fromEnv(env.Lookup());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.error;
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->switch_topic, platform::text::TrimSpace(env.vars["SWITCH_TOPIC"]));
    EXPECT_TRUE(got->broker.has_value());
  }
  // Without a switch topic nothing of the broker is read beyond the MQTT destination's own row,
  // and no connection is made for the switches.
  FakeEnv plain{Required("ntfy")};
  auto got = fromEnv(plain.Lookup());
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->broker.has_value());
  EXPECT_THAT(plain.reads, ::testing::Not(::testing::Contains("MQTT_URL")));
}

}  // namespace
}  // namespace service

namespace service {
namespace {

// The link to the camera and the labels quiet hours let through: a destination's own replacing
// the global one, none for the JSON record, a link that cannot be one refused at start-up.
TEST(ConfigTest, LinksAndQuietHourExceptions) {
  FakeEnv env{Required("ntfy,webhook,telegram")};
  env.vars["CAMERA_ID"] = "front door";
  env.vars["CLICK_URL"] = "https://nvr.lan/cameras/{{camera_id}}";
  env.vars["TELEGRAM_CLICK_URL"] = "https://nvr.lan/t/{{id}}";
  env.vars["QUIET_HOURS_EXCEPT_LABELS"] = "person, dog";
  env.vars["WEBHOOK_QUIET_HOURS_EXCEPT_LABELS"] = "car";
  auto c = fromEnv(env.Lookup());
  ASSERT_TRUE(c.ok()) << c.error().text();
  const auto& r = c->routes;
  auto link = [](const Route& route) {
    notifier::Message m = testing_support::PlainMessage();
    m.CameraID = "front door";
    (void)route.notifier.Wording->Apply(m);
    return m.ClickURL.value_or("");
  };
  ASSERT_NE(r[0].notifier.Wording, nullptr);
  EXPECT_EQ(link(r[0]), "https://nvr.lan/cameras/front%20door");
  EXPECT_EQ(r[0].notifier.Wording->LinkVariable, "CLICK_URL");
  EXPECT_EQ(r[1].notifier.Wording, nullptr);  // the webhook's record carries no link
  EXPECT_EQ(link(r[2]), "https://nvr.lan/t/d1");
  EXPECT_EQ(r[2].notifier.Wording->LinkVariable, "TELEGRAM_CLICK_URL");
  EXPECT_THAT(r[0].notifier.QuietExceptLabels, ElementsAre("person", "dog"));
  EXPECT_THAT(r[1].notifier.QuietExceptLabels, ElementsAre("car"));

  struct Refused {
    std::string provider, variable, value, error;
  };
  const Refused refused[] = {
      {"ntfy", "CLICK_URL", "nvr.lan/{{camera_id}}",
       "CLICK_URL: renders \"nvr.lan/cam-1\", which is no absolute http or https URL for a sample detection"},
      {"ntfy", "NTFY_CLICK_URL", "{{label}}://nvr.lan",
       "NTFY_CLICK_URL: renders \"person://nvr.lan\", which is no absolute http or https URL for a sample detection"},
      {"ntfy", "CLICK_URL", "https://nvr.lan/{{{camera_id}}}", "CLICK_URL: inserts \"camera_id\" unencoded"},
      {"ntfy", "CLICK_URL", "https://nvr.lan/{{camera}}", "CLICK_URL: names \"camera\", which is no variable"},
      {"mqtt", "MQTT_CLICK_URL", "https://nvr.lan/",
       "MQTT_CLICK_URL is set, but mqtt sends the notification's JSON record, which carries no link"},
  };
  for (const Refused& x : refused) {
    FakeEnv bad{Required(x.provider)};
    bad.vars[x.variable] = x.value;
    auto got = fromEnv(bad.Lookup());
    ASSERT_FALSE(got.ok()) << x.variable;
    EXPECT_THAT(got.error().text(), ::testing::StartsWith(x.error)) << x.variable;
  }
}

}  // namespace
}  // namespace service
