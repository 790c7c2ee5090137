// Configuration from the environment: what is read, in which order, trimmed or not; which
// destination comes out; and which failure wins when several settings are wrong.
#include "notifications/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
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
      "MINIMUM_CONFIDENCE", "COOLDOWN_SECONDS", "MAX_PAGES_PER_TICK",     "PROVIDER"};
  struct Case {
    std::string provider;
    std::vector<std::string> provider_vars;
  };
  const std::vector<Case> cases = {
      {"webhook", {"WEBHOOK_URL", "WEBHOOK_SECRET", "WEBHOOK_SECRET_FILE"}},
      {"telegram", {"TELEGRAM_BOT_TOKEN", "TELEGRAM_BOT_TOKEN_FILE", "TELEGRAM_CHAT_ID"}},
      {"resend", {"RESEND_API_KEY", "RESEND_API_KEY_FILE", "EMAIL_FROM", "EMAIL_TO"}},
      {"ntfy", {"NTFY_URL", "NTFY_TOKEN", "NTFY_TOKEN_FILE", "NTFY_PRIORITY"}},
      {"pushover", {"PUSHOVER_TOKEN", "PUSHOVER_TOKEN_FILE", "PUSHOVER_USER", "PUSHOVER_PRIORITY"}},
      {"discord", {"DISCORD_WEBHOOK_URL", "DISCORD_WEBHOOK_URL_FILE"}},
      {"slack", {"SLACK_WEBHOOK_URL", "SLACK_WEBHOOK_URL_FILE"}},
      {"gotify", {"GOTIFY_URL", "GOTIFY_TOKEN", "GOTIFY_TOKEN_FILE", "GOTIFY_PRIORITY"}},
      {"matrix", {"MATRIX_HOMESERVER_URL", "MATRIX_ACCESS_TOKEN", "MATRIX_ACCESS_TOKEN_FILE", "MATRIX_ROOM_ID"}},
      {"mqtt",
       {"MQTT_URL", "MQTT_TOPIC", "MQTT_USERNAME", "MQTT_PASSWORD", "MQTT_PASSWORD_FILE",
        "MQTT_CLIENT_ID"}},
  };
  for (const Case& c : cases) {
    FakeEnv env{Required(c.provider)};
    ASSERT_TRUE(fromEnv(env.Lookup()).ok()) << c.provider;
    std::vector<std::string> want = common;
    want.insert(want.end(), c.provider_vars.begin(), c.provider_vars.end());
    want.push_back("METRICS_FILE");
    want.push_back("OSTRA_PLUGIN_STATE_DIR");  // read once more for the requirement
    EXPECT_EQ(env.reads, want) << c.provider;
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
  auto* d = dynamic_cast<const notifier::WebhookDestination*>(c->destination.get());
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->Client, nullptr);
  EXPECT_EQ(d->URL, "http://127.0.0.1:1/hook");
  EXPECT_EQ(d->Secret, " s3cret ");
  EXPECT_EQ(c->provider, "webhook");
  EXPECT_EQ(c->metrics_file, "/var/lib/metrics/cam 1.prom");
}

TEST(ConfigTest, Destinations) {
  {
    FakeEnv env{Required(" telegram ")};
    env.vars["TELEGRAM_BOT_TOKEN"] = " 123:abc ";
    env.vars["TELEGRAM_CHAT_ID"] = " -100 ";
    auto c = fromEnv(env.Lookup());
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto* d = dynamic_cast<const notifier::TelegramDestination*>(c->destination.get());
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->Client, nullptr);
    EXPECT_EQ(d->BaseURL, "");
    EXPECT_EQ(d->BotToken, " 123:abc ");
    EXPECT_EQ(d->ChatID, "-100");
  }
  {
    FakeEnv env{Required("resend")};
    env.vars["RESEND_API_KEY"] = " re_key ";
    env.vars["EMAIL_FROM"] = " a@example.com ";
    env.vars["EMAIL_TO"] = " b@example.com, c@example.com ";
    auto c = fromEnv(env.Lookup());
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto* d = dynamic_cast<const notifier::ResendDestination*>(c->destination.get());
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->Client, nullptr);
    EXPECT_EQ(d->BaseURL, "");
    EXPECT_EQ(d->APIKey, " re_key ");
    EXPECT_EQ(d->From, "a@example.com");
    EXPECT_EQ(d->To, "b@example.com, c@example.com");
  }
  {
    FakeEnv env{Required("slack")};
    env.vars["SLACK_WEBHOOK_URL"] = " http://127.0.0.1:9/services/T0/B0/x \n";
    auto c = fromEnv(env.Lookup());
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto* d = dynamic_cast<const notifier::SlackDestination*>(c->destination.get());
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->Client, nullptr);
    EXPECT_EQ(d->URL, " http://127.0.0.1:9/services/T0/B0/x \n");
  }
  {
    FakeEnv env{Required("gotify")};
    env.vars["GOTIFY_URL"] = " http://127.0.0.1:9/ ";
    env.vars["GOTIFY_TOKEN"] = " AbC.dEf ";
    env.vars["GOTIFY_PRIORITY"] = " 8 ";
    auto c = fromEnv(env.Lookup());
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto* d = dynamic_cast<const notifier::GotifyDestination*>(c->destination.get());
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->Client, nullptr);
    EXPECT_EQ(d->BaseURL, "http://127.0.0.1:9/");
    EXPECT_EQ(d->Token, " AbC.dEf ");
    EXPECT_EQ(d->Priority, "8");
  }
  {
    FakeEnv env{Required("matrix")};
    env.vars["MATRIX_HOMESERVER_URL"] = " http://127.0.0.1:9 ";
    env.vars["MATRIX_ACCESS_TOKEN"] = " syt_token ";
    env.vars["MATRIX_ROOM_ID"] = " !abc:example.org ";
    auto c = fromEnv(env.Lookup());
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto* d = dynamic_cast<const notifier::MatrixDestination*>(c->destination.get());
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->Client, nullptr);
    EXPECT_EQ(d->HomeserverURL, "http://127.0.0.1:9");
    EXPECT_EQ(d->AccessToken, " syt_token ");
    EXPECT_EQ(d->RoomID, "!abc:example.org");
  }
  {
    FakeEnv env{Required(" ntfy ")};
    env.vars["NTFY_URL"] = " http://127.0.0.1:9/front-door ";
    env.vars["NTFY_TOKEN"] = " tk_abc ";
    env.vars["NTFY_PRIORITY"] = " high ";
    auto c = fromEnv(env.Lookup());
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto* d = dynamic_cast<const notifier::NtfyDestination*>(c->destination.get());
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->Client, nullptr);
    EXPECT_EQ(d->URL, "http://127.0.0.1:9/front-door");
    EXPECT_EQ(d->Token, " tk_abc ");
    EXPECT_EQ(d->Priority, "high");
  }
  {
    FakeEnv env{Required("pushover")};
    env.vars["PUSHOVER_TOKEN"] = " app-token ";
    env.vars["PUSHOVER_USER"] = " user-key ";
    env.vars["PUSHOVER_PRIORITY"] = " -1 ";
    auto c = fromEnv(env.Lookup());
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto* d = dynamic_cast<const notifier::PushoverDestination*>(c->destination.get());
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->Client, nullptr);
    EXPECT_EQ(d->BaseURL, "");
    EXPECT_EQ(d->Token, " app-token ");
    EXPECT_EQ(d->User, "user-key");
    EXPECT_EQ(d->Priority, "-1");
  }
  {
    FakeEnv env{Required("discord")};
    env.vars["DISCORD_WEBHOOK_URL"] = "http://127.0.0.1:9/api/webhooks/1/tok ";
    auto c = fromEnv(env.Lookup());
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto* d = dynamic_cast<const notifier::DiscordDestination*>(c->destination.get());
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->Client, nullptr);
    EXPECT_EQ(d->WebhookURL, "http://127.0.0.1:9/api/webhooks/1/tok ");
  }
  {
    // Missing settings of the new providers pass start-up too, and fail each delivery in
    // their own words, before anything is sent.
    const std::pair<std::string, std::string> cases[] = {
        {"ntfy", "ntfy topic URL must be http or https"},
        {"pushover", "pushover token and user are required"},
        {"discord", "discord webhook URL must be http or https"},
        {"slack", "slack webhook URL must be http or https"},
        {"gotify", "gotify server URL must be http or https"},
        {"matrix", "matrix homeserver URL must be http or https"},
    };
    for (const auto& [provider, text] : cases) {
      FakeEnv env{Required(provider)};
      auto c = fromEnv(env.Lookup());
      ASSERT_TRUE(c.ok()) << provider << ": " << c.error().text();
      platform::Status sent = c->destination->Send(platform::Context(), notifier::Message{});
      ASSERT_FALSE(sent.ok()) << provider;
      EXPECT_EQ(sent.error().text(), text);
    }
  }
  {
    FakeEnv env{Required("mqtt")};
    env.vars["CAMERA_ID"] = " cam 7 ";
    env.vars["MQTT_URL"] = " mqtts://broker.lan ";
    env.vars["MQTT_TOPIC"] = " home/cams ";
    env.vars["MQTT_USERNAME"] = " ha ";
    env.vars["MQTT_PASSWORD"] = " pw ";
    env.vars["MQTT_CLIENT_ID"] = " cam7 ";
    auto c = fromEnv(env.Lookup());
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto* d = dynamic_cast<const notifier::MQTTDestination*>(c->destination.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->CameraID, "cam 7");
    EXPECT_EQ(d->URL, "mqtts://broker.lan");
    EXPECT_EQ(d->Topic, "home/cams");
    EXPECT_EQ(d->Username, "ha");
    EXPECT_EQ(d->Password, " pw ");
    EXPECT_EQ(d->ClientID, "cam7");
    EXPECT_EQ(d->Timeout, std::chrono::seconds(20));
  }
  {
    // Provider settings are accepted as they are; deliveries judge them later.
    FakeEnv env{Required("webhook")};
    auto c = fromEnv(env.Lookup());
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto* d = dynamic_cast<const notifier::WebhookDestination*>(c->destination.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->URL, "");
    EXPECT_EQ(d->Secret, "");
    EXPECT_EQ(c->token, "");
    EXPECT_EQ(c->name, "");
    EXPECT_THAT(c->labels, IsEmpty());
    EXPECT_EQ(c->confidence, 0);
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
      {"provider that is not one yet", "PROVIDER", "homeassistant"},
      {"upper-case new provider", "PROVIDER", "NTFY"},
      {"capitalised push provider", "PROVIDER", "Discord"},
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
  for (const char* provider : {"webhook", "telegram", "resend", "ntfy", "pushover", "discord", "slack", "gotify", "matrix",
                               "mqtt"}) {
    FakeEnv env{Required(provider)};
    env.vars["OSTRA_API_TOKEN_FILE"] = dir.Join("token");
    for (const char* var : {"WEBHOOK_SECRET_FILE", "TELEGRAM_BOT_TOKEN_FILE", "RESEND_API_KEY_FILE", "NTFY_TOKEN_FILE",
                            "PUSHOVER_TOKEN_FILE", "DISCORD_WEBHOOK_URL_FILE", "SLACK_WEBHOOK_URL_FILE", "GOTIFY_TOKEN_FILE",
                            "MATRIX_ACCESS_TOKEN_FILE", "MQTT_PASSWORD_FILE"}) {
      env.vars[var] = dir.Join("key");
    }
    auto c = fromEnv(env.Lookup());
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(c->token, "tok");
    const notifier::Destination* d = c->destination.get();
    std::string secret;
    if (auto* w = dynamic_cast<const notifier::WebhookDestination*>(d)) {
      secret = w->Secret;
    } else if (auto* t = dynamic_cast<const notifier::TelegramDestination*>(d)) {
      secret = t->BotToken;
    } else if (auto* r = dynamic_cast<const notifier::ResendDestination*>(d)) {
      secret = r->APIKey;
    } else if (auto* n = dynamic_cast<const notifier::NtfyDestination*>(d)) {
      secret = n->Token;
    } else if (auto* p = dynamic_cast<const notifier::PushoverDestination*>(d)) {
      secret = p->Token;
    } else if (auto* di = dynamic_cast<const notifier::DiscordDestination*>(d)) {
      secret = di->WebhookURL;
    } else if (auto* s = dynamic_cast<const notifier::SlackDestination*>(d)) {
      secret = s->URL;
    } else if (auto* g = dynamic_cast<const notifier::GotifyDestination*>(d)) {
      secret = g->Token;
    } else if (auto* mx = dynamic_cast<const notifier::MatrixDestination*>(d)) {
      secret = mx->AccessToken;
    } else if (auto* m = dynamic_cast<const notifier::MQTTDestination*>(d)) {
      secret = m->Password;
    }
    EXPECT_EQ(secret, " key ") << provider;
  }

  // An empty or blank <NAME>_FILE is not set: the variable itself counts, as before.
  FakeEnv blank{Required("webhook")};
  blank.vars["WEBHOOK_SECRET"] = " env ";
  blank.vars["WEBHOOK_SECRET_FILE"] = " \t";
  auto c = fromEnv(blank.Lookup());
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(dynamic_cast<const notifier::WebhookDestination&>(*c->destination).Secret, " env ");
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
  const std::vector<Case> cases = {
      {"webhook", "OSTRA_API_TOKEN", "tok-value", missing,
       "OSTRA_API_TOKEN and OSTRA_API_TOKEN_FILE are both set; set only one"},
      {"webhook", "WEBHOOK_SECRET", " ", missing,
       "WEBHOOK_SECRET and WEBHOOK_SECRET_FILE are both set; set only one"},
      {"telegram", "TELEGRAM_BOT_TOKEN", "123:abc", missing,
       "TELEGRAM_BOT_TOKEN and TELEGRAM_BOT_TOKEN_FILE are both set; set only one"},
      {"resend", "RESEND_API_KEY", "re_key", missing,
       "RESEND_API_KEY and RESEND_API_KEY_FILE are both set; set only one"},
      {"mqtt", "MQTT_PASSWORD", " pw ", missing, "MQTT_PASSWORD and MQTT_PASSWORD_FILE are both set; set only one"},
      {"webhook", "OSTRA_API_TOKEN", "", missing,
       "read OSTRA_API_TOKEN_FILE: open " + missing + ": No such file or directory"},
      {"webhook", "WEBHOOK_SECRET", "", dir.path(),
       "read WEBHOOK_SECRET_FILE: read " + dir.path() + ": Is a directory"},
      {"telegram", "TELEGRAM_BOT_TOKEN", "", missing,
       "read TELEGRAM_BOT_TOKEN_FILE: open " + missing + ": No such file or directory"},
      {"resend", "RESEND_API_KEY", "", missing,
       "read RESEND_API_KEY_FILE: open " + missing + ": No such file or directory"},
      {"mqtt", "MQTT_PASSWORD", "", missing, "read MQTT_PASSWORD_FILE: open " + missing + ": No such file or directory"},
      {"webhook", "TELEGRAM_BOT_TOKEN", "123:abc", missing, ""},
      {"telegram", "RESEND_API_KEY", "", missing, ""},
      {"resend", "WEBHOOK_SECRET", "", missing, ""},
      {"ntfy", "NTFY_TOKEN", "tk_x", missing, "NTFY_TOKEN and NTFY_TOKEN_FILE are both set; set only one"},
      {"pushover", "PUSHOVER_TOKEN", "", missing,
       "read PUSHOVER_TOKEN_FILE: open " + missing + ": No such file or directory"},
      {"discord", "DISCORD_WEBHOOK_URL", "http://127.0.0.1:9/api/webhooks/1/tok", missing,
       "DISCORD_WEBHOOK_URL and DISCORD_WEBHOOK_URL_FILE are both set; set only one"},
      {"discord", "NTFY_TOKEN", "", missing, ""},
      {"webhook", "MQTT_PASSWORD", "", missing, ""},
      {"mqtt", "RESEND_API_KEY", "", missing, ""},
  };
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
