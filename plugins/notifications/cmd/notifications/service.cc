// Start-up and the orderly stop. Only the service logs, and only failures: a healthy service is
// silent. Every failure of a cycle is retried by the next one, without back-off and without
// end; only the cancellation ends the loop.
#include "notifications/service.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "notifications/signal_watch.h"
#include "notifications/switches.h"
#include "notifications/systemd_notify.h"
#include "notifier/mqtt.h"
#include "platform/text.h"

namespace service {
namespace {

int64_t FreshFromMS(std::chrono::milliseconds lookback) {
  const int64_t now =
      std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now - lookback.count();
}

}  // namespace

int Run(const Options& options) {
  const auto started = std::chrono::system_clock::now();
  platform::log::Logger logger(options.log_fd);

  const Getenv getenv = options.getenv ? options.getenv : [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  platform::Result<config> cfg = fromEnv(getenv);
  if (!cfg.ok()) {
    logger.Error("config", cfg.error().text());
    return kExitStartupFailed;
  }
  // Read with the configuration: a unit of Type=notify whose socket this process cannot use
  // would otherwise only show as a start that times out.
  platform::Result<std::unique_ptr<SystemdNotify>> systemd =
      SystemdNotify::FromEnv(getenv, options.pid ? options.pid : ::getpid());
  if (!systemd.ok()) {
    logger.Error("config", systemd.error().text());
    return kExitStartupFailed;
  }

  // From here on the first SIGINT or SIGTERM only cancels the context.
  platform::Context own_ctx;
  platform::Context& ctx = options.ctx ? *options.ctx : own_ctx;
  SignalWatch signals;
  if (!options.ctx) {
    // Should the watch fail to start (no file descriptors left), the signals simply keep their
    // default effect: the process still stops on them, only not in order.
    (void)signals.Start(ctx);
  }

  auto host = std::make_shared<platform::http::Client>(options.host_timeout);
  notifier::Feed feed;
  feed.Client = host;
  feed.OstraBaseURL = cfg->base;
  feed.OstraToken = cfg->token;
  feed.CameraID = cfg->camera;
  feed.CameraName = cfg->name;
  feed.Source = cfg->source;

  // cursor.json, read once: the only route's own file, or where several stood together.
  const int64_t fresh_from = FreshFromMS(options.lookback);
  platform::Result<notifier::Cursor> joint = notifier::LoadCursor(cfg->cursor, cfg->camera, cfg->source, fresh_from);
  if (!joint.ok()) {
    logger.Error("cursor", joint.error().text());
    return kExitStartupFailed;
  }
  std::vector<Route> routes = std::move(cfg->routes);
  const notifier::Cursor fresh = notifier::NewCursor(cfg->camera, cfg->source, fresh_from);
  for (Route& r : routes) {
    if (routes.size() == 1) {
      r.cursor = *joint;
    } else {
      platform::Result<notifier::Cursor> start = StartingCursor(r.cursor_path, *joint, fresh);
      if (!start.ok()) {
        logger.Error("cursor", start.error().text());
        return kExitStartupFailed;
      }
      r.cursor = std::move(*start);
    }
    // The settings are fixed for the life of the process, so they are judged once: a route
    // they fail then fails every cycle with the same words, without a request.
    if (platform::Status valid = feed.Validate(); !valid.ok()) {
      r.refused = valid.error();
    } else if (platform::Status own = r.notifier.Validate(); !own.ok()) {
      r.refused = own.error();
    }
  }

  // The switches, from the first cycle on as stored, whether or not the broker answers.
  std::unique_ptr<Switchboard> switches;
  if (cfg->broker) {
    SwitchSettings settings;
    settings.topic = cfg->switch_topic;
    settings.discovery = cfg->discovery;
    settings.camera_id = cfg->camera;
    settings.camera_name = cfg->name;
    settings.state_path = platform::text::PathJoin(platform::text::PathDir(cfg->cursor), "switches.json");
    std::vector<std::string> names;
    for (const Route& r : routes) {
      names.emplace_back(r.name());
      // Home Assistant's event entity reads what the MQTT destination publishes.
      if (const auto* mqtt = dynamic_cast<const notifier::MQTTDestination*>(r.notifier.Destination.get())) {
        settings.event_topic = mqtt->topic();
        settings.event_labels = r.notifier.Labels;
      }
    }
    switches = std::make_unique<Switchboard>(std::move(settings), std::move(names), *cfg->broker, logger);
    if (platform::Status loaded = switches->Load(); !loaded.ok()) {
      logger.Error("switch", loaded.error().text());
      return kExitStartupFailed;
    }
    for (Route& r : routes) r.notifier.Switch = switches->For(r.name());
  }

  sidecar::Runtime runtime;
  runtime.Client = host.get();
  runtime.BaseURL = cfg->base;
  runtime.Token = cfg->token;

  PollLoop loop(std::move(feed), std::move(routes), std::move(runtime), cfg->cursor, std::move(*joint), logger,
                cfg->max_pages);
  if (!cfg->metrics_file.empty()) loop.WriteMetrics(cfg->metrics_file, started);
  loop.NotifySystemd(systemd->get());
  if (switches) {
    loop.TellSwitches(switches.get());
    switches->Start();
  }
  Ticker ticker(*options.clock, options.period);
  loop.Run(ctx, ticker);
  // "offline", and the broker left, before anything else goes.
  if (switches) switches->Stop();

  if (*systemd) (void)(*systemd)->Stopping();
  signals.Release();
  return kExitStopped;
}

}  // namespace service
