// The user's own wording of a notification: Mustache templates for the text and the title
// (MESSAGE_TEMPLATE, TITLE_TEMPLATE) and shown names for the labels (LABEL_NAMES). A template is
// checked once, when it is read, so that a mistake stops the start-up instead of every delivery.
//
// The rendering is plain text: the template engine escapes nothing, and each destination then
// escapes and cuts the text exactly as it does its built-in one, so a template can form no markup
// that the destination would otherwise escape.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notifier/records.h"
#include "platform/error.h"

namespace notifier {

// The names a template may use, in the order docs/message-text.md lists them.
std::span<const std::string_view> TemplateVariables();

// One parsed Mustache template.
class Template {
 public:
  // Refuses a template that does not parse ("does not parse: ..." with the engine's reason and
  // position), one that names anything but TemplateVariables() ("names \"x\", which is no
  // variable; ..."), a partial ("{{>x}}": there are none) and "{{.}}" outside a section.
  static platform::Result<std::shared_ptr<const Template>> Parse(std::string_view text);

  struct Impl;
  explicit Template(std::unique_ptr<Impl> impl);
  ~Template();
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// LABEL_NAMES: "person=Person,car=Auto". A label is matched as LABELS matches labels (trimmed,
// letter case folded); an unmapped label shows as it is.
class LabelNames {
 public:
  // Items separated by ",", each "label=name" with both sides trimmed; empty items are passed
  // over. Refuses an item without "=", an empty label and a label named twice.
  static platform::Result<LabelNames> Parse(std::string_view text);

  // The shown name of `label`: its mapped name, or the label as it is.
  std::string_view NameOf(std::string_view label) const;
  bool empty() const { return names_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> names_;
};

// How one destination words its messages. Either template may be absent: that text stays the
// built-in one.
struct Wording {
  std::shared_ptr<const Template> Text;
  std::shared_ptr<const Template> Title;
  LabelNames Names;

  // Sets message.CustomText and message.CustomTitle from the templates that are present.
  // Safe to call from several threads at once.
  void Apply(Message& message) const;
};

// The detection's time on the process's local wall clock: "HH:MM:SS", "YYYY-MM-DD" and RFC 3339
// to the second ("Z" when the local offset is zero, else "+hh:mm"/"-hh:mm"). All three empty for
// a time the calendar functions cannot represent.
struct LocalTimeTexts {
  std::string Time, Date, DateTime;
};
LocalTimeTexts LocalTimeOf(int64_t timeMS);

}  // namespace notifier
