// The provider table: every destination a PROVIDER name can choose, the variables it reads and
// how it is opened from them. Configuration, the tests (the shared destination contract, the
// configuration's read order, the check that every variable is documented) and the benchmarks
// all take the destinations from this one table; adding a destination is its own header, source
// and test file, one row here, and its documentation.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/destination.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/mqtt.h"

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
  // The API base of a service with a fixed public endpoint, in its place. Configuration never
  // sets it (empty: the public endpoint); tests and benchmarks point it at loopback, so that a
  // destination opened through its row cannot reach the public service.
  std::string base;
  // The broker connection that the switches keep (SWITCH_TOPIC), made from the MQTT settings: a
  // destination that talks to that broker shares it. Absent: none.
  std::optional<platform::mqtt::Publisher> broker;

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
  // Delivers over HTTP with the opening's client; false for a destination with a connection of
  // its own (a broker, a mail server), which leaves the client unused.
  bool http = true;
  // Absent: nothing stops the start-up. Set: settings that the service's rules refuse and that
  // no earlier version of the destination took (a priority map naming a value the service does
  // not know, a signing secret of the wrong form) stop the start-up, before the destination is
  // opened; the error names the variable (and the item).
  platform::Status (*check)(const Opening& opening) = nullptr;
};

// Every provider.
std::span<const Provider> Providers();
// The provider named exactly `name`, or null.
const Provider* FindProvider(std::string_view name);

}  // namespace notifier
