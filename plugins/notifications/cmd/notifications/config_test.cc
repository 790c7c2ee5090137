// Configuration from the environment: what is read, in which order, trimmed or not; which
// destination comes out; and which failure wins when several settings are wrong.
#include "config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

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
      "OSTRA_BASE_URL", "OSTRA_API_TOKEN",        "CAMERA_ID",          "CAMERA_NAME", "SOURCE",
      "LABELS",         "OSTRA_PLUGIN_STATE_DIR", "MINIMUM_CONFIDENCE", "PROVIDER"};
  struct Case {
    std::string provider;
    std::vector<std::string> provider_vars;
  };
  const std::vector<Case> cases = {
      {"webhook", {"WEBHOOK_URL", "WEBHOOK_SECRET"}},
      {"telegram", {"TELEGRAM_BOT_TOKEN", "TELEGRAM_CHAT_ID"}},
      {"resend", {"RESEND_API_KEY", "EMAIL_FROM", "EMAIL_TO"}},
      {"mqtt", {"MQTT_URL", "MQTT_TOPIC", "MQTT_USERNAME", "MQTT_PASSWORD", "MQTT_CLIENT_ID"}},
  };
  for (const Case& c : cases) {
    FakeEnv env{Required(c.provider)};
    ASSERT_TRUE(fromEnv(env.Lookup()).ok()) << c.provider;
    std::vector<std::string> want = common;
    want.insert(want.end(), c.provider_vars.begin(), c.provider_vars.end());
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
