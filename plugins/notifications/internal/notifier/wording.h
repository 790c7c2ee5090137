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

#include "notifier/local_time.h"
#include "notifier/records.h"
#include "notifier/summary.h"
#include "platform/error.h"

namespace notifier {

// The names a message template may use, and those of a summary template, in the order
// docs/message-text.md lists them.
std::span<const std::string_view> TemplateVariables();
std::span<const std::string_view> SummaryVariables();

// One parsed Mustache template.
class Template {
 public:
  // What the template words: a detection's message, a summary's (which has a list, "by_label",
  // whose elements have names of their own), or a link to the camera (a message's variables,
  // each value encoded for its place in the URL).
  enum class For { kDetection, kSummary, kLink };

  // Refuses a template that does not parse ("does not parse: ..." with the engine's reason and
  // position), one that names anything but TemplateVariables() (SummaryVariables() for a
  // summary) ("names \"x\", which is no variable; ..."), a partial ("{{>x}}": there are none)
  // and "{{.}}" outside a section.
  static platform::Result<std::shared_ptr<const Template>> Parse(std::string_view text, For kind = For::kDetection);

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

// How one destination words its messages. Each template may be absent: that text stays the
// built-in one.
struct Wording {
  std::shared_ptr<const Template> Text;
  std::shared_ptr<const Template> Title;
  LabelNames Names;
  // SUMMARY_TEMPLATE and SUMMARY_TITLE_TEMPLATE: for summaries and catch-ups.
  std::shared_ptr<const Template> SummaryText;
  std::shared_ptr<const Template> SummaryTitle;
  // CLICK_URL (parsed For::kLink): the link to the camera; `LinkVariable` names it in warnings.
  std::shared_ptr<const Template> Link;
  std::string LinkVariable;

  // Sets message.CustomText, message.CustomTitle and message.ClickURL from the templates that
  // are present. A link that renders no absolute http or https URL is left out, and the error
  // (naming LinkVariable) says why: the message goes without it. Safe to call from several
  // threads at once.
  platform::Status Apply(Message& message) const;
  // The same for the message that carries `summary` (its delivery id and the time of its last
  // detection already set); `seconds` is the group's length, or for a catch-up the time from its
  // first to its last detection.
  platform::Status ApplySummary(Message& message, const Summary& summary, int64_t seconds) const;
  // The link for `message` (a sample detection, at start-up), or why there is none.
  platform::Result<std::string> SampleLink(const Message& message) const;
};

}  // namespace notifier
