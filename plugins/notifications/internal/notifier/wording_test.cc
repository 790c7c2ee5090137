// The user's wording: which templates are refused and why, what each variable renders to, the
// label names, and, on the wire of every text destination (each text row of the provider table,
// on the receiver of its contract case), that a template's text and title arrive, escaped and
// cut exactly as the built-in ones are.
#include "notifier/wording.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notifier/providers.h"
#include "testing/destination_contract.h"
#include "testing/destination_support.h"
#include "testing/local_zone.h"

namespace notifier {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::LocalZone;
using testing_support::Repeat;

std::shared_ptr<const Template> MustParse(const std::string& text) {
  auto t = Template::Parse(text);
  EXPECT_TRUE(t.ok()) << text << ": " << t.error().text();
  return t.ok() ? *t : nullptr;
}

// The text `tmpl` renders for `message` (the names apply to label_name).
std::string Rendered(const std::string& tmpl, Message message, const std::string& names = "") {
  Wording w;
  w.Text = MustParse(tmpl);
  auto n = LabelNames::Parse(names);
  EXPECT_TRUE(n.ok()) << names;
  if (n.ok()) w.Names = *n;
  (void)w.Apply(message);
  return message.CustomText.value_or("<no text>");
}

TEST(TemplateTest, RefusedAtOnceWithTheReason) {
  const std::string variables =
      "; the variables are camera_id, camera_name, label, label_name, confidence, id, source, delivery_id, time, "
      "date, datetime";
  struct Case {
    std::string tmpl;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"{{camera_name}}: {{label}} ({{confidence}}%)", ""},
      {"{{{label}}} {{&label}}", ""},
      {"{{#source}}via {{source}}{{/source}}{{^source}}no source{{/source}}", ""},
      {"{{#source}}{{.}}{{/source}}", ""},
      {"{{! a remark }}{{label}}", ""},
      {"{{=<% %>=}}<% label %> {{label}}", ""},
      {"", ""},
      {"no tags at all", ""},
      {"{{label", "does not parse: Unclosed tag at 0"},
      {"{{#source}}x", "does not parse: Unclosed section \"source\" at 0"},
      {"x{{/source}}", "does not parse: Unopened section \"source\" at 1"},
      {"{{#source}}x{{/label}}", "does not parse: Unclosed section \"source\" at 0"},
      {"{{=<%>=}}", "does not parse: Invalid set delimiter tag at 0"},
      {"{{labl}}", "names \"labl\", which is no variable" + variables},
      {"{{camera.id}}", "names \"camera.id\", which is no variable" + variables},
      {"{{#detection}}x{{/detection}}", "names \"detection\", which is no variable" + variables},
      {"{{^zone}}x{{/zone}}", "names \"zone\", which is no variable" + variables},
      // Inside a section that does not render today: found all the same.
      {"{{#source}}{{^label}}{{oops}}{{/label}}{{/source}}", "names \"oops\", which is no variable" + variables},
      {"{{=<% %>=}}<% nope %>", "names \"nope\", which is no variable" + variables},
      {"{{> header}}", "includes the partial \"header\"; there are none"},
      {"{{.}}", "uses {{.}} outside a section, where it names no value"},
      {"{{^source}}{{.}}{{/source}}", "uses {{.}} outside a section, where it names no value"},
  };
  for (const Case& c : cases) {
    auto t = Template::Parse(c.tmpl);
    if (c.error.empty()) {
      EXPECT_TRUE(t.ok()) << c.tmpl << ": " << t.error().text();
    } else {
      ASSERT_FALSE(t.ok()) << c.tmpl;
      EXPECT_EQ(t.error().text(), c.error) << c.tmpl;
    }
  }
}

TEST(TemplateTest, EveryVariable) {
  LocalZone utc("UTC");
  // 2023-11-14 22:13:20.750 UTC
  Message m{"cam-1:notification:d1", std::string(kPluginID), "cam-1", " Front door ",
            Detection{"d1", 1700000000750, "person", 0.875, "yolo"}};
  EXPECT_EQ(Rendered("{{camera_id}}|{{camera_name}}|{{label}}|{{label_name}}|{{confidence}}|{{id}}|{{source}}|"
                     "{{delivery_id}}|{{time}}|{{date}}|{{datetime}}",
                     m, "Person=Mensch"),
            "cam-1|Front door|person|Mensch|88|d1|yolo|cam-1:notification:d1|22:13:20|2023-11-14|"
            "2023-11-14T22:13:20Z");
}

TEST(TemplateTest, RendersAsTheBuiltInTextReads) {
  LocalZone utc("UTC");
  const Message plain = testing_support::PlainMessage();
  auto with = [&](std::function<void(Message&)> change) {
    Message m = plain;
    change(m);
    return m;
  };
  struct Case {
    std::string name;
    std::string tmpl;
    Message message;
    std::string want;
    std::string names = "";
  };
  const Case cases[] = {
      // The name as the built-in text shows it: trimmed, else the id.
      {"blank name", "{{camera_name}}", with([](Message& m) { m.CameraName = "  "; }), "cam-1"},
      // Rounded as the built-in text rounds (halfway to even on the binary product).
      {"rounding 84.5", "{{confidence}}", with([](Message& m) { m.Detection.Confidence = 0.845; }), "84"},
      {"rounding 100", "{{confidence}}", with([](Message& m) { m.Detection.Confidence = 1; }), "100"},
      {"rounding 0", "{{confidence}}", with([](Message& m) { m.Detection.Confidence = 0.004; }), "0"},
      // An empty text is false: the section shows only with a source.
      {"section with source", "{{label}}{{#source}} via {{source}}{{/source}}", plain, "person via yolo"},
      {"section without source", "{{label}}{{#source}} via {{source}}{{/source}}{{^source}} (no source){{/source}}",
       with([](Message& m) { m.Detection.Source = ""; }), "person (no source)"},
      {"the value in its section", "{{#source}}[{{.}}]{{/source}}", plain, "[yolo]"},
      // Plain text: nothing escaped, nothing dropped, a NUL kept for the destination to handle.
      {"no escaping", "{{label}}|{{{label}}}", with([](Message& m) { m.Detection.Label = "<b>\"x\"&'y'"; }),
       "<b>\"x\"&'y'|<b>\"x\"&'y'"},
      {"NUL kept", "[{{label}}]", with([](Message& m) { m.Detection.Label = std::string("a\0b", 3); }),
       std::string("[a\0b]", 5)},
      {"tags in values stay text", "{{label}}", with([](Message& m) { m.Detection.Label = "{{camera_id}}"; }),
       "{{camera_id}}"},
      {"line breaks", "{{camera_name}}\n{{label}} {{confidence}}%\n", plain, "Front door\nperson 88%\n"},
      // Label names: matched as the filter matches labels; an unmapped label as it is.
      {"name folded", "{{label_name}}", with([](Message& m) { m.Detection.Label = " PERSON "; }), "Person",
       "person=Person, car=Auto"},
      {"unmapped", "{{label_name}}", with([](Message& m) { m.Detection.Label = "dog"; }), "dog",
       "person=Person,car=Auto"},
      {"no names", "{{label_name}}", plain, "person"},
      {"empty name is false", "{{#label_name}}x{{/label_name}}{{^label_name}}hidden{{/label_name}}", plain, "hidden",
       "person="},
      // Before 1970 the second is rounded down, not toward zero.
      {"before 1970", "{{datetime}}", with([](Message& m) { m.Detection.TimeMS = -1; }), "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(Rendered(c.tmpl, c.message, c.names), c.want) << c.name;
}

TEST(TemplateTest, LocalTimeInTheProcessZone) {
  LocalZone berlin("Europe/Berlin");
  Message m = testing_support::PlainMessage();
  const std::string tmpl = "{{date}} {{time}} {{datetime}}";
  m.Detection.TimeMS = 1700000000000;  // 2023-11-14T22:13:20Z, winter time
  EXPECT_EQ(Rendered(tmpl, m), "2023-11-14 23:13:20 2023-11-14T23:13:20+01:00");
  m.Detection.TimeMS = 1690000000000;  // 2023-07-22T04:26:40Z, summer time
  EXPECT_EQ(Rendered(tmpl, m), "2023-07-22 06:26:40 2023-07-22T06:26:40+02:00");
  LocalZone newYork("America/New_York");
  EXPECT_EQ(Rendered(tmpl, m), "2023-07-22 00:26:40 2023-07-22T00:26:40-04:00");
}

TEST(LabelNamesTest, Parse) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"person=Person,car=Auto,dog=Hund", ""},
      {" person = Person , , car=Auto,", ""},
      {"person=", ""},
      {"", ""},
      {"person", "item \"person\" is not label=name"},
      {"=Person", "item \"=Person\" names no label"},
      {"person=Person,Person=Mensch", "label \"Person\" is named twice"},
  };
  for (const Case& c : cases) {
    auto n = LabelNames::Parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(n.ok()) << c.text << ": " << n.error().text();
    } else {
      ASSERT_FALSE(n.ok()) << c.text;
      EXPECT_EQ(n.error().text(), c.error) << c.text;
    }
  }
  auto n = LabelNames::Parse(" person = Menschen im Bild ,car=Auto");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->NameOf("Person"), "Menschen im Bild");
  EXPECT_EQ(n->NameOf("truck"), "truck");
}

TEST(WordingTest, NoTemplateLeavesTheBuiltInTexts) {
  Wording w;
  w.Names = *LabelNames::Parse("person=Mensch");
  Message m = testing_support::PlainMessage();
  (void)w.Apply(m);
  EXPECT_EQ(m, testing_support::PlainMessage());
  EXPECT_EQ(m.Text(), "OSTRA: Front door detected person (88%)");
  EXPECT_EQ(m.Title(), "OSTRA detection: person");

  // Only the title: the text stays the built-in one.
  w.Title = MustParse("{{label_name}} at {{camera_name}}");
  (void)w.Apply(m);
  EXPECT_EQ(m.Text(), "OSTRA: Front door detected person (88%)");
  EXPECT_EQ(m.Title(), "Mensch at Front door");
}

// Every text destination of the provider table, opened through its row on the receiver of its
// contract case (testing/destination_contract.h); a text row without a case fails the test.
struct Opened {
  std::string name;
  bool title = false;  // shows a title or subject besides the text
  std::unique_ptr<testing_support::ContractReceiver> receiver;
  DestinationPtr destination;

  // The bytes of the one delivery since the receiver last forgot.
  std::string Delivered() const {
    const std::vector<std::string> wire = receiver->Wire();
    EXPECT_EQ(wire.size(), 1u) << name;
    return wire.empty() ? "" : wire[0];
  }
};
std::optional<Opened> Open(const Provider& row) {
  const testing_support::ContractCase* contract = testing_support::FindContract(row.name);
  if (contract == nullptr) {
    ADD_FAILURE() << "no contract case for the text provider \"" << row.name << "\"";
    return std::nullopt;
  }
  Opened o{std::string(row.name), contract->title, contract->start(), nullptr};
  if (o.receiver == nullptr) return std::nullopt;
  o.receiver->Accept();
  o.destination = testing_support::OpenAt(row, *o.receiver);
  return o;
}
std::vector<Opened> TextDestinations() {
  std::vector<Opened> out;
  for (const Provider& row : Providers()) {
    if (!row.text) continue;
    if (std::optional<Opened> o = Open(row)) out.push_back(std::move(*o));
  }
  return out;
}
// The one delivery `provider` makes of `m`.
std::string DeliveredBy(std::string_view provider, const Message& m) {
  const Provider* row = FindProvider(provider);
  if (row == nullptr) {
    ADD_FAILURE() << "no provider " << provider;
    return "";
  }
  std::optional<Opened> o = Open(*row);
  if (!o) return "";
  platform::Status sent = o->destination->Send(platform::Context(), m);
  EXPECT_TRUE(sent.ok()) << provider << ": " << sent.error().text();
  return o->Delivered();
}

// A text and a title of the user's own reach the wire of every text destination, in place of
// the built-in ones; the title wherever the destination shows one.
TEST(WordingOnTheWireTest, ReachesEveryTextDestination) {
  Message m = testing_support::PlainMessage();
  m.CustomText = "WordedText7q";
  m.CustomTitle = "WordedTitle7q";
  for (const Opened& d : TextDestinations()) {
    platform::Status sent = d.destination->Send(platform::Context(), m);
    ASSERT_TRUE(sent.ok()) << d.name << ": " << sent.error().text();
    const std::string wire = d.Delivered();
    EXPECT_THAT(wire, HasSubstr("WordedText7q")) << d.name;
    EXPECT_THAT(wire, Not(HasSubstr("detected person"))) << d.name;
    if (d.title) {
      EXPECT_THAT(wire, HasSubstr("WordedTitle7q")) << d.name;
      EXPECT_THAT(wire, Not(HasSubstr("OSTRA detection"))) << d.name;
    } else {
      EXPECT_THAT(wire, Not(HasSubstr("WordedTitle7q"))) << d.name;
    }
  }
}

// Everything a text can do: quotes, markup, mentions of every service, a NUL, an emoji, and
// 3000 characters, so that every cut falls into the text.
Message HostileMessage() {
  const std::string label = "\"q\" <b>&c @everyone @channel <!here> <users/all> *_~`[x](y) " + testing_support::kEmoji +
                            std::string("\0z", 2) + Repeat(testing_support::kEAcute, 3000);
  return Message{"cam-1:notification:d\"<2>&", std::string(kPluginID), "cam-1", "Gate \"B\" <x>&y @here",
                 Detection{"d\"<2>&", 1700000000999, label, 0.875, "yolo"}};
}

// A template that spells the built-in texts out puts the same bytes on the wire as no template,
// for a detection full of what each service would read as markup: the template's text passes
// through every escape and cut the built-in text passes through.
TEST(WordingOnTheWireTest, SameBytesAsTheBuiltInText) {
  Wording spelled;
  spelled.Text = MustParse("OSTRA: {{camera_name}} detected {{label}} ({{confidence}}%)");
  spelled.Title = MustParse("OSTRA detection: {{label}}");
  const Message builtIn = HostileMessage();
  Message worded = builtIn;
  (void)spelled.Apply(worded);
  ASSERT_TRUE(worded.CustomText && worded.CustomTitle);
  EXPECT_EQ(*worded.CustomText, builtIn.Text());
  EXPECT_EQ(*worded.CustomTitle, builtIn.Title());

  for (const Opened& d : TextDestinations()) {
    (void)d.destination->Send(platform::Context(), builtIn);
    (void)d.destination->Send(platform::Context(), worded);
    const auto seen = d.receiver->Wire();
    ASSERT_EQ(seen.size(), 2u) << d.name;
    EXPECT_EQ(seen[1], seen[0]) << d.name;
  }

  // Every variable, each holding what a service would read as markup, goes in as it is: the
  // escaping is the destinations' alone.
  Message hostile = builtIn;
  hostile.Detection.Source = "<src> @here";
  Wording every;
  every.Text = MustParse("{{camera_id}}|{{camera_name}}|{{label}}|{{label_name}}|{{id}}|{{source}}|{{delivery_id}}");
  Message rendered = hostile;
  (void)every.Apply(rendered);
  Message direct = hostile;
  direct.CustomText = "cam-1|Gate \"B\" <x>&y @here|" + hostile.Detection.Label + "|" + hostile.Detection.Label +
                      "|d\"<2>&|<src> @here|cam-1:notification:d\"<2>&";
  EXPECT_EQ(rendered.CustomText, direct.CustomText);
}

// A text of the user's own on the wire: each service's own escapes still apply, and a title
// goes where the built-in title goes.
TEST(WordingOnTheWireTest, EscapedAsEachServiceNeeds) {
  LocalZone utc("UTC");
  Wording w;
  w.Text = MustParse("{{label_name}} <!channel> & @all\nat {{time}}");
  w.Title = MustParse("Achtung: {{label_name}}\r\nBcc: x@example.org");
  w.Names = *LabelNames::Parse("person=Mensch");
  Message m = testing_support::PlainMessage();
  (void)w.Apply(m);

  struct Want {
    std::string name;
    std::vector<std::string> contains;
  };
  const Want wants[] = {
      // The JSON writer's own escapes of <, > and &, as for every JSON body.
      {"telegram", {R"("text":"Mensch \u003c!channel\u003e \u0026 @all\nat 22:13:20")"}},
      // Slack's entities, so that <!channel> notifies nobody.
      {"slack", {R"("text":"Mensch \u0026lt;!channel\u0026gt; \u0026amp; @all\nat 22:13:20")"}},
      {"ntfy", {"Title: =?UTF-8?", "\n\nMensch <!channel> & @all\nat 22:13:20"}},
      {"gotify", {R"("title":"Achtung: Mensch\r\nBcc: x@example.org")"}},
      {"resend", {R"("subject":"Achtung: Mensch\r\nBcc: x@example.org")"}},
  };
  for (const Want& want : wants) {
    const std::string wire = DeliveredBy(want.name, m);
    for (const std::string& piece : want.contains) EXPECT_THAT(wire, HasSubstr(piece)) << want.name;
  }

  // Mattermost: no mention can form.
  EXPECT_THAT(DeliveredBy("mattermost", m), Not(HasSubstr("@all")));

  // E-mail: the title is the subject, and a line break in it can start no header of its own.
  const std::string mail = DeliveredBy("smtp", m);
  EXPECT_THAT(mail, Not(HasSubstr("\nBcc:")));
  EXPECT_THAT(mail, HasSubstr("Subject: =?UTF-8?"));
}

}  // namespace
}  // namespace notifier
