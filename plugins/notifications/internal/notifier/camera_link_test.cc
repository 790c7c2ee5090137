// A message's link to the camera (Message::ClickURL), destination by destination: each row of
// the provider table is opened through its row against its own loopback receiver (its contract
// case's), sent one detection without a link and the same detection with an ordinary link and
// with a hostile one, and what the link adds to the wire is checked byte for byte: the request
// with the link must be the request without it plus exactly that piece. The hostile link holds
// the characters that the services' markups read (| > ) " < & * _ ]), so a piece shows that
// none of them can end the link or start markup of its own. The webhook and MQTT records never
// change. A second table shows each service's limit: a link that would pass it is left out, and
// the notification goes as it would without one.
#include "notifier/camera_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "notifier/ntfy.h"
#include "notifier/providers.h"
#include "testing/destination_contract.h"
#include "testing/destination_support.h"

namespace notifier {
namespace {

constexpr char kOrdinary[] = "https://nvr.example.net/cameras/cam-1?at=1700000000000&label=person";
constexpr char kHostile[] = "https://nvr.example.net/cam_1*(2)]?q=a|b>c\"d<e&f";

Message WithLink(std::string link) {
  Message m = testing_support::PlainMessage();
  m.ClickURL = std::move(link);
  return m;
}

std::string Sent(const std::string& provider, const Message& message) {
  return testing_support::SentThroughRow(provider, message);
}

TEST(CameraLinkTest, EachDestinationCarriesTheLinkItsOwnWay) {
  // Where the link lands, for the ordinary and the hostile link. JSON strings carry "<", ">"
  // and "&" as \u003c, \u003e and \u0026, as every body this system writes.
  struct Row {
    std::string provider;
    std::string ordinary;
    std::string hostile;
  };
  const std::string json = R"(https://nvr.example.net/cameras/cam-1?at=1700000000000\u0026label=person)";
  const std::string hostileJSON = R"(https://nvr.example.net/cam_1*(2)]?q=a%7Cb%3Ec%22d%3Ce\u0026f)";
  // Matrix's formatted body: the escaped text, a line break, then the link.
  const std::string matrixHTML =
      R"(","format":"org.matrix.custom.html","formatted_body":"OSTRA: Front door detected person (88%))"
      R"(\u003cbr\u003e)";
  const Row rows[] = {
      // The records stay exactly as they are.
      {"webhook", "", ""},
      {"mqtt", "", ""},
      // https://docs.ntfy.sh/publish/#click-action and #action-buttons.
      {"ntfy",
       "Click: " + std::string(kOrdinary) + "\nActions: action=view, label=Open camera, url=\"" + kOrdinary +
           "\"\n",
       "Click: https://nvr.example.net/cam_1*(2)]?q=a%7Cb%3Ec%22d%3Ce&f\n"
       "Actions: action=view, label=Open camera, "
       "url=\"https://nvr.example.net/cam_1*(2)]?q=a%7Cb%3Ec%22d%3Ce&f\"\n"},
      // The form's fields in the order of their names: url and url_title before user.
      {"pushover",
       "&url=https%3A%2F%2Fnvr.example.net%2Fcameras%2Fcam-1%3Fat%3D1700000000000%26label%3Dperson"
       "&url_title=Open+camera",
       "&url=https%3A%2F%2Fnvr.example.net%2Fcam_1%2A%282%29%5D%3Fq%3Da%257Cb%253Ec%2522d%253Ce%26f"
       "&url_title=Open+camera"},
      {"telegram",
       R"("reply_markup":{"inline_keyboard":[[{"text":"Open camera","url":")" + json + R"("}]]},)",
       R"("reply_markup":{"inline_keyboard":[[{"text":"Open camera","url":")" + hostileJSON + R"("}]]},)"},
      {"discord", R"(,"embeds":[{"title":"Open camera","url":")" + json + R"("}])",
       R"(,"embeds":[{"title":"Open camera","url":")" + hostileJSON + R"("}])"},
      // Slack's own link, with the "&" of the URL written as &amp; like every "&" of the text.
      {"slack",
       R"(\n\u003chttps://nvr.example.net/cameras/cam-1?at=1700000000000\u0026amp;label=person)"
       R"(|Open camera\u003e)",
       R"(\n\u003chttps://nvr.example.net/cam_1*(2)]?q=a%7Cb%3Ec%22d%3Ce\u0026amp;f|Open camera\u003e)"},
      {"gotify", R"("client::notification":{"click":{"url":")" + json + R"("}},)",
       R"("client::notification":{"click":{"url":")" + hostileJSON + R"("}},)"},
      // The plain body's second line, and the HTML one, its attribute's "&" as &amp;.
      {"matrix",
       R"(\n)" + json + matrixHTML +
           R"(\u003ca href=\"https://nvr.example.net/cameras/cam-1?at=1700000000000)"
           R"(\u0026amp;label=person\")" +
           R"(\u003eOpen camera\u003c/a\u003e)",
       R"(\n)" + hostileJSON + matrixHTML +
           R"(\u003ca href=\"https://nvr.example.net/cam_1*(2)]?q=a%7Cb%3Ec%22d%3Ce\u0026amp;f\")" +
           R"(\u003eOpen camera\u003c/a\u003e)"},
      {"signal", R"(\n)" + json, R"(\n)" + hostileJSON},
      // A Markdown link, whose destination has its parentheses encoded too.
      {"mattermost", R"(\n[Open camera]()" + json + ")",
       R"(\n[Open camera](https://nvr.example.net/cam_1*%282%29]?q=a%7Cb%3Ec%22d%3Ce\u0026f))"},
      {"apprise", R"(\n)" + json, R"(\n)" + hostileJSON},
      {"nextcloud", R"(\n)" + json, R"(\n)" + hostileJSON},
      {"teams", R"("actions":[{"title":"Open camera","type":"Action.OpenUrl","url":")" + json + R"("}],)",
       R"("actions":[{"title":"Open camera","type":"Action.OpenUrl","url":")" + hostileJSON + R"("}],)"},
      {"googlechat", R"(\n\u003c)" + json + R"(|Open camera\u003e)",
       R"(\n\u003c)" + hostileJSON + R"(|Open camera\u003e)"},
      // A line of its own in quoted-printable: "=" as =3D.
      {"smtp", "https://nvr.example.net/cameras/cam-1?at=3D1700000000000&label=3Dperson\r\n",
       "https://nvr.example.net/cam_1*(2)]?q=3Da%7Cb%3Ec%22d%3Ce&f\r\n"},
      {"resend", R"(\n)" + json, R"(\n)" + hostileJSON},
      // The companion apps' keys: clickAction (Android) and url (iOS).
      {"homeassistant", R"("data":{"clickAction":")" + json + R"(","url":")" + json + R"("},)",
       R"("data":{"clickAction":")" + hostileJSON + R"(","url":")" + hostileJSON + R"("},)"},
  };
  std::map<std::string, const Row*> byName;
  for (const Row& row : rows) byName[row.provider] = &row;
  for (const Provider& p : Providers()) {
    SCOPED_TRACE(std::string(p.name));
    auto it = byName.find(std::string(p.name));
    ASSERT_NE(it, byName.end()) << "no row for the provider " << p.name << ": where does its link land?";
    const std::string without = Sent(it->first, testing_support::PlainMessage());
    {
      SCOPED_TRACE("ordinary link");
      testing_support::ExpectInserted(without, Sent(it->first, WithLink(kOrdinary)), {it->second->ordinary});
    }
    {
      SCOPED_TRACE("hostile link");
      testing_support::ExpectInserted(without, Sent(it->first, WithLink(kHostile)), {it->second->hostile});
    }
    // An empty link is no link.
    EXPECT_EQ(Sent(it->first, WithLink("")), without) << "empty link";
  }
}

TEST(CameraLinkTest, ALinkThatWouldPassAServicesLimitIsLeftOut) {
  auto longLink = [](size_t total) {
    const std::string head = "https://nvr.example.net/";
    return head + std::string(total - head.size(), 'a');
  };
  struct Case {
    std::string provider;
    std::string link;
    bool sent;  // whether the link goes
  };
  const Case cases[] = {
      // https://pushover.net/api#urls: a url of up to 512 characters.
      {"pushover", longLink(512), true},
      {"pushover", longLink(513), false},
      // An embed's url of up to 2048 characters.
      {"discord", longLink(2048), true},
      {"discord", longLink(2049), false},
      // ntfy's Click and Actions headers stay well within a proxy's 8 KiB.
      {"ntfy", longLink(kNtfyMaxLinkBytes), true},
      {"ntfy", longLink(kNtfyMaxLinkBytes + 1), false},
      // Links that would take the text (or the whole message) past the service's limit.
      {"slack", longLink(40000), false},
      {"mattermost", longLink(16383), false},
      {"googlechat", longLink(32000), false},
      {"nextcloud", longLink(32000), false},
      {"teams", longLink(28 * 1024), false},
      {"matrix", longLink(60000), false},
      // Telegram refuses a button whose URL's host has no dot: the message goes without one.
      {"telegram", "http://nvr:8080/cameras/cam-1", false},
      {"telegram", "http://192.168.1.20:8080/cameras/cam-1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " with a link of " + std::to_string(c.link.size()) + " bytes");
    const std::string without = Sent(c.provider, testing_support::PlainMessage());
    const std::string with = Sent(c.provider, WithLink(c.link));
    if (c.sent) {
      EXPECT_NE(with, without);
    } else {
      EXPECT_EQ(with, without);
    }
  }
}

}  // namespace
}  // namespace notifier
