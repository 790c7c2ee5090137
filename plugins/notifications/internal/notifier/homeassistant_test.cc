// Home Assistant's notify service against a loopback receiver that answers as its REST API
// documents: the exact request for a plain and a hostile detection, the service name kept one
// path segment, and its contract case (testing/destination_contract.h) at the end.
#include "notifier/homeassistant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/destination_contract.h"
#include "testing/destination_support.h"

namespace notifier {
namespace {

using testing_support::ContractSettings;
using testing_support::FakeReceiver;
using testing_support::HTTPContract;
using testing_support::Reply;
using Pair = std::pair<std::string, std::string>;

constexpr char kToken[] = "eyJhbGciOiJIUzI1NiJ9.ha-long-lived.token";
constexpr char kPath[] = "/api/services/notify/mobile_app_pixel_7";

class HomeAssistantTest : public testing_support::DestinationFixture {
 protected:
  DestinationPtr Open(std::string url, std::string service = "mobile_app_pixel_7") const {
    return HomeAssistantDestination::Open(nullptr, {std::move(url), kToken, std::move(service)});
  }
};

TEST_F(HomeAssistantTest, RequestsOnTheWire) {
  Message hostile = testing_support::PlainMessage();
  hostile.CameraName = "Gate \"B\" <x>&y";
  hostile.Detection.Label = std::string("a\0b\r\n", 5);
  struct Case {
    std::string what;
    Message message;
    std::string body;
  };
  const Case cases[] = {
      {"plain", testing_support::PlainMessage(),
       R"json({"message":"OSTRA: Front door detected person (88%)","title":"OSTRA detection: person"})json"},
      // The writer's escapes; a NUL, which Home Assistant's database could not keep, as U+FFFD.
      {"hostile", hostile,
       "{\"message\":\"OSTRA: Gate \\\"B\\\" \\u003cx\\u003e\\u0026y detected a\xEF\xBF\xBD"
       "b\\r\\n (88%)\",\"title\":\"OSTRA detection: a\xEF\xBF\xBD"
       "b\\r\\n\"}"},
  };
  for (const Case& c : cases) {
    server.Forget();
    // The base URL's trailing slashes go; its path prefix stays.
    ASSERT_TRUE(Open(server.URL("/ha//"))->Send(ctx, c.message).ok()) << c.what;
    const auto s = OnlyRequest();
    EXPECT_EQ(s.method, "POST") << c.what;
    EXPECT_EQ(s.target, std::string("/ha") + kPath) << c.what;
    EXPECT_EQ(s.OwnHeaders(), (std::vector<Pair>{{"Authorization", std::string("Bearer ") + kToken},
                                                {"Content-Type", "application/json"}}))
        << c.what;
    EXPECT_EQ(s.body, c.body) << c.what;
  }
}

TEST_F(HomeAssistantTest, TheServiceStaysOnePathSegment) {
  // Whatever it holds, the name can reach no other endpoint of the API with the token.
  ASSERT_TRUE(Open(server.URL(), "notify?x=1#y %")->Send(ctx, testing_support::PlainMessage()).ok());
  EXPECT_EQ(OnlyRequest().target, "/api/services/notify/notify%3Fx=1%23y%20%25");
}

const testing_support::ContractRegistrar kHomeAssistantContract("homeassistant", [] {
  auto c = HTTPContract(
      "homeassistant delivery",
      [](const FakeReceiver& r) {
        return ContractSettings{{"HOMEASSISTANT_URL", r.URL()},
                                {"HOMEASSISTANT_TOKEN", kToken},
                                {"HOMEASSISTANT_SERVICE", "mobile_app_pixel_7"}};
      },
      Reply(200, "[]"));
  // 200 with the states the call changed; a service that does not exist is a 400 (older
  // versions) or a 404, a bad token a 401.
  c.answers = testing_support::HTTPStatuses(
      c.label, {200},
      {{200, "[]"}, {201, "[]"}, {204}, {400, "400: Bad Request"}, {401, "401: Unauthorized"},
       {404, "Service not found."}, {500, "500 Internal Server Error"}, {503}});
  const std::string url = "homeassistant URL must be http or https";
  const std::string service = "homeassistant service must name a notify service, such as mobile_app_pixel_7";
  c.unusable = {
      {"no URL", {{"HOMEASSISTANT_URL", ""}}, url},
      {"no scheme", {{"HOMEASSISTANT_URL", "homeassistant.local:8123"}}, url},
      {"no token", {{"HOMEASSISTANT_TOKEN", ""}}, "homeassistant token is required"},
      {"no service", {{"HOMEASSISTANT_SERVICE", ""}}, service},
      {"a path", {{"HOMEASSISTANT_SERVICE", "../../states/lock.front_door"}}, service},
      {"a dot", {{"HOMEASSISTANT_SERVICE", "."}}, service},
      {"two dots", {{"HOMEASSISTANT_SERVICE", ".."}}, service},
      // A priority that start-up would refuse, opened without that check.
      {"priority urgent", {{"HOMEASSISTANT_PRIORITY", "urgent"}},
       "HOMEASSISTANT_PRIORITY must be normal or high, or a map of them by label, not \"urgent\""},
  };
  // A header value with a line break is refused before anything is sent.
  c.faults = {{"line break in the token", {{"HOMEASSISTANT_TOKEN", "tok\r\nX-Injected: 1"}}, "homeassistant delivery: "}};
  c.secrets = {kToken, "X-Injected"};
  c.unanswered = std::string("POST \"{origin}") + kPath + "\": ";
  c.title = true;
  return c;
});

}  // namespace
}  // namespace notifier
