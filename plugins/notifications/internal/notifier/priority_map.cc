// Priority maps: parsed and checked once, looked up per message.
#include "notifier/priority_map.h"

#include "platform/text.h"

namespace notifier {
namespace {

constexpr std::string_view kRest = "*";

}  // namespace

bool IsPriorityMap(std::string_view value) { return value.find('=') != std::string_view::npos; }

PriorityMap PriorityMap::Single(std::string wire) {
  PriorityMap m;
  m.items_.push_back({"", std::string(kRest), std::move(wire)});
  return m;
}

platform::Result<PriorityMap> PriorityMap::Parse(std::string_view variable, std::string_view value,
                                                 const Accept& accept, std::string_view rule) {
  using platform::Error;
  using platform::text::Quote;
  using platform::text::TrimSpace;
  PriorityMap m;
  for (;;) {
    const size_t comma = value.find(',');
    const std::string_view item = TrimSpace(value.substr(0, comma));
    if (!item.empty()) {
      const std::string named = std::string(variable) + ": item " + Quote(item) + ": ";
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) return Error::New(named + "must be <label>=<priority>");
      const std::string_view label = TrimSpace(item.substr(0, eq));
      if (label.empty()) return Error::New(named + "the label is empty");
      for (const Item& before : m.items_) {
        if (platform::text::EqualFold(before.label, label)) {
          return Error::New(named + "the label " + Quote(label) + " is given twice");
        }
      }
      std::optional<std::string> wire = accept(TrimSpace(item.substr(eq + 1)));
      if (!wire) return Error::New(named + std::string(rule));
      m.items_.push_back({std::string(item), std::string(label), std::move(*wire)});
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return m;
}

platform::Result<PriorityMap> PriorityMap::Read(std::string_view variable, std::string_view value,
                                                const Accept& accept, std::string_view rule,
                                                std::string_view single) {
  if (value.empty()) return PriorityMap();
  if (IsPriorityMap(value)) return Parse(variable, value, accept, rule);
  std::optional<std::string> wire = accept(value);
  if (!wire) return platform::Error::New(std::string(single));
  return Single(std::move(*wire));
}

platform::Status PriorityMap::CheckMap(std::string_view variable, std::string_view value,
                                       const Accept& accept, std::string_view rule) {
  if (!IsPriorityMap(value)) return platform::Status::Ok();
  platform::Result<PriorityMap> m = Parse(variable, value, accept, rule);
  if (!m.ok()) return m.error();
  return platform::Status::Ok();
}

const std::string* PriorityMap::For(std::string_view label) const {
  const std::string* rest = nullptr;
  for (const Item& item : items_) {
    if (item.label == kRest) {
      rest = &item.wire;
    } else if (platform::text::EqualFold(item.label, label)) {
      // Compared as LABELS compares: the configured label trimmed, the detection's as it came.
      return &item.wire;
    }
  }
  return rest;
}

const std::string* PriorityMap::ItemGiving(std::string_view wire) const {
  for (const Item& item : items_) {
    if (item.wire == wire) return &item.text;
  }
  return nullptr;
}

}  // namespace notifier
