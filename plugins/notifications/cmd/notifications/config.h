// The plug-in's configuration: read once from the environment at start-up into one plain
// record, with a route for each destination that PROVIDER names (the table in
// notifier/providers.h has every provider and the variables it reads). Only four things are
// required here (host base URL, camera, state directory, a known provider); the numbers, the
// message templates and the quiet hours are refused here when malformed, since a mistake in
// them would otherwise go unnoticed or stop every delivery; every other value is accepted as
// given and judged where it is used: a destination's settings when it is opened, the filter's
// range when the loop starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/providers.h"
#include "notifier/quiet_hours.h"
#include "notifier/wording.h"
#include "notifications/route.h"
#include "platform/error.h"
#include "platform/mqtt.h"

namespace service {

struct config {
  std::string base;                 // OSTRA_BASE_URL
  std::string token;                // OSTRA_API_TOKEN; empty sends no credentials
  std::string camera;               // CAMERA_ID
  std::string name;                 // CAMERA_NAME
  std::string source;               // SOURCE; empty means every source
  std::string cursor;               // OSTRA_PLUGIN_STATE_DIR joined with "cursor.json"
  std::vector<std::string> labels;  // LABELS; empty means every label
  double confidence = 0;            // MINIMUM_CONFIDENCE
  // MAX_PAGES_PER_TICK, 1 to 1000: cycles one tick may run while pages come back full. A value
  // out of range fails right after MINIMUM_CONFIDENCE's parse, also before the requirements.
  int max_pages = 1;
  double cooldown = 0;              // COOLDOWN_SECONDS, finite and 0 or more; 0: no cooldown
  std::shared_ptr<const notifier::QuietHours> quiet;  // QUIET_HOURS; absent: none
  std::vector<std::string> quiet_except;              // QUIET_HOURS_EXCEPT_LABELS
  // MESSAGE_TEMPLATE, TITLE_TEMPLATE, LABEL_NAMES, CLICK_URL, SUMMARY_TEMPLATE,
  // SUMMARY_TITLE_TEMPLATE
  notifier::Wording wording;
  int64_t group_ms = 0;    // GROUP_SECONDS; 0: every detection alone
  int64_t max_age_ms = 0;  // MAX_AGE_SECONDS; 0: no catch-up
  // SWITCH_TOPIC: the base topic of the switches; empty: none, and no broker connection for them.
  std::string switch_topic;
  std::string discovery;  // HOMEASSISTANT_DISCOVERY: Home Assistant's discovery prefix; empty: none
  // With a switch topic: the broker connection the switches keep, made from the MQTT settings
  // (MQTT_URL, MQTT_USERNAME, MQTT_PASSWORD, MQTT_CLIENT_ID), with its last will; the MQTT
  // destination, when it is one, shares it.
  std::optional<platform::mqtt::Publisher> broker;
  std::vector<Route> routes;  // one per name of PROVIDER, in its order
  std::string metrics_file;   // METRICS_FILE; empty writes no metrics file
};

// The one error for a missing requirement, whichever it was.
platform::Error configError();

// The non-empty, trimmed items of a comma-separated text, in order, repeats kept.
std::vector<std::string> split(std::string_view raw);

// Reads one variable; an unset variable reads as the empty text.
using Getenv = std::function<std::string(const char* name)>;

// Reads the secret setting `name` into `out`: the variable itself, or, when `<name>_FILE` is set
// instead, the content of the file it names (trimmed path) with one trailing "\n" or "\r\n"
// removed and nothing else changed, so that secrets can stay out of the environment (systemd
// credentials, container and Kubernetes secrets mounted as files). Fails, naming both variables,
// when both are set, and with "read <name>_FILE: " and the file's error (which names the path,
// never the content) when the file cannot be read. Every destination's secrets go through here.
platform::Status secretFromEnv(const Getenv& getenv, std::string_view name, std::string& out);

// Reads the settings of `provider`'s row, in the row's order: secrets through secretFromEnv
// (untrimmed), every other value trimmed; with a destination HTTP client of its own, limited to
// 20 seconds per request.
platform::Result<notifier::Opening> readProvider(const Getenv& getenv, const notifier::Provider& provider,
                                                std::string cameraID);

// Reads the process environment. On failure the error is either the number parser's own (for
// MINIMUM_CONFIDENCE or COOLDOWN_SECONDS, checked before the requirements), a text naming
// COOLDOWN_SECONDS or MAX_PAGES_PER_TICK when out of range, configError(), or a secret's failure
// from secretFromEnv (reported where that secret is read). Secrets (the settings the provider
// table marks so) are taken untrimmed, everything else, the host API token included, trimmed; a
// provider's variables, and its secrets' files, are read only when PROVIDER names it. The destination gets a client of its own with a 20-second limit per
// request.
platform::Result<config> fromEnv();
// The same over any variable source; the tests use it to see what is read, and in what order.
platform::Result<config> fromEnv(const Getenv& getenv);

// What the check command makes of the same variables: the same reading and the same texts, but
// every problem listed rather than the first; `cfg` holds what could be read (a destination
// whose settings could not be read at all is left out).
struct Checked {
  config cfg;
  std::vector<platform::Error> problems;
};
Checked checkEnv(const Getenv& getenv);

// fromEnv (all null) and checkEnv (every problem into `all`) in one.
platform::Result<config> read(const Getenv& getenv, std::vector<platform::Error>* all);

}  // namespace service
