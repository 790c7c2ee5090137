// Templates through kainjow's Mustache (Debian's libkainjow-mustache-dev): its own parser reads
// the template, and the names are checked on the tree it builds, so the check and the rendering
// can never disagree about what a template says.
#include "notifier/wording.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <kainjow/mustache.hpp>
#include <mutex>

#include "platform/text.h"
#include "platform/url.h"

namespace notifier {

using platform::Error;

namespace {

namespace mustache = kainjow::mustache;
using Component = mustache::component<std::string>;

constexpr std::array<std::string_view, 11> kVariables = {
    "camera_id", "camera_name", "label", "label_name", "confidence", "id",
    "source",    "delivery_id", "time",  "date",       "datetime",
};
constexpr std::array<std::string_view, 14> kSummaryVariables = {
    "camera_id",      "camera_name",   "kind",       "count",     "labels",     "by_label",
    "first_time",     "last_time",     "first_date", "last_date", "first_datetime",
    "last_datetime",  "seconds",       "delivery_id",
};
// The names of each element of the summary's "by_label" list.
constexpr std::string_view kSummaryList = "by_label";
constexpr std::array<std::string_view, 3> kSummaryItem = {"label", "label_name", "count"};

std::span<const std::string_view> variablesFor(Template::For kind) {
  // A link has the message's variables.
  return kind == Template::For::kSummary ? std::span<const std::string_view>(kSummaryVariables)
                                         : std::span<const std::string_view>(kVariables);
}

bool among(std::span<const std::string_view> names, std::string_view name) {
  for (std::string_view v : names) {
    if (v == name) return true;
  }
  return false;
}

std::string variableList(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view v : names) {
    if (!out.empty()) out.append(", ");
    out.append(v);
  }
  return out;
}

// The first problem with the names under `c`, or the empty text. In a link every value is
// encoded for its place, so a tag that would insert one as it is ({{{x}}}, {{&x}}) is refused. `inSection`: inside a section
// that renders for a value, where "{{.}}" is that value; `inList`: inside the summary's list,
// whose elements add their own names.
std::string checkNames(const Component& c, Template::For kind, bool inSection, bool inList) {
  const std::span<const std::string_view> names = variablesFor(kind);
  for (const Component& child : c.children) {
    const mustache::mstch_tag<std::string>& tag = child.tag;
    switch (tag.type) {
      case mustache::tag_type::unescaped_variable:
        if (kind == Template::For::kLink) {
          return "inserts " + platform::text::Quote(tag.name) +
                 " unencoded ({{{...}}} or {{&...}}); in a link every value is encoded: use {{" + tag.name + "}}";
        }
        [[fallthrough]];
      case mustache::tag_type::variable:
      case mustache::tag_type::section_begin:
      case mustache::tag_type::section_begin_inverted: {
        if (tag.name == ".") {
          if (!inSection) return "uses {{.}} outside a section, where it names no value";
        } else if (!among(names, tag.name) && !(inList && among(kSummaryItem, tag.name))) {
          return "names " + platform::text::Quote(tag.name) + ", which is no variable; the variables are " +
                 variableList(names) + (kind == Template::For::kSummary ? "; in by_label, " + variableList(kSummaryItem) : "");
        }
        if (tag.is_section_begin()) {
          const bool list = inList || (kind == Template::For::kSummary && tag.name == kSummaryList &&
                                       tag.type == mustache::tag_type::section_begin);
          std::string problem =
              checkNames(child, kind, inSection || tag.type == mustache::tag_type::section_begin, list);
          if (!problem.empty()) return problem;
        }
        break;
      }
      case mustache::tag_type::partial:
        return "includes the partial " + platform::text::Quote(tag.name) + "; there are none";
      default:
        break;
    }
  }
  return "";
}

// An empty text is false, as a missing value would be, so that "{{#source}}...{{/source}}"
// shows only when the detection has a source.
void put(mustache::data& data, const std::string& name, std::string_view value) {
  if (value.empty()) {
    data.set(name, mustache::data(false));
  } else {
    data.set(name, mustache::data(std::string(value)));
  }
}

}  // namespace

struct Template::Impl {
  // The engine's render is not const, though with data of plain texts it changes nothing;
  // the lock keeps a template shared by destinations on several threads sound either way.
  mutable std::mutex mu;
  mutable mustache::mustache engine;

  explicit Impl(const std::string& text) : engine(text) {}

  std::string Render(const mustache::data& data) const {
    std::string out;
    std::lock_guard lock(mu);
    engine.render(data, [&out](const std::string& piece) { out.append(piece); });
    return out;
  }

  // Renders with `escape` in place of the plain-text identity, for this call alone.
  std::string RenderEscaped(const mustache::data& data, const std::function<std::string(const std::string&)>& escape) const {
    std::string out;
    std::lock_guard lock(mu);
    engine.set_custom_escape(escape);
    try {
      engine.render(data, [&out](const std::string& piece) { out.append(piece); });
    } catch (...) {
      engine.set_custom_escape([](const std::string& v) { return v; });
      throw;
    }
    engine.set_custom_escape([](const std::string& v) { return v; });
    return out;
  }
};

Template::Template(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Template::~Template() = default;

std::span<const std::string_view> TemplateVariables() { return kVariables; }
std::span<const std::string_view> SummaryVariables() { return kSummaryVariables; }

platform::Result<std::shared_ptr<const Template>> Template::Parse(std::string_view text, For kind) {
  try {
    auto impl = std::make_unique<Impl>(std::string(text));
    if (!impl->engine.is_valid()) return Error::New("does not parse: " + impl->engine.error_message());
    // The engine keeps its tree to itself; the same parser, run once more, shows it.
    Component root;
    std::string parse_error;
    mustache::context<std::string> names;
    mustache::context_internal<std::string> state{names};
    mustache::parser<std::string> parser{std::string(text), state, root, parse_error};
    if (!parse_error.empty()) return Error::New("does not parse: " + parse_error);
    if (std::string problem = checkNames(root, kind, false, false); !problem.empty()) return Error::New(problem);
    // Plain text: the engine's HTML escaping would show "&amp;" to a reader of a push message.
    impl->engine.set_custom_escape([](const std::string& s) { return s; });
    return std::shared_ptr<const Template>(std::make_shared<Template>(std::move(impl)));
  } catch (const std::exception& e) {
    // The engine reports its own findings as texts; an exception is the standard library's
    // (a bound check), which is no less a template it cannot read.
    return Error::New(std::string("does not parse: ") + e.what());
  }
}

platform::Result<LabelNames> LabelNames::Parse(std::string_view text) {
  LabelNames out;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view item = platform::text::TrimSpace(text.substr(0, comma));
    if (!item.empty()) {
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        return Error::New("item " + platform::text::Quote(item) + " is not label=name");
      }
      const std::string_view label = platform::text::TrimSpace(item.substr(0, eq));
      const std::string_view name = platform::text::TrimSpace(item.substr(eq + 1));
      if (label.empty()) return Error::New("item " + platform::text::Quote(item) + " names no label");
      for (const auto& [have, _] : out.names_) {
        if (platform::text::EqualFold(have, label)) {
          return Error::New("label " + platform::text::Quote(label) + " is named twice");
        }
      }
      out.names_.emplace_back(label, name);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string_view LabelNames::NameOf(std::string_view label) const {
  const std::string_view trimmed = platform::text::TrimSpace(label);
  for (const auto& [have, name] : names_) {
    if (platform::text::EqualFold(have, trimmed)) return name;
  }
  return label;
}

namespace {

// A message's template variables.
mustache::data messageData(const Message& message, const LabelNames& names) {
  const Detection& d = message.Detection;
  std::string_view shown = platform::text::TrimSpace(message.CameraName);
  if (shown.empty()) shown = message.CameraID;
  LocalTimeTexts local = LocalTimeOf(d.TimeMS);

  mustache::data data(mustache::data::type::object);
  put(data, "camera_id", message.CameraID);
  put(data, "camera_name", shown);
  put(data, "label", d.Label);
  put(data, "label_name", names.NameOf(d.Label));
  put(data, "confidence", ConfidencePercent(d.Confidence));
  put(data, "id", d.ID);
  put(data, "source", d.Source);
  put(data, "delivery_id", message.DeliveryID);
  put(data, "time", local.Time);
  put(data, "date", local.Date);
  put(data, "datetime", local.DateTime);
  return data;
}

// The link that `link` renders from `data`: each value percent-encoded for the part of the URL
// it lands in, found from where it stands in the rendered text (before the first "?" or "#":
// the path, as one path segment; after "?": a query component; after "#": the fragment, as a
// path segment, which keeps "/", "?" and "#" in it from starting anything). So a value reads back
// whole and can never end the URL or start another part of it.
platform::Result<std::string> renderLink(const Template& link, const mustache::data& data) {
  std::vector<std::string> values;
  // Each value goes in as a marker that no URL holds, to be replaced once its place is known.
  const std::string text = link.impl().RenderEscaped(data, [&values](const std::string& v) {
    values.push_back(v);
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal + a
    // temporary string.
    std::string marker(1, '\x01');
    marker.append(std::to_string(values.size() - 1)).push_back('\x02');
    return marker;
  });
  enum class Part { kPath, kQuery, kFragment } part = Part::kPath;
  std::string out;
  out.reserve(text.size() + 32);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\x01') {
      const size_t end = text.find('\x02', i);
      const std::string& v = values[std::stoul(text.substr(i + 1, end - i - 1))];
      out += part == Part::kQuery ? platform::url::QueryEscape(v) : platform::url::PathEscape(v);
      i = end;
      continue;
    }
    if (c == '?' && part == Part::kPath) part = Part::kQuery;
    if (c == '#') part = Part::kFragment;
    out += c;
  }
  // What the template writes as it is can still make no link (a space, a scheme of another kind).
  bool plain = true;
  for (unsigned char c : out) plain = plain && c > 0x20 && c != 0x7f;
  platform::Result<platform::url::URL> parsed = platform::url::Parse(out);
  if (!plain || !parsed.ok() || !platform::url::IsHTTP(*parsed)) {
    return Error::New("renders " + platform::text::Quote(platform::text::TruncateBytes(out, 200)) +
                      ", which is no absolute http or https URL");
  }
  return out;
}

// Sets message.ClickURL from `wording`'s link, when it has one that renders a URL.
platform::Status applyLink(const Wording& wording, Message& message, const mustache::data& data) {
  if (!wording.Link) return platform::Status::Ok();
  try {
    platform::Result<std::string> link = renderLink(*wording.Link, data);
    // A link never holds a message back: without one it goes as it is.
    if (!link.ok()) return Error::Wrap(wording.LinkVariable, link.error());
    message.ClickURL = std::move(*link);
  } catch (const std::exception&) {
    message.ClickURL.reset();
  }
  return platform::Status::Ok();
}

}  // namespace

platform::Status Wording::Apply(Message& message) const {
  if (!Text && !Title && !Link) return platform::Status::Ok();
  const mustache::data data = messageData(message, Names);
  try {
    if (Text) message.CustomText = Text->impl().Render(data);
    if (Title) message.CustomTitle = Title->impl().Render(data);
  } catch (const std::exception&) {
    // Only memory running out gets here (the template was checked when it was read): the
    // built-in texts go out rather than nothing.
    message.CustomText.reset();
    message.CustomTitle.reset();
  }
  return applyLink(*this, message, data);
}

platform::Result<std::string> Wording::SampleLink(const Message& message) const {
  if (!Link) return std::string();
  Message m = message;
  platform::Status st = applyLink(*this, m, messageData(m, Names));
  if (!st.ok()) return st.error();
  return m.ClickURL.value_or("");
}

platform::Status Wording::ApplySummary(Message& message, const Summary& summary, int64_t seconds) const {
  // The link, from the message's variables: the camera, and the last detection's time.
  platform::Status linked = Link ? applyLink(*this, message, messageData(message, Names)) : platform::Status::Ok();
  if (!SummaryText && !SummaryTitle) return linked;
  std::string_view shown = platform::text::TrimSpace(message.CameraName);
  if (shown.empty()) shown = message.CameraID;
  const LocalTimeTexts first = LocalTimeOf(summary.FirstMS);
  const LocalTimeTexts last = LocalTimeOf(summary.LastMS);

  mustache::data data(mustache::data::type::object);
  put(data, "camera_id", message.CameraID);
  put(data, "camera_name", shown);
  put(data, "kind", summary.Kind);
  put(data, "count", std::to_string(summary.Count));
  put(data, "labels", LabelCounts(summary, [this](std::string_view l) { return Names.NameOf(l); }));
  mustache::data list(mustache::data::type::list);
  for (const auto& [label, n] : summary.ByCount()) {
    mustache::data item(mustache::data::type::object);
    put(item, "label", label);
    put(item, "label_name", Names.NameOf(label));
    put(item, "count", std::to_string(n));
    list.push_back(item);
  }
  if (summary.Other > 0) {
    mustache::data item(mustache::data::type::object);
    put(item, "label", "other");
    put(item, "label_name", "other");
    put(item, "count", std::to_string(summary.Other));
    list.push_back(item);
  }
  data.set("by_label", list);
  put(data, "first_time", first.Time);
  put(data, "last_time", last.Time);
  put(data, "first_date", first.Date);
  put(data, "last_date", last.Date);
  put(data, "first_datetime", first.DateTime);
  put(data, "last_datetime", last.DateTime);
  put(data, "seconds", std::to_string(seconds));
  put(data, "delivery_id", message.DeliveryID);

  try {
    if (SummaryText) message.CustomText = SummaryText->impl().Render(data);
    if (SummaryTitle) message.CustomTitle = SummaryTitle->impl().Render(data);
  } catch (const std::exception&) {
    // As with a detection's text: memory running out leaves the built-in texts in place.
  }
  return linked;
}

}  // namespace notifier
