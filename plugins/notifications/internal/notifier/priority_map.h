// A priority that may depend on the detection's label. The PRIORITY variables of the push
// destinations take one value for every message, as they always did, or a map from labels to
// values, "person=urgent,car=default,*=low": a detection's label picks its item as LABELS
// compares labels (the item's label trimmed, simple case folding), "*" stands for every other
// label, and without "*" the rest get the service's own default (no priority is sent). A summary
// of several detections has no label of its own: it gets the "*" value, or the default.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace notifier {

// True when a PRIORITY value is a map rather than one value: it holds an "=". Anything else is
// read exactly as the single value always was.
bool IsPriorityMap(std::string_view value);

class PriorityMap {
 public:
  // What a service makes of one value: its wire form, or nullopt when the service does not
  // take it.
  using Accept = std::function<std::optional<std::string>(std::string_view value)>;

  // No priority for any message: the service's default.
  PriorityMap() = default;
  // `wire` for every message.
  static PriorityMap Single(std::string wire);
  // The map `value` of `variable`: items "label=value" separated by commas (blank items are
  // passed over), each value taken by `accept`. A refusal names the variable and the item:
  //   NTFY_PRIORITY: item "car=loud": <rule>
  //   NTFY_PRIORITY: item "car": must be <label>=<priority>
  //   NTFY_PRIORITY: item "=high": the label is empty
  //   NTFY_PRIORITY: item "Person=low": the label "Person" is given twice
  static platform::Result<PriorityMap> Parse(std::string_view variable, std::string_view value,
                                             const Accept& accept, std::string_view rule);

  // A PRIORITY setting as a destination reads it: empty, no priority; a map, as Parse reads it;
  // a single value taken by `accept`, else the error `single`.
  static platform::Result<PriorityMap> Read(std::string_view variable, std::string_view value,
                                            const Accept& accept, std::string_view rule,
                                            std::string_view single);
  // The start-up check of a setting whose single values are the destination's own business (a
  // wrong one fails every delivery, as it always did): only a map is checked, as Parse reads it.
  static platform::Status CheckMap(std::string_view variable, std::string_view value, const Accept& accept,
                                   std::string_view rule);

  // The wire value for a message whose detection has `label`; null: the service's default.
  const std::string* For(std::string_view label) const;
  // The first item (as written, trimmed) whose value goes on the wire as `wire`; null when none
  // does. A single value is named by the empty item.
  const std::string* ItemGiving(std::string_view wire) const;

 private:
  struct Item {
    std::string text;   // as written, trimmed
    std::string label;  // trimmed; "*" for the rest
    std::string wire;
  };
  std::vector<Item> items_;
};

}  // namespace notifier
