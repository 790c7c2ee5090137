// Priority by label: NTFY_PRIORITY, PUSHOVER_PRIORITY, GOTIFY_PRIORITY and
// HOMEASSISTANT_PRIORITY as one value or as a map "person=urgent,car=default,*=low". How a
// label picks its item (as LABELS compares labels), what start-up refuses through each row's
// check (naming the variable and the item) and the same refusal as an Unusable destination when
// the row is opened without the check, and what each destination sends for each label: the
// request with a priority must be the request without one plus exactly the priority's pieces.
#include "notifier/priority_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "notifier/providers.h"
#include "testing/destination_contract.h"
#include "testing/destination_support.h"

namespace notifier {
namespace {

using testing_support::ContractSettings;

std::optional<std::string> AnyWord(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::string word = "<";  // appended: g++ 12 at -O3 warns falsely (-Wrestrict) on "<" + a temporary
  word.append(v).append(">");
  return word;
}

TEST(PriorityMapTest, ALabelPicksItsItemAsLabelsCompares) {
  auto m = PriorityMap::Parse("X_PRIORITY", " person=urgent, Car = default ,,*=low, \u00c9lan=high ", AnyWord,
                              "rule");
  ASSERT_TRUE(m.ok()) << m.error().text();
  const std::pair<std::string, std::string> cases[] = {
      {"person", "<urgent>"}, {"PERSON", "<urgent>"},
      {"car", "<default>"},   {"\u00e9lan", "<high>"},  // simple case folding, beyond ASCII
      {"dog", "<low>"},       {"", "<low>"},            // a summary: the rest's value
      {" person", "<low>"},  // the detection's label is compared as it came, as LABELS does
      {"*", "<low>"},
  };
  for (const auto& [label, want] : cases) {
    const std::string* got = m->For(label);
    ASSERT_NE(got, nullptr) << label;
    EXPECT_EQ(*got, want) << label;
  }
  // Without "*" the rest get the service's default: nothing.
  auto without = PriorityMap::Parse("X_PRIORITY", "person=urgent", AnyWord, "rule");
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->For("dog"), nullptr);
  EXPECT_EQ(without->For(""), nullptr);
  EXPECT_EQ(PriorityMap().For("person"), nullptr);
  ASSERT_NE(PriorityMap::Single("4").For(""), nullptr);
  EXPECT_EQ(*PriorityMap::Single("4").For("anything"), "4");
  // The item that first gives a value, as written.
  EXPECT_EQ(*m->ItemGiving("<low>"), "*=low");
  EXPECT_EQ(m->ItemGiving("<none>"), nullptr);
  EXPECT_TRUE(IsPriorityMap("person=5"));
  EXPECT_FALSE(IsPriorityMap("high,low"));
}

// The row's values for `settings`, as configuration reads them.
Opening OpeningFor(const Provider& row, const ContractSettings& settings) {
  Opening o;
  for (const Setting& s : row.settings) {
    auto it = settings.find(std::string(s.variable));
    o.values.push_back(it == settings.end() ? "" : it->second);
  }
  return o;
}

TEST(PriorityMapTest, StartUpRefusesWhatTheServiceDoesNotTake) {
  struct Case {
    std::string provider;
    ContractSettings settings;
    std::string error;  // empty: start-up goes on
    // What the row opened without the check fails every delivery with; empty: `error`.
    std::string unusable = {};
  };
  const std::string ntfy = "ntfy priority must be 1 to 5 or min, low, default, high, max or urgent";
  const std::string pushover = "pushover priority must be -2, -1, 0, 1 or 2";
  const std::string emergency =
      "priority 2 (emergency) needs PUSHOVER_RETRY_SECONDS and PUSHOVER_EXPIRE_SECONDS";
  const std::string gotify = "gotify priority must be a whole number from 0 to 10";
  const std::string ha = "homeassistant priority must be normal or high";
  const Case cases[] = {
      {"ntfy", {{"NTFY_PRIORITY", "person=urgent,car=default,*=low"}}, ""},
      {"ntfy", {{"NTFY_PRIORITY", "person=5,car=MIN"}}, ""},
      {"ntfy", {{"NTFY_PRIORITY", "person=urgent,car=loud"}}, "NTFY_PRIORITY: item \"car=loud\": " + ntfy},
      {"ntfy",
       {{"NTFY_PRIORITY", "person=urgent,car"}},
       "NTFY_PRIORITY: item \"car\": must be <label>=<priority>"},
      {"ntfy", {{"NTFY_PRIORITY", "=high"}}, "NTFY_PRIORITY: item \"=high\": the label is empty"},
      {"ntfy",
       {{"NTFY_PRIORITY", "person=high, Person =low"}},
       "NTFY_PRIORITY: item \"Person =low\": the label \"Person\" is given twice"},
      {"ntfy",
       {{"NTFY_PRIORITY", "*=low,*=high"}},
       "NTFY_PRIORITY: item \"*=high\": the label \"*\" is given twice"},
      {"ntfy", {{"NTFY_PRIORITY", "person="}}, "NTFY_PRIORITY: item \"person=\": " + ntfy},
      // A single value, good or bad, is Open's business as it always was.
      {"ntfy", {{"NTFY_PRIORITY", "loud"}}, ""},
      {"pushover", {{"PUSHOVER_PRIORITY", "person=1,*=-2"}}, ""},
      {"pushover", {{"PUSHOVER_PRIORITY", "person=3"}}, "PUSHOVER_PRIORITY: item \"person=3\": " + pushover},
      {"pushover",
       {{"PUSHOVER_PRIORITY", "person=2,*=0"}},
       "PUSHOVER_PRIORITY: item \"person=2\": " + emergency},
      {"pushover",
       {{"PUSHOVER_PRIORITY", "person=2,*=0"}, {"PUSHOVER_RETRY_SECONDS", "60"}},
       "PUSHOVER_PRIORITY: item \"person=2\": " + emergency},
      {"pushover",
       {{"PUSHOVER_PRIORITY", "person=2,*=0"},
        {"PUSHOVER_RETRY_SECONDS", "30"},
        {"PUSHOVER_EXPIRE_SECONDS", "10800"}},
       ""},
      // A lone 2 with neither setting starts as it always did (every delivery fails with the
      // single value's rule); with one of them, emergency is meant and the other is missing.
      {"pushover", {{"PUSHOVER_PRIORITY", "2"}}, ""},
      {"pushover",
       {{"PUSHOVER_PRIORITY", "2"}, {"PUSHOVER_EXPIRE_SECONDS", "3600"}},
       "PUSHOVER_PRIORITY: " + emergency,
       "pushover priority must be -2, -1, 0 or 1"},
      {"pushover",
       {{"PUSHOVER_PRIORITY", "2"}, {"PUSHOVER_RETRY_SECONDS", "60"}, {"PUSHOVER_EXPIRE_SECONDS", "3600"}},
       ""},
      {"pushover",
       {{"PUSHOVER_PRIORITY", "2"}, {"PUSHOVER_RETRY_SECONDS", "29"}, {"PUSHOVER_EXPIRE_SECONDS", "3600"}},
       "PUSHOVER_RETRY_SECONDS must be a whole number of seconds, at least 30, not \"29\""},
      {"pushover",
       {{"PUSHOVER_PRIORITY", "2"}, {"PUSHOVER_RETRY_SECONDS", "60"}, {"PUSHOVER_EXPIRE_SECONDS", "10801"}},
       "PUSHOVER_EXPIRE_SECONDS must be a whole number of seconds from 1 to 10800, not \"10801\""},
      {"pushover",
       {{"PUSHOVER_RETRY_SECONDS", "1m"}},
       "PUSHOVER_RETRY_SECONDS must be a whole number of seconds, at least 30, not \"1m\""},
      {"pushover",
       {{"PUSHOVER_EXPIRE_SECONDS", "0"}},
       "PUSHOVER_EXPIRE_SECONDS must be a whole number of seconds from 1 to 10800, not \"0\""},
      // Without a 2 anywhere, retry and expire are not needed.
      {"pushover", {{"PUSHOVER_PRIORITY", "1"}}, ""},
      {"gotify", {{"GOTIFY_PRIORITY", "person=10,*=0"}}, ""},
      {"gotify", {{"GOTIFY_PRIORITY", "person=11"}}, "GOTIFY_PRIORITY: item \"person=11\": " + gotify},
      {"gotify", {{"GOTIFY_PRIORITY", "person=-1"}}, "GOTIFY_PRIORITY: item \"person=-1\": " + gotify},
      {"homeassistant", {{"HOMEASSISTANT_PRIORITY", "high"}}, ""},
      {"homeassistant", {{"HOMEASSISTANT_PRIORITY", "Person=HIGH,*=normal"}}, ""},
      {"homeassistant",
       {{"HOMEASSISTANT_PRIORITY", "person=urgent"}},
       "HOMEASSISTANT_PRIORITY: item \"person=urgent\": " + ha},
      // New, so a wrong single value stops the start-up too.
      {"homeassistant",
       {{"HOMEASSISTANT_PRIORITY", "urgent"}},
       "HOMEASSISTANT_PRIORITY must be normal or high, or a map of them by label, not \"urgent\""},
  };
  for (const Case& c : cases) {
    const Provider& row = *FindProvider(c.provider);
    std::string trace = c.provider;
    for (const auto& [variable, value] : c.settings) trace += " " + variable + "=" + value;
    SCOPED_TRACE(trace);
    ASSERT_NE(row.check, nullptr);
    // The settings every row needs besides, so that only the priority can be wrong.
    ContractSettings settings = {{"NTFY_URL", "http://127.0.0.1:9/alerts"},
                                 {"PUSHOVER_TOKEN", "app-token"},
                                 {"PUSHOVER_USER", "user-key"},
                                 {"GOTIFY_URL", "http://127.0.0.1:9"},
                                 {"GOTIFY_TOKEN", "app-token"},
                                 {"HOMEASSISTANT_URL", "http://127.0.0.1:9"},
                                 {"HOMEASSISTANT_TOKEN", "token"},
                                 {"HOMEASSISTANT_SERVICE", "mobile_app_pixel_7"}};
    for (const auto& [variable, value] : c.settings) settings[variable] = value;
    platform::Status checked = row.check(OpeningFor(row, settings));
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().text(), c.error);
    // The row opened without the check gives the same text on every delivery.
    DestinationPtr d = testing_support::OpenThroughRow(row, settings);
    ASSERT_NE(dynamic_cast<const Unusable*>(d.get()), nullptr);
    platform::Context ctx;
    platform::Status sent = d->Send(ctx, testing_support::PlainMessage());
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().text(), c.unusable.empty() ? c.error : c.unusable);
  }
}

TEST(PriorityMapTest, EachLabelGetsItsPriorityOnTheWire) {
  struct Case {
    std::string provider;
    ContractSettings settings;
    std::string label;                // "" is a summary's
    std::vector<std::string> pieces;  // what the priority adds to the request; none: nothing
  };
  const ContractSettings ntfyMap = {{"NTFY_PRIORITY", "person=urgent,car=default,*=low"}};
  const ContractSettings ntfyNoRest = {{"NTFY_PRIORITY", "person=high"}};
  const ContractSettings pushoverMap = {{"PUSHOVER_PRIORITY", "person=2,*=-1"},
                                        {"PUSHOVER_RETRY_SECONDS", "60"},
                                        {"PUSHOVER_EXPIRE_SECONDS", "3600"}};
  const ContractSettings pushoverSingle = {
      {"PUSHOVER_PRIORITY", "2"}, {"PUSHOVER_RETRY_SECONDS", "30"}, {"PUSHOVER_EXPIRE_SECONDS", "10800"}};
  const ContractSettings gotifyMap = {{"GOTIFY_PRIORITY", "person=8,*=2"}};
  const ContractSettings gotifyNoRest = {{"GOTIFY_PRIORITY", "person=0"}};
  const ContractSettings haMap = {{"HOMEASSISTANT_PRIORITY", "person=high,*=normal"}};
  const ContractSettings haHigh = {{"HOMEASSISTANT_PRIORITY", "HIGH"}};
  const std::string haUrgent =
      R"("data":{"priority":"high","push":{"interruption-level":"time-sensitive"},"ttl":0},)";
  const Case cases[] = {
      {"ntfy", ntfyMap, "person", {"Priority: 5\n"}},
      {"ntfy", ntfyMap, "Car", {"Priority: 3\n"}},
      {"ntfy", ntfyMap, "dog", {"Priority: 2\n"}},
      {"ntfy", ntfyMap, "", {"Priority: 2\n"}},
      {"ntfy", ntfyNoRest, "person", {"Priority: 4\n"}},
      {"ntfy", ntfyNoRest, "dog", {}},
      {"ntfy", ntfyNoRest, "", {}},
      // Emergency goes with its retry and expire, in the order of the fields' names; nothing
      // else does.
      {"pushover", pushoverMap, "person", {"expire=3600&", "&priority=2&retry=60"}},
      {"pushover", pushoverMap, "dog", {"&priority=-1"}},
      {"pushover", pushoverMap, "", {"&priority=-1"}},
      {"pushover", pushoverSingle, "dog", {"expire=10800&", "&priority=2&retry=30"}},
      {"gotify", gotifyMap, "PERSON", {R"("priority":8,)"}},
      {"gotify", gotifyMap, "car", {R"("priority":2,)"}},
      {"gotify", gotifyNoRest, "person", {R"("priority":0,)"}},
      {"gotify", gotifyNoRest, "car", {}},
      {"homeassistant", haMap, "person", {haUrgent}},
      {"homeassistant", haMap, "dog", {}},
      {"homeassistant", haMap, "", {}},
      {"homeassistant", haHigh, "", {haUrgent}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.settings.begin()->second + " for \"" + c.label + "\"");
    Message m = testing_support::PlainMessage();
    m.Detection.Label = c.label;
    // The same settings without any: the receiver's own settings may set a priority.
    ContractSettings none = c.settings;
    for (auto& [variable, value] : none) value.clear();
    const std::string without = testing_support::SentThroughRow(c.provider, m, none);
    testing_support::ExpectInserted(without, testing_support::SentThroughRow(c.provider, m, c.settings),
                                    c.pieces);
  }
}

}  // namespace
}  // namespace notifier
