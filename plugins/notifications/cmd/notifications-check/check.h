// notifications-check: what a person runs after configuring a camera's notifications, to learn
// at once whether they would work, instead of waiting for a detection and reading the log.
//
//   1. configuration: the environment read as the service reads it, every problem listed (the
//      service stops at the first), and the settings it takes at start-up but that fail every
//      delivery (a destination that can never work, a minimum confidence outside 0 to 1);
//   2. host: one feed request for the camera with the token, for a page of one detection after
//      now: the host is reachable, takes the token and knows the camera. No heartbeat is sent,
//      and no cursor is read or written, so a running service for the camera sees nothing of it;
//   3. destinations: one test notification to each (or to those named), for a made-up detection
//      that no receiver can take for a real one, with each answer as the service's log would
//      give it. A dry run shows what would be sent instead, every credential hidden.
//
// Everything but main() lives here so that tests can run the check in-process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notifications/config.h"
#include "notifier/records.h"
#include "platform/context.h"
#include "platform/error.h"

namespace check {

inline constexpr int kExitPassed = 0;
// A check failed: the host refused the token, a destination refused the test, a destination's
// settings can never work, or the run was interrupted.
inline constexpr int kExitFailed = 1;
// The service would not start with this configuration, or the command line is wrong.
inline constexpr int kExitUnusable = 2;

inline constexpr std::string_view kStepConfiguration = "configuration";
inline constexpr std::string_view kStepHost = "host";
inline constexpr std::string_view kStepDestination = "destination";

// What a dry run shows instead of sending, with every credential replaced by "[redacted]" (a
// URL's password by "xxxxx"). HTTP: the method, URL, the headers the destination sets and the
// body. SMTP: "SMTP", the server, the envelope as "Mail-From" and "Rcpt-To" headers, and the
// message. MQTT: "PUBLISH", the broker, "Topic", the MQTT 5 "User-Property" and
// "Content-Type", and the payload.
struct WouldSend {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One line of the report.
struct Row {
  std::string step;         // kStepConfiguration, kStepHost or kStepDestination
  std::string destination;  // the provider's name, for a destination's own check; else empty
  bool ok = false;
  int64_t ms = 0;                       // how long the check took
  std::string error;                    // when !ok: the text, as the service's log would give it
  std::optional<WouldSend> would_send;  // a dry run's destination checks
};

struct Report {
  std::vector<Row> rows;
  int status = kExitPassed;
  // Set when the command line asked for something the configuration lacks (a --destination
  // that PROVIDER does not name): the text for standard error, and no row was checked.
  std::string usage;
};

struct Options {
  // Where the configuration comes from; unset: the process environment.
  service::Getenv getenv;
  // The destinations to send to, by provider name; empty: every configured one.
  std::vector<std::string> destinations;
  bool dry_run = false;
  // The host request's limit, as the service has it.
  std::chrono::milliseconds host_timeout{std::chrono::seconds(20)};
  // notifier::Opening::base per provider: the API base of a service with a fixed public
  // endpoint, which no variable sets. Only tests set it, to reach a loopback receiver.
  std::map<std::string, std::string, std::less<>> bases;
};

// Runs the three steps; a cancelled `ctx` (SIGINT, SIGTERM) ends the run at once, the check in
// flight failing with the cancellation's text and the rest left out.
Report Run(const platform::Context& ctx, const Options& options);

// The test notification for the camera: a made-up detection "test-<tag>" of `label` at
// `time_ms`, with the delivery id "<camera>:test:<tag>".
notifier::Message TestMessage(const service::config& cfg, std::string_view label, std::string_view tag,
                              int64_t time_ms);
// "Test notification from <camera name, or the id> (notifications-check)".
std::string TestText(const service::config& cfg);

// ---------------------------------------------------------------------------------------------
// The command line.

struct Args {
  std::optional<std::string> env_file;
  std::vector<std::string> destinations;
  bool dry_run = false;
  bool json = false;
  bool help = false;
};

// Reads the arguments after the program's name. Errors are one sentence for standard error.
platform::Result<Args> ParseArgs(std::span<const std::string> args);
std::string Usage();

// ---------------------------------------------------------------------------------------------
// The output.

// The table for people: a header, a line per row (step, destination, result, ms, the error on
// one line), under a dry-run row what would be sent. `colour`: the result in green or red.
std::string Table(const Report& report, bool colour);
// One JSON array, an object per row: "step", "destination" (a row about one destination), "ok",
// "ms", "error" (when not ok), "would_send" (dry run: "method", "url", "headers" as [name,
// value] pairs, "body").
std::string JSON(const Report& report);

}  // namespace check
