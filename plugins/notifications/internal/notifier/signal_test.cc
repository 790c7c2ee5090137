// The Signal destination against a loopback receiver that plays a signal-cli REST API server as
// its API documentation describes it: the exact request (method, target, headers, body bytes)
// for a plain, a hostile, an over-long and a cut detection, and the recipients list as a user
// writes it. That only 201 Created counts as sent, the texts for unusable settings and that no
// URL password reaches an error are its contract case (testing/destination_contract.h), at the
// end.
#include "notifier/signal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/destination_contract.h"
#include "testing/destination_support.h"

namespace notifier {
namespace {

using ::testing::ElementsAreArray;
using testing_support::FakeReceiver;
using testing_support::Repeat;
using testing_support::Reply;
using Pair = std::pair<std::string, std::string>;
using testing_support::ContractSettings;
using testing_support::HTTPContract;
using testing_support::HTTPStatuses;

constexpr char kNumber[] = "+431212131491291";
constexpr char kSent[] = R"({"timestamp":"1700000000123"})";

Message Plain() { return testing_support::PlainMessage(); }

// Quotes, markup, mentions of everyone, a line break, an emoji and a NUL, in the camera name
// and the label.
Message Hostile() {
  Message m = Plain();
  m.CameraName = "Porch \"east\" <b>*x*";
  m.Detection.Label = "@everyone **b** <!channel>\r\nx" + std::string(1, '\0') + "y \xF0\x9F\x98\x80";
  m.Detection.Confidence = 0.5;
  return m;
}

// A label of `characters` two-byte characters, so that a cut by bytes would show.
using testing_support::kEAcute;
Message Long(size_t characters) {
  Message m = Plain();
  m.Detection.Label = Repeat(kEAcute, characters);
  return m;
}

class SignalTest : public testing_support::DestinationFixture {
 protected:
  SignalTest() { server.Answer(201, kSent); }

  DestinationPtr Signal(std::string recipients = "+4354546464654, group.c2lnbmFs==") const {
    // Trailing slashes of the server's URL go.
    return SignalDestination::Open(nullptr, {server.URL("/signal//"), kNumber, std::move(recipients)});
  }
};

TEST_F(SignalTest, RequestsOnTheWire) {
  const std::string to =
      R"(","number":"+431212131491291","recipients":["+4354546464654","group.c2lnbmFs=="]})";
  // NUL replaced, as in every chat text; the writer's \u escapes for "<", ">" and "&".
  const std::string hostile =
      R"(OSTRA: Porch \"east\" \u003cb\u003e*x* detected @everyone **b** \u003c!channel\u003e\r\n)"
      "x\xEF\xBF\xBDy \xF0\x9F\x98\x80 (50%)";
  // 27 characters before the label: a 3980-character label leaves room for 3973 of them.
  const std::string cut = "OSTRA: Front door detected " + Repeat(kEAcute, 3973);
  struct Case {
    std::string what;
    Message message;
    std::string recipients;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"plain", Plain(),
       "+4354546464654, group.c2lnbmFs==", R"({"message":"OSTRA: Front door detected person (88%))" + to},
      {"hostile", Hostile(), "+4354546464654, group.c2lnbmFs==", R"({"message":")" + hostile + to},
      {"3000 characters", Long(3000), "+4354546464654, group.c2lnbmFs==",
       R"({"message":"OSTRA: Front door detected )" + Repeat(kEAcute, 3000) + " (88%)" + to},
      {"cut", Long(3980), "+4354546464654, group.c2lnbmFs==", R"({"message":")" + cut + to},
      {"one recipient", Plain(), " +4912812812121 ",
       R"j({"message":"OSTRA: Front door detected person (88%)","number":"+431212131491291","recipients":["+4912812812121"]})j"},
  };
  for (const Case& c : cases) {
    server.Forget();
    platform::Status sent = Signal(c.recipients)->Send(ctx, c.message);
    ASSERT_TRUE(sent.ok()) << c.what << ": " << sent.error().text();
    const testing_support::WireRequest s = OnlyRequest();
    EXPECT_EQ(s.method, "POST") << c.what;
    EXPECT_EQ(s.target, "/signal/v2/send") << c.what;
    EXPECT_THAT(s.OwnHeaders(), ElementsAreArray(std::vector<Pair>{{"Content-Type", "application/json"}}))
        << c.what;
    EXPECT_EQ(s.body, c.body) << c.what;
  }
}

TEST_F(SignalTest, RecipientsAsWritten) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"+4354546464654", {"+4354546464654"}},
      {" +4354546464654 ,group.abc== ", {"+4354546464654", "group.abc=="}},
      {",, +1 ,, +2 ,", {"+1", "+2"}},
      {"\u00a0+1\u3000", {"+1"}},
      {"", {}},
      {" , ", {}},
  };
  for (const auto& [list, want] : cases) EXPECT_EQ(SignalRecipients(list), want) << list;
}

// The contract case (testing/destination_contract.h): what the service's answers mean, the
// settings that can never work, and the secrets no error may carry.

const testing_support::ContractRegistrar kSignalContract("signal", [] {
  auto c = HTTPContract(
      "signal delivery",
      [](const FakeReceiver& r) {
        return ContractSettings{
            {"SIGNAL_URL", r.URL("/")}, {"SIGNAL_NUMBER", kNumber}, {"SIGNAL_RECIPIENTS", "+1"}};
      },
      Reply(201, kSent));
  // Only 201 Created, as the REST API answers a send.
  c.answers = HTTPStatuses(c.label, {201},
                           {{201, kSent},
                            {200, kSent},
                            {202, kSent},
                            {204},
                            {400, R"({"error":"Failed to send message: Invalid recipient"})"},
                            {401, R"({"error":"unauthorized"})"},
                            {404, "404 page not found"},
                            {413},
                            {429, R"({"error":"Rate limit exceeded","challenge_tokens":["a1b2"]})"},
                            {500, R"({"error":"Failed to send message"})"},
                            {503}},
                           30);
  const std::string url = "signal REST API URL must be http or https";
  const std::string required = "signal number and recipients are required";
  c.unusable = {
      {"no URL", {{"SIGNAL_URL", ""}}, url},
      {"no scheme", {{"SIGNAL_URL", "signal-api:8080"}}, url},
      {"ftp", {{"SIGNAL_URL", "ftp://127.0.0.1/"}}, url},
      {"no number", {{"SIGNAL_NUMBER", ""}}, required},
      {"no recipients", {{"SIGNAL_RECIPIENTS", ""}}, required},
      {"only commas", {{"SIGNAL_RECIPIENTS", " , ,"}}, required},
  };
  // A user:password for a proxy in front of the server is masked.
  c.unanswered = "POST \"{origin}/v2/send\": ";
  return c;
});

}  // namespace
}  // namespace notifier
