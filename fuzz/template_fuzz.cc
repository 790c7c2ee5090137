// Fuzzes the message templates: any bytes as a template, any bytes as the camera name and label.
// Reading a template may refuse it but never crash or throw; a template that was accepted
// renders for any detection; text outside tags comes out as it went in; and a value is always
// text, never read as a tag, so "{{label}}" renders to the label's bytes exactly.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "notifier/wording.h"

namespace {

notifier::Message MessageWith(std::string_view name, std::string_view label) {
  return notifier::Message{"cam:notification:d1", "com.quilvane.notifications", "cam", std::string(name),
                           notifier::Detection{"d1", 1700000000000, std::string(label), 0.5, "src"}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The template, then after a 0xFF byte (which no UTF-8 text holds) the label, then after
  // another the camera name.
  const size_t cut = input.find('\xFF');
  const std::string_view text = input.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const size_t cut2 = rest.find('\xFF');
  const std::string_view label = rest.substr(0, cut2);
  const std::string_view name = cut2 == std::string_view::npos ? std::string_view() : rest.substr(cut2 + 1);

  auto parsed = notifier::Template::Parse(text);
  if (parsed.ok()) {
    notifier::Wording w;
    w.Text = *parsed;
    w.Title = *parsed;
    notifier::Message m = MessageWith(name, label);
    (void)w.Apply(m);
    FUZZ_CHECK(m.CustomText.has_value() && m.CustomTitle == m.CustomText, text);
    // No tag at all: the text is the template itself.
    if (text.find("{{") == std::string_view::npos) FUZZ_CHECK(*m.CustomText == text, text);
  } else {
    FUZZ_CHECK(!parsed.error().text().empty(), text);
  }

  // Whatever the values hold, they are inserted as they are.
  notifier::Wording plain;
  plain.Text = *notifier::Template::Parse("{{label}}|{{{camera_name}}}");
  notifier::Message m = MessageWith(name, label);
  (void)plain.Apply(m);
  std::string shown(platform::text::TrimSpace(name));
  if (shown.empty()) shown = "cam";
  FUZZ_CHECK(*m.CustomText == std::string(label) + "|" + shown, label);
  return 0;
}
