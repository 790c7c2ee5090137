// Templates through kainjow's Mustache (Debian's libkainjow-mustache-dev): its own parser reads
// the template, and the names are checked on the tree it builds, so the check and the rendering
// can never disagree about what a template says.
#include "notifier/wording.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <exception>
#include <kainjow/mustache.hpp>
#include <mutex>

#include "platform/text.h"

namespace notifier {

using platform::Error;

namespace {

namespace mustache = kainjow::mustache;
using Component = mustache::component<std::string>;

constexpr std::array<std::string_view, 11> kVariables = {
    "camera_id", "camera_name", "label", "label_name", "confidence", "id",
    "source",    "delivery_id", "time",  "date",       "datetime",
};

bool known(std::string_view name) {
  for (std::string_view v : kVariables) {
    if (v == name) return true;
  }
  return false;
}

std::string variableList() {
  std::string out;
  for (std::string_view v : kVariables) {
    if (!out.empty()) out.append(", ");
    out.append(v);
  }
  return out;
}

// The first problem with the names under `c`, or the empty text. `inSection`: inside a section
// that renders for a value, where "{{.}}" is that value.
std::string checkNames(const Component& c, bool inSection) {
  for (const Component& child : c.children) {
    const mustache::mstch_tag<std::string>& tag = child.tag;
    switch (tag.type) {
      case mustache::tag_type::variable:
      case mustache::tag_type::unescaped_variable:
      case mustache::tag_type::section_begin:
      case mustache::tag_type::section_begin_inverted: {
        if (tag.name == ".") {
          if (!inSection) return "uses {{.}} outside a section, where it names no value";
        } else if (!known(tag.name)) {
          return "names " + platform::text::Quote(tag.name) + ", which is no variable; the variables are " +
                 variableList();
        }
        if (tag.is_section_begin()) {
          std::string problem =
              checkNames(child, inSection || tag.type == mustache::tag_type::section_begin);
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
};

Template::Template(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Template::~Template() = default;

std::span<const std::string_view> TemplateVariables() { return kVariables; }

platform::Result<std::shared_ptr<const Template>> Template::Parse(std::string_view text) {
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
    if (std::string problem = checkNames(root, false); !problem.empty()) return Error::New(problem);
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

LocalTimeTexts LocalTimeOf(int64_t timeMS) {
  // Whole seconds, rounded down also before 1970.
  int64_t seconds = timeMS / 1000;
  if (timeMS % 1000 < 0) --seconds;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char time[16], date[32], zone[8];
  if (std::strftime(time, sizeof time, "%H:%M:%S", &tm) == 0 || std::strftime(date, sizeof date, "%Y-%m-%d", &tm) == 0) {
    return {};
  }
  if (tm.tm_gmtoff == 0) {
    zone[0] = 'Z';
    zone[1] = '\0';
  } else {
    const long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
    // RFC 3339 offsets are whole minutes; a zone of the past with seconds in its offset
    // (local mean time) loses them.
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", tm.tm_gmtoff < 0 ? '-' : '+', off / 3600 % 100,
                  off / 60 % 60);
  }
  LocalTimeTexts out{time, date, ""};
  out.DateTime.reserve(out.Date.size() + 1 + out.Time.size() + 6);
  out.DateTime.append(out.Date).append("T").append(out.Time).append(zone);
  return out;
}

void Wording::Apply(Message& message) const {
  if (!Text && !Title) return;
  const Detection& d = message.Detection;
  std::string_view shown = platform::text::TrimSpace(message.CameraName);
  if (shown.empty()) shown = message.CameraID;
  LocalTimeTexts local = LocalTimeOf(d.TimeMS);

  // An empty text is false, as a missing value would be, so that "{{#source}}...{{/source}}"
  // shows only when the detection has a source.
  mustache::data data(mustache::data::type::object);
  auto put = [&data](const std::string& name, std::string_view value) {
    if (value.empty()) {
      data.set(name, mustache::data(false));
    } else {
      data.set(name, mustache::data(std::string(value)));
    }
  };
  put("camera_id", message.CameraID);
  put("camera_name", shown);
  put("label", d.Label);
  put("label_name", Names.NameOf(d.Label));
  put("confidence", ConfidencePercent(d.Confidence));
  put("id", d.ID);
  put("source", d.Source);
  put("delivery_id", message.DeliveryID);
  put("time", local.Time);
  put("date", local.Date);
  put("datetime", local.DateTime);

  try {
    if (Text) message.CustomText = Text->impl().Render(data);
    if (Title) message.CustomTitle = Title->impl().Render(data);
  } catch (const std::exception&) {
    // Only memory running out gets here (the template was checked when it was read): the
    // built-in texts go out rather than nothing.
    message.CustomText.reset();
    message.CustomTitle.reset();
  }
}

}  // namespace notifier
