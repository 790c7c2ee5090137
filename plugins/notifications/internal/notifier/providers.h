// The provider table: every destination a PROVIDER name can choose, the variables it reads and
// how it is opened from them. Configuration, its tests, the benchmarks and the README's list of
// variables all follow this one table; adding a destination is its own header and source file
// and one row here.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/destination.h"
#include "platform/http.h"

namespace notifier {

// One variable a provider reads. A secret is taken exactly as given (never trimmed) and may come
// from the file named by <variable>_FILE instead; every other value is trimmed.
struct Setting {
  std::string_view variable;
  bool secret = false;
};

// What a provider's opener gets: the values of its settings, in the order of the row, and what
// every destination may need besides.
struct Opening {
  std::vector<std::string> values;                 // values[i] is settings[i]'s value
  std::shared_ptr<platform::http::Client> client;  // the destination's own HTTP client
  std::string cameraID;                            // names MQTT's default topic and client id

  std::string& operator[](size_t i) { return values[i]; }
};

struct Provider {
  std::string_view name;  // the PROVIDER value: exact, lower case
  std::vector<Setting> settings;
  // Checks the settings once: the destination, or an Unusable one that fails every delivery
  // with the reason. Never fails the start-up.
  DestinationPtr (*open)(Opening& opening);
  // Sends a text (and perhaps a title) that the user's templates may word; false for a
  // destination whose body is the message's JSON record.
  bool text = true;
};

// Every provider, in the order the README lists them.
std::span<const Provider> Providers();
// The provider named exactly `name`, or null.
const Provider* FindProvider(std::string_view name);

}  // namespace notifier
