// The switchboard on its own: which messages switch what, which are ignored with which one
// warning, what it says back, what it stores, and the discovery configurations key by key as
// Home Assistant's MQTT documentation describes them.
#include "notifications/switches.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kBase[] = "notifications/front-door";

// What the board said on the broker, in order.
struct Said final : platform::mqtt::Poster {
  void Post(const std::string& topic, std::string_view payload, bool retain) override {
    posts.push_back(topic + "=" + std::string(payload) + (retain ? " (retained)" : ""));
  }
  std::vector<std::string> posts;
};

class SwitchboardTest : public ::testing::Test {
 protected:
  SwitchboardTest() {
    log_fd_ = ::open(dir_.Join("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    logger_ = std::make_unique<platform::log::Logger>(log_fd_);
  }
  ~SwitchboardTest() override { ::close(log_fd_); }

  std::unique_ptr<Switchboard> Board(std::vector<std::string> destinations = {"ntfy", "mqtt"},
                                     std::string discovery = "") {
    SwitchSettings s;
    s.topic = kBase;
    s.discovery = std::move(discovery);
    s.camera_id = "front door/1";
    s.camera_name = "Front door";
    s.state_path = dir_.Join("state/switches.json");
    s.event_topic = "ostra/front door/1/notifications";
    s.event_labels = {"Person", " car", "person"};
    auto broker = platform::mqtt::Publisher::Open({});
    EXPECT_TRUE(broker.ok());
    return std::make_unique<Switchboard>(std::move(s), std::move(destinations), *broker, *logger_);
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> lines;
    std::istringstream in(testing_support::ReadFile(dir_.Join("log")));
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(" level=")));
    return lines;
  }
  static bool Off(const Switchboard& b, const char* name) { return b.For(name)->Off(); }

  testing_support::TempDir dir_;
  int log_fd_ = -1;
  std::unique_ptr<platform::log::Logger> logger_;
};

TEST_F(SwitchboardTest, CommandsSwitchAndAreSaidBack) {
  auto board = Board();
  ASSERT_TRUE(board->Load().ok());
  EXPECT_FALSE(Off(*board, "ntfy"));
  Said said;
  board->Message(std::string(kBase) + "/ntfy/set", " off\n", false, said);
  EXPECT_TRUE(Off(*board, "ntfy"));
  EXPECT_FALSE(Off(*board, "mqtt"));
  EXPECT_THAT(said.posts, ElementsAre(std::string(kBase) + "/ntfy/state=OFF (retained)",
                                      std::string(kBase) + "/mqtt/state=ON (retained)",
                                      std::string(kBase) + "/state=OFF (retained)"));
  // Stored at once, as only the owner may read it.
  EXPECT_EQ(testing_support::ReadFile(dir_.Join("state/switches.json")),
            R"({"destinations":[{"name":"ntfy","on":false},{"name":"mqtt","on":true}]})"
            "\n");
  struct stat st{};
  ASSERT_EQ(::stat(dir_.Join("state/switches.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // All of them: a snooze is off now and on again by itself; ON on one ends its snooze.
  said.posts.clear();
  board->Message(std::string(kBase) + "/snooze", "1", false, said);
  EXPECT_TRUE(Off(*board, "ntfy"));
  EXPECT_TRUE(Off(*board, "mqtt"));
  EXPECT_THAT(testing_support::ReadFile(dir_.Join("state/switches.json")), HasSubstr(R"("snoozed_until_ms":)"));
  board->Message(std::string(kBase) + "/mqtt/set", "On", false, said);
  EXPECT_FALSE(Off(*board, "mqtt"));
  EXPECT_TRUE(Off(*board, "ntfy"));
  board->Message(std::string(kBase) + "/set", "ON", false, said);
  EXPECT_FALSE(Off(*board, "ntfy"));
  EXPECT_EQ(said.posts.back(), std::string(kBase) + "/state=ON (retained)");

  // A new board (a restart) reads what was stored.
  board->Message(std::string(kBase) + "/mqtt/set", "OFF", false, said);
  auto again = Board();
  ASSERT_TRUE(again->Load().ok());
  EXPECT_TRUE(Off(*again, "mqtt"));
  EXPECT_FALSE(Off(*again, "ntfy"));
  EXPECT_THAT(Warnings(), IsEmpty());
}

TEST_F(SwitchboardTest, HostileMessagesAreIgnoredWithOneWarningEach) {
  auto board = Board();
  ASSERT_TRUE(board->Load().ok());
  const std::string base = kBase;
  struct Case {
    std::string topic, payload;
    bool retained;
    std::string warning;  // the err value, as the log writes it
  };
  const std::vector<Case> cases = {
      {base + "/set", "maybe", false, R"(err="message on \"notifications/front-door/set\" ignored: payload \"maybe\" is neither ON nor OFF")"},
      {base + "/set", std::string(65, 'O'), false,
       R"(err="message on \"notifications/front-door/set\" ignored: payload of 65 bytes, more than 64")"},
      {base + "/ntfy/set", std::string("O\0N\x01\xff", 5), false,
       R"(err="message on \"notifications/front-door/ntfy/set\" ignored: payload \"O\\x00N\\x01\\xff\" is neither ON nor OFF")"},
      {base + "/pager/set", "ON", false,
       R"(err="message on \"notifications/front-door/pager/set\" ignored: \"pager\" is no destination of this camera")"},
      {base + "/ntfy/x/set", "ON", false, R"(err="message on \"notifications/front-door/ntfy/x/set\" ignored: no such switch")"},
      {base + "/reboot", "ON", false, R"(err="message on \"notifications/front-door/reboot\" ignored: no such switch")"},
      {base, "ON", false, R"(err="message on \"notifications/front-door\" ignored: no such switch")"},
      {base + "/snooze", "0", false,
       R"(err="message on \"notifications/front-door/snooze\" ignored: payload \"0\" is no whole number of minutes from 1 to 1440")"},
      {base + "/snooze", "1441", false,
       R"(err="message on \"notifications/front-door/snooze\" ignored: payload \"1441\" is no whole number of minutes from 1 to 1440")"},
      {base + "/mqtt/snooze", "30", true,
       R"(err="message on \"notifications/front-door/mqtt/snooze\" ignored: a retained snooze would snooze again at every connection")"},
  };
  Said said;
  for (const Case& c : cases) board->Message(c.topic, c.payload, c.retained, said);
  // The same message again, at once, is the same cause: no second line.
  board->Message(base + "/mqtt/snooze", "30", true, said);
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back(" level=WARN msg=switch " + c.warning);
  EXPECT_EQ(Warnings(), want);
  EXPECT_THAT(said.posts, IsEmpty());
  EXPECT_FALSE(Off(*board, "ntfy"));
  EXPECT_FALSE(Off(*board, "mqtt"));
  // What it says itself comes back to it, unremarked.
  for (const char* own : {"/state", "/ntfy/state", "/availability", "/problem", "/problem/attributes"}) {
    board->Message(base + own, "ON", true, said);
  }
  EXPECT_EQ(Warnings().size(), cases.size());
}

TEST_F(SwitchboardTest, ASnoozeEndsByItself) {
  auto board = Board();
  ASSERT_TRUE(board->Load().ok());
  // Stored as ending half a second from now, as if snoozed a while ago.
  const int64_t soon =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      500;
  std::filesystem::create_directories(dir_.Join("state"));
  std::ofstream(dir_.Join("state/switches.json"))
      << R"({"destinations":[{"name":"ntfy","on":true,"snoozed_until_ms":)" << soon << "}]}\n";
  auto restarted = Board();
  ASSERT_TRUE(restarted->Load().ok());
  EXPECT_TRUE(Off(*restarted, "ntfy"));
  ASSERT_TRUE(testing_support::Eventually([&] { return !Off(*restarted, "ntfy"); }));
  restarted->Cycle(false, "notification delivery active");
  EXPECT_EQ(testing_support::ReadFile(dir_.Join("state/switches.json")),
            R"({"destinations":[{"name":"ntfy","on":true},{"name":"mqtt","on":true}]})"
            "\n");
  // A file that is not the switches' fails the start-up.
  std::ofstream(dir_.Join("state/switches.json")) << "[1,2";
  EXPECT_THAT(Board()->Load().error().text(), ::testing::StartsWith("decode switches: "));
}

// Each entity's configuration, key by key (https://www.home-assistant.io/integrations/mqtt/ and
// the pages of switch.mqtt, button.mqtt, binary_sensor.mqtt and event.mqtt).
TEST_F(SwitchboardTest, DiscoveryKeyByKey) {
  auto board = Board({"ntfy", "mqtt"}, "homeassistant");
  const auto messages = board->Discovery();
  std::map<std::string, std::string> by_topic(messages.begin(), messages.end());
  ASSERT_EQ(messages.size(), 6u);
  std::vector<std::string> topics;
  for (const auto& [topic, _] : messages) topics.push_back(topic);
  for (const std::string& t : topics) EXPECT_THAT(t, ::testing::MatchesRegex("homeassistant/[a-z_]+/ostra-notifications-front_door_1-[0-9a-f]{8}/[a-z]+/config")) << t;

  const std::string device_and_availability =
      R"("availability_topic":"notifications/front-door/availability","payload_available":"online",)"
      R"("payload_not_available":"offline","device":{"identifiers":[")";
  auto expect = [&](const std::string& component, const std::string& object, const std::string& head,
                    const std::string& own) {
    std::string topic;
    for (const std::string& t : topics) {
      if (t.starts_with("homeassistant/" + component + "/") && t.ends_with("/" + object + "/config")) topic = t;
    }
    ASSERT_FALSE(topic.empty()) << component << " " << object;
    const std::string id = topic.substr(topic.find('/', 14) + 1, topic.rfind('/' + object) - topic.find('/', 14) - 1);
    EXPECT_EQ(by_topic[topic], head + R"(,"unique_id":")" + id + "-" + object + R"(",)" + own + device_and_availability +
                                   id + R"("],"name":"Front door","model":"notifications","sw_version":"0.1.0"}})")
        << topic;
  };
  expect("switch", "notifications", R"({"name":"Notifications")",
         R"("command_topic":"notifications/front-door/set","state_topic":"notifications/front-door/state",)"
         R"("payload_on":"ON","payload_off":"OFF",)");
  expect("switch", "ntfy", R"({"name":"ntfy")",
         R"("command_topic":"notifications/front-door/ntfy/set","state_topic":"notifications/front-door/ntfy/state",)"
         R"("payload_on":"ON","payload_off":"OFF",)");
  expect("switch", "mqtt", R"({"name":"mqtt")",
         R"("command_topic":"notifications/front-door/mqtt/set","state_topic":"notifications/front-door/mqtt/state",)"
         R"("payload_on":"ON","payload_off":"OFF",)");
  expect("button", "snooze", R"({"name":"Snooze 1 hour")",
         R"("command_topic":"notifications/front-door/snooze","payload_press":"60","retain":false,)");
  expect("binary_sensor", "problem", R"({"name":"Delivery problem")",
         R"("state_topic":"notifications/front-door/problem","payload_on":"ON","payload_off":"OFF",)"
         R"("device_class":"problem","json_attributes_topic":"notifications/front-door/problem/attributes",)");
  expect("event", "detection", R"({"name":"Detection")",
         R"("state_topic":"ostra/front door/1/notifications","event_types":["person","car"],)"
         R"("value_template":"{{ {'event_type': value_json.detection.label | trim | lower, 'label': )"
         R"(value_json.detection.label, 'confidence': value_json.detection.confidence, 'detection_id': )"
         R"(value_json.detection.id} | tojson }}",)");

  // Without labels, one event type for every detection.
  SwitchSettings s;
  s.topic = kBase;
  s.discovery = "ha";
  s.camera_id = "cam";
  s.state_path = dir_.Join("x.json");
  s.event_topic = "t";
  auto broker = platform::mqtt::Publisher::Open({});
  Switchboard plain(s, {"mqtt"}, *broker, *logger_);
  bool seen = false;
  for (const auto& [topic, payload] : plain.Discovery()) {
    if (topic != "ha/event/ostra-notifications-cam/detection/config") continue;
    seen = true;
    EXPECT_THAT(payload, HasSubstr(R"("event_types":["detection"],"value_template":"{{ {'event_type': 'detection', )"));
    EXPECT_THAT(payload, HasSubstr(R"("device":{"identifiers":["ostra-notifications-cam"],"name":"cam",)"));
  }
  EXPECT_TRUE(seen);
  // No discovery prefix: no discovery messages.
  EXPECT_THAT(Board()->Discovery(), IsEmpty());
}

}  // namespace
}  // namespace service
