// The link to the camera (CLICK_URL): each value percent-encoded for the part of the URL it lands
// in, so that it reads back whole and can never end the URL or start another part; a link that
// renders no URL is left out with a warning, and never holds a message back. And quiet hours
// that let some labels through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notifier/local_time.h"
#include "notifier/notifier.h"
#include "notifier/webhook.h"
#include "platform/url.h"
#include "testing/destination_support.h"
#include "testing/fake_host.h"
#include "testing/fake_receiver.h"
#include "testing/local_zone.h"

namespace notifier {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Wording WithLink(const std::string& text) {
  auto t = Template::Parse(text, Template::For::kLink);
  EXPECT_TRUE(t.ok()) << t.error().text();
  Wording w;
  w.Link = t.ok() ? *t : nullptr;
  w.LinkVariable = "CLICK_URL";
  return w;
}

Message Detected(std::string camera, std::string label, std::string id) {
  Message m = testing_support::PlainMessage();
  m.CameraID = std::move(camera);
  m.Detection.Label = std::move(label);
  m.Detection.ID = std::move(id);
  return m;
}

TEST(LinkTest, EachValueIsEncodedForItsPlace) {
  testing_support::LocalZone zone("UTC");
  struct Case {
    std::string what, tmpl;
    Message message;
    std::string want;
  };
  const std::string hostile = "a/b?c=d&e#f g+%";
  const Case cases[] = {
      {"the example", "https://nvr.example.net/#/cameras/{{camera_id}}?at={{time}}",
       Detected("front door", "person", "d1"), "https://nvr.example.net/#/cameras/front%20door?at=22:13:20"},
      {"a path segment", "http://nvr.lan/cameras/{{camera_id}}/events/{{id}}", Detected(hostile, "person", hostile),
       "http://nvr.lan/cameras/a%2Fb%3Fc=d&e%23f%20g+%25/events/a%2Fb%3Fc=d&e%23f%20g+%25"},
      {"query components", "http://nvr.lan/view?camera={{camera_id}}&label={{label}}",
       Detected(hostile, "car & dog", "d1"),
       "http://nvr.lan/view?camera=a%2Fb%3Fc%3Dd%26e%23f+g%2B%25&label=car+%26+dog"},
      {"the fragment", "http://nvr.lan/#{{camera_id}}", Detected(hostile, "person", "d1"),
       "http://nvr.lan/#a%2Fb%3Fc=d&e%23f%20g+%25"},
      {"a section on a value", "http://nvr.lan/{{camera_id}}{{#source}}?source={{source}}{{/source}}",
       Detected("cam", "person", "d1"), "http://nvr.lan/cam?source=yolo"},
      {"non-ASCII", "http://nvr.lan/{{label}}", Detected("cam", "Ä ü", "d1"), "http://nvr.lan/%C3%84%20%C3%BC"},
  };
  for (const Case& c : cases) {
    Message m = c.message;
    m.Detection.TimeMS = 1700000000000;
    ASSERT_TRUE(WithLink(c.tmpl).Apply(m).ok()) << c.what;
    ASSERT_TRUE(m.ClickURL.has_value()) << c.what;
    EXPECT_EQ(*m.ClickURL, c.want) << c.what;
    // It reads back whole: every value decodes to what it was.
    EXPECT_TRUE(platform::url::Parse(*m.ClickURL).ok()) << c.what;
  }
}

TEST(LinkTest, NoURLNoLinkAndTheMessageGoesAnyway) {
  // A scheme of another kind, a host that a label makes empty: no link, and why.
  for (const auto& [tmpl, label] : std::vector<std::pair<std::string, std::string>>{
           {"{{label}}://nvr.lan/", "javascript"}, {"http://{{label}}/x", ""}, {"nvr.lan/{{label}}", "person"}}) {
    Message m = Detected("cam", label, "d1");
    platform::Status st = WithLink(tmpl).Apply(m);
    ASSERT_FALSE(st.ok()) << tmpl;
    EXPECT_THAT(st.error().text(), ::testing::StartsWith("CLICK_URL: renders \"")) << tmpl;
    EXPECT_THAT(st.error().text(), ::testing::EndsWith("which is no absolute http or https URL")) << tmpl;
    EXPECT_FALSE(m.ClickURL.has_value()) << tmpl;
  }
  // A value is encoded, so it can make none of these on its own.
  Message m = Detected("cam", "javascript:alert(1)//", "d1");
  ASSERT_TRUE(WithLink("http://nvr.lan/{{label}}").Apply(m).ok());
  EXPECT_EQ(*m.ClickURL, "http://nvr.lan/javascript:alert%281%29%2F%2F");
}

TEST(LinkTest, TemplatesThatCannotBeLinksAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://nvr.lan/{{{label}}}", "inserts \"label\" unencoded ({{{...}}} or {{&...}}); in a link every value is "
                                     "encoded: use {{label}}"},
      {"http://nvr.lan/{{& label}}", "inserts \"label\" unencoded ({{{...}}} or {{&...}}); in a link every value is "
                                     "encoded: use {{label}}"},
      {"http://nvr.lan/{{count}}", "names \"count\", which is no variable"},
  };
  for (const auto& [tmpl, error] : cases) {
    auto t = Template::Parse(tmpl, Template::For::kLink);
    ASSERT_FALSE(t.ok()) << tmpl;
    EXPECT_THAT(t.error().text(), ::testing::StartsWith(error)) << tmpl;
  }
}

// In a poll: the link rides with each message; one that cannot be made is told once and the
// message goes without it.
TEST(LinkTest, InAPoll) {
  testing_support::FakeHost host("cam-1");
  testing_support::FakeReceiver hook;
  const int64_t t = testing_support::NowMS() - 5000;
  host.Add({"d1", t, "person", 0.9, ""});
  host.Add({"d2", t + 1, "", 0.9, ""});
  Feed feed;
  feed.OstraBaseURL = host.URL();
  feed.CameraID = "cam-1";
  // A destination that shows what it is given: the webhook's body is the record, so a test one.
  struct Seen final : Destination {
    platform::Status Send(const platform::Context&, const Message& m) const override {
      links->push_back(m.ClickURL.value_or("-"));
      return platform::Status::Ok();
    }
    std::vector<std::string>* links;
  };
  std::vector<std::string> links;
  auto seen = std::make_shared<Seen>();
  seen->links = &links;
  Notifier n;
  n.Destination = seen;
  // Only a detection with a label gets a link.
  n.Wording = std::make_shared<Wording>(WithLink("{{#label}}http://nvr.lan/{{label}}/{{id}}{{/label}}"));
  std::vector<std::string> warned;
  n.Warn = [&warned](const platform::Error& e) { warned.push_back(e.text()); };
  platform::Context ctx;
  PollResult r = n.PollOnce(ctx, feed, NewCursor("cam-1", "", t - 1));
  ASSERT_TRUE(r.Status.ok());
  EXPECT_THAT(links, ElementsAre("http://nvr.lan/person/d1", "-"));
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0], "CLICK_URL: renders \"\", which is no absolute http or https URL");
}

TEST(QuietHoursExceptTest, LabelsThatQuietHoursLetThrough) {
  testing_support::FakeHost host("cam-1");
  testing_support::FakeReceiver hook;
  // A night backlog: every detection within the quiet hours, whole day.
  const int64_t t = testing_support::NowMS() - 60000;
  host.Add({"d1", t, "person", 0.9, ""});
  host.Add({"d2", t + 1, "cat", 0.9, ""});
  host.Add({"d3", t + 2, " PERSON ", 0.9, ""});
  Feed feed;
  feed.OstraBaseURL = host.URL();
  feed.CameraID = "cam-1";
  Notifier n;
  n.Destination = WebhookDestination::Open(nullptr, {hook.URL("/hook"), ""});
  auto quiet = QuietHours::Parse("00:00-24:00");
  ASSERT_TRUE(quiet.ok());
  n.Quiet = std::make_shared<QuietHours>(*quiet);
  n.QuietExceptLabels = {" Person"};
  platform::Context ctx;
  PollResult r = n.PollOnce(ctx, feed, NewCursor("cam-1", "", t - 1));
  ASSERT_TRUE(r.Status.ok());
  std::vector<std::string> ids;
  for (const auto& s : hook.Requests()) ids.push_back(s.HeaderValue("X-Ostra-Delivery-Id"));
  EXPECT_THAT(ids, ElementsAre("cam-1:notification:d1", "cam-1:notification:d3"));
  EXPECT_EQ(r.Cursor.AfterID, "d3");
}

}  // namespace
}  // namespace notifier
