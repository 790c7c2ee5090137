// The three steps of the check, and its table and JSON.
#include "notifications-check/check.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include "notifier/destination.h"
#include "notifier/mqtt.h"
#include "notifier/notifier.h"
#include "notifier/providers.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/smtp.h"
#include "platform/text.h"
#include "platform/url.h"

namespace check {
namespace {

using Steady = std::chrono::steady_clock;
using platform::text::TrimSpace;

constexpr std::string_view kRedacted = "[redacted]";
// The default MQTT client id is 22 characters ("ostra-" and 16 hex digits); so is this one.
constexpr std::string_view kMQTTClientPrefix = "ostra-check-";

int64_t NowMS() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t MSSince(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

// `bytes` random bytes as lower-case hex.
std::string RandomHex(size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned v = rd() & 0xff;
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

std::string JSONEscaped(std::string_view s) {
  std::string quoted;
  platform::json::AppendString(quoted, s);
  return quoted.substr(1, quoted.size() - 2);
}

// Hides the credentials of one destination in what a dry run shows: each secret as it is
// configured and in every form it can take on the wire (percent-encoded in a path or query,
// escaped in JSON). A secret that is a whole URL (a webhook whose path or query is the
// credential) keeps its origin in sight: "https://hooks.example.com/[redacted]".
class Redactor {
 public:
  void Add(std::string_view secret) {
    if (secret.empty()) return;
    const std::string s(secret);
    if (platform::url::IsHTTPURL(s)) {
      platform::Result<platform::url::URL> u = platform::url::Parse(TrimSpace(s));
      if (u.ok()) {
        const std::string origin = u->scheme + "://" + u->Authority();
        Pair(s, origin + "/" + std::string(kRedacted));
        Pair(std::string(TrimSpace(s)), origin + "/" + std::string(kRedacted));
        Pair(u->String(), origin + "/" + std::string(kRedacted));
        // The part after the origin, as it goes on the wire; too short a piece would hide
        // everything else with it.
        std::string rest = u->EscapedPath();
        if (u->has_query || !u->raw_query.empty()) rest += "?" + u->raw_query;
        if (rest.size() >= kShortest) Pair(rest, "/" + std::string(kRedacted));
        if (u->raw_query.size() >= kShortest) Pair(u->raw_query, std::string(kRedacted));
        if (u->password && !u->password->empty()) Add(*u->password);
      }
    }
    for (const std::string& form :
         {s, platform::url::QueryEscape(s), platform::url::PathEscape(s), JSONEscaped(s)}) {
      Pair(form, std::string(kRedacted));
    }
  }

  // A setting that is no secret may still carry one: the password of a URL's user information.
  void AddURLPassword(std::string_view value) {
    platform::Result<platform::url::URL> u = platform::url::Parse(TrimSpace(value));
    if (u.ok() && u->password && !u->password->empty()) Add(*u->password);
  }

  // `shown` is `raw` with what the destination counts as a credential hidden: the differing
  // middle is a secret, and so is each of its path and query pieces long enough to be one.
  void AddHidden(std::string_view raw, std::string_view shown) {
    size_t head = 0;
    while (head < raw.size() && head < shown.size() && raw[head] == shown[head]) ++head;
    size_t tail = 0;
    while (tail < raw.size() - head && tail < shown.size() - head &&
           raw[raw.size() - 1 - tail] == shown[shown.size() - 1 - tail]) {
      ++tail;
    }
    const std::string_view hidden = raw.substr(head, raw.size() - head - tail);
    if (hidden.empty()) return;
    Pair(std::string(hidden), std::string(kRedacted));
    size_t start = 0;
    for (size_t i = 0; i <= hidden.size(); ++i) {
      if (i == hidden.size() || hidden[i] == '/' || hidden[i] == '?' || hidden[i] == '&' ||
          hidden[i] == '=') {
        if (i - start >= kShortest) Add(hidden.substr(start, i - start));
        start = i + 1;
      }
    }
  }

  std::string Apply(std::string text) const {
    for (const auto& [from, to] : pairs_) text = platform::text::ReplaceAll(std::move(text), from, to);
    return text;
  }

 private:
  static constexpr size_t kShortest = 6;

  void Pair(std::string from, std::string to) {
    if (from.empty()) return;
    for (const auto& [f, t] : pairs_) {
      if (f == from) return;
    }
    pairs_.emplace_back(std::move(from), std::move(to));
    // The longest first, so that a secret inside another is not replaced first.
    std::stable_sort(pairs_.begin(), pairs_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }

  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Headers that carry a credential by their name, whatever the destination put in them; the
// value of an Authorization keeps its scheme ("Bearer [redacted]").
std::string ShownHeader(const std::string& name, const std::string& value) {
  const std::string lower = platform::text::AsciiLower(name);
  if (lower == "authorization" || lower == "proxy-authorization") {
    const size_t space = value.find(' ');
    return space == std::string::npos ? std::string(kRedacted)
                                      : value.substr(0, space + 1) + std::string(kRedacted);
  }
  const bool secret = lower == "cookie" || lower.find("token") != std::string::npos ||
                      lower.find("secret") != std::string::npos ||
                      lower.find("password") != std::string::npos ||
                      (lower.ends_with("-key") && lower != "idempotency-key");
  return secret ? std::string(kRedacted) : value;
}

// The value of the row's setting `variable` in `values` (in the row's order), or "".
std::string SettingValue(const notifier::Provider& row, const std::vector<std::string>& values,
                         std::string_view variable) {
  for (size_t i = 0; i < row.settings.size() && i < values.size(); ++i) {
    if (row.settings[i].variable == variable) return values[i];
  }
  return "";
}

// What a dry run records of the requests and mails that its destinations would send.
class Recorder {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder() {
    if (recording_mail_) platform::smtp::RecordInsteadOfSending(nullptr);
  }

  std::shared_ptr<platform::http::Client> HTTPClient() {
    return platform::http::Client::Recording([this](const platform::http::Request& r) {
      WouldSend w;
      w.method = r.method.empty() ? "GET" : platform::text::AsciiUpper(r.method);
      w.url = r.url;
      for (const auto& [name, value] : r.header.fields()) w.headers.emplace_back(name, value);
      w.body = r.body;
      Keep(std::move(w));
    });
  }

  void RecordMail() {
    recording_mail_ = true;
    platform::smtp::RecordInsteadOfSending(
        [this](const platform::smtp::Endpoint& e, const platform::smtp::Mail& m) {
          WouldSend w;
          w.method = "SMTP";
          w.url = e.URL();
          w.headers.emplace_back("Mail-From", m.from);
          for (const std::string& to : m.to) w.headers.emplace_back("Rcpt-To", to);
          w.body = m.data;
          Keep(std::move(w));
        });
  }

  // The first thing recorded since the last Take.
  std::optional<WouldSend> Take() {
    std::lock_guard lock(mu_);
    std::optional<WouldSend> first = std::move(first_);
    first_.reset();
    return first;
  }

 private:
  void Keep(WouldSend w) {
    std::lock_guard lock(mu_);
    if (!first_) first_ = std::move(w);
  }

  std::mutex mu_;
  std::optional<WouldSend> first_;
  bool recording_mail_ = false;
};

// One destination as the check opens it: from the same settings as the service, through its
// row, but with a connection of its own (MQTT: never the switches' connection with its last
// will, and another client id, so that the broker does not take the running service's session
// away) and, in a dry run, a client that records instead of sending.
struct Opened {
  notifier::DestinationPtr destination;
  Redactor redactor;
  std::string broker;  // MQTT: the broker URL, its password masked
};

platform::Result<Opened> Open(const service::Getenv& getenv, const service::Route& route,
                              const service::config& cfg, const Options& options, Recorder* recorder) {
  const notifier::Provider& row = *route.provider;
  platform::Result<notifier::Opening> opening = service::readProvider(getenv, row, cfg.camera);
  if (!opening.ok()) return opening.error();
  Opened out;
  out.redactor.Add(cfg.token);
  for (size_t i = 0; i < row.settings.size(); ++i) {
    if (row.settings[i].secret) {
      out.redactor.Add(opening->values[i]);
    } else {
      out.redactor.AddURLPassword(opening->values[i]);
    }
  }
  for (size_t i = 0; i < row.settings.size(); ++i) {
    if (row.settings[i].variable != "MQTT_CLIENT_ID") continue;
    std::string& id = opening->values[i];
    id = id.empty() ? std::string(kMQTTClientPrefix) + RandomHex(5) : id + "-check";
  }
  out.broker = platform::url::Redact(SettingValue(row, opening->values, "MQTT_URL"));
  if (auto base = options.bases.find(row.name); base != options.bases.end()) opening->base = base->second;
  if (recorder != nullptr) opening->client = recorder->HTTPClient();
  out.destination = row.open(*opening);
  return out;
}

// A failed delivery's text as the service's "poll" line carries it: named when the service has
// several destinations.
std::string PollText(const service::config& cfg, const service::Route& route, const platform::Error& e) {
  return cfg.routes.size() > 1 ? std::string(route.name()) + ": " + e.text() : e.text();
}

// The URL in a recording client's failure as the destination passed it on:
// "<label>: <METHOD> \"<url>\": not sent (dry run)".
std::optional<std::string> ShownURL(const platform::Status& sent, const std::string& method) {
  if (sent.ok()) return std::nullopt;
  const std::string& text = sent.error().text();
  constexpr std::string_view kEnd = "\": not sent (dry run)";
  const std::string start = method + " \"";
  if (!text.ends_with(kEnd)) return std::nullopt;
  const size_t at = text.find(start);
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + start.size();
  const size_t to = text.size() - kEnd.size();
  if (to < from) return std::nullopt;
  return text.substr(from, to - from);
}

// What a dry run would send to `opened` for `message`; an error when nothing would go out.
platform::Result<WouldSend> Preview(const platform::Context& ctx, const Opened& opened,
                                    const notifier::Message& message, Recorder& recorder) {
  const notifier::Destination& d = *opened.destination;
  std::optional<WouldSend> w;
  platform::Status sent;
  if (const auto* mqtt = dynamic_cast<const notifier::MQTTDestination*>(&d)) {
    platform::Result<std::string> payload = platform::json::Marshal(message);
    if (!payload.ok()) return payload.error();
    w = WouldSend{"PUBLISH",
                  opened.broker,
                  {{"Topic", mqtt->topic()},
                   {"User-Property", "delivery_id=" + message.DeliveryID},
                   {"Content-Type", "application/json"}},
                  std::move(*payload)};
  } else {
    // An HTTP destination sends through the recording client, an e-mail through the recording
    // relay: both fail with "not sent (dry run)" once they have recorded.
    (void)recorder.Take();
    sent = d.Send(ctx, message);
    w = recorder.Take();
  }
  if (!w) {
    if (!sent.ok()) return sent.error();
    return platform::Error::New("the destination sent nothing that a dry run can show");
  }
  Redactor redactor = opened.redactor;
  // An HTTP destination names the request in its error as it shows every address of its own:
  // with what it counts as a credential hidden (an ntfy topic, a Nextcloud room token), which
  // no setting marks as a secret. That URL is the one shown, and what it hides is hidden
  // wherever else it occurs.
  if (std::optional<std::string> shown = ShownURL(sent, w->method)) {
    redactor.AddHidden(w->url, *shown);
    w->url = *shown;
  }
  w->url = redactor.Apply(platform::url::Redact(w->url));
  for (auto& [name, value] : w->headers) value = redactor.Apply(ShownHeader(name, value));
  w->body = redactor.Apply(std::move(w->body));
  return *w;
}

}  // namespace

std::string TestText(const service::config& cfg) {
  std::string_view shown = TrimSpace(cfg.name);
  if (shown.empty()) shown = cfg.camera;
  return "Test notification from " + std::string(shown) + " (notifications-check)";
}

notifier::Message TestMessage(const service::config& cfg, std::string_view label, std::string_view tag,
                              int64_t time_ms) {
  notifier::Message m;
  m.DeliveryID = cfg.camera + ":test:" + std::string(tag);
  m.PluginID = std::string(notifier::kPluginID);
  m.CameraID = cfg.camera;
  m.CameraName = cfg.name;
  m.Detection.ID = "test-" + std::string(tag);
  m.Detection.TimeMS = time_ms;
  m.Detection.Label = std::string(label);
  m.Detection.Confidence = 1;
  m.Detection.Source = cfg.source.empty() ? "notifications-check" : cfg.source;
  return m;
}

Report Run(const platform::Context& ctx, const Options& options) {
  Report report;
  const service::Getenv getenv = options.getenv ? options.getenv : [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };

  // A --destination must be one PROVIDER names, whatever else is wrong.
  const std::vector<std::string> configured = service::split(getenv("PROVIDER"));
  for (const std::string& want : options.destinations) {
    if (std::find(configured.begin(), configured.end(), want) == configured.end()) {
      std::string names;
      for (const std::string& n : configured) names += (names.empty() ? "" : ", ") + n;
      report.usage = "--destination names " + platform::text::Quote(want) + ", which PROVIDER does not name" +
                     (names.empty() ? std::string(" (it is empty)") : " (it names " + names + ")");
      report.status = kExitUnusable;
      return report;
    }
  }

  // 1. The configuration.
  Steady::time_point start = Steady::now();
  service::Checked checked = service::checkEnv(getenv);
  const int64_t read_ms = MSSince(start);
  if (!checked.problems.empty()) {
    for (const platform::Error& e : checked.problems) {
      report.rows.push_back({std::string(kStepConfiguration), "", false, read_ms, e.text(), std::nullopt});
    }
    report.status = kExitUnusable;
    return report;
  }
  const service::config& cfg = checked.cfg;
  std::vector<const service::Route*> selected;
  for (const service::Route& r : cfg.routes) {
    const bool wanted = options.destinations.empty() ||
                        std::find(options.destinations.begin(), options.destinations.end(), r.name()) !=
                            options.destinations.end();
    if (wanted) selected.push_back(&r);
  }

  std::unique_ptr<Recorder> recorder;
  if (options.dry_run) {
    recorder = std::make_unique<Recorder>();
    recorder->RecordMail();
  }
  struct Target {
    const service::Route* route;
    std::optional<Opened> opened;
    std::optional<platform::Error> refused;  // every delivery fails with it, before any request
  };
  std::vector<Target> targets;
  bool settings_ok = true;
  for (const service::Route* r : selected) {
    start = Steady::now();
    Target t{r, std::nullopt, std::nullopt};
    platform::Result<Opened> opened = Open(getenv, *r, cfg, options, recorder.get());
    if (!opened.ok()) {
      t.refused = opened.error();
    } else {
      t.opened = std::move(*opened);
      if (platform::Status valid = r->notifier.Validate(); !valid.ok()) {
        t.refused = valid.error();
      } else if (dynamic_cast<const notifier::Unusable*>(t.opened->destination.get()) != nullptr) {
        // An unusable destination answers every Send with its reason, without a request.
        platform::Status why = t.opened->destination->Send(ctx, notifier::Message{});
        if (!why.ok()) t.refused = why.error();
      }
    }
    if (t.refused) {
      settings_ok = false;
      report.rows.push_back({std::string(kStepConfiguration), std::string(r->name()), false,
                             read_ms + MSSince(start), t.refused->text(), std::nullopt});
    }
    targets.push_back(std::move(t));
  }
  if (settings_ok)
    report.rows.push_back({std::string(kStepConfiguration), "", true, read_ms, "", std::nullopt});

  auto finish = [&report] {
    for (const Row& row : report.rows) {
      if (!row.ok) report.status = kExitFailed;
    }
    return report;
  };

  // 2. The host: one feed request for a page of one detection after now, which shows that the
  // host answers, takes the token and knows the camera, and reads nothing anyone is waiting for.
  {
    notifier::Feed feed;
    feed.Client = std::make_shared<platform::http::Client>(options.host_timeout);
    feed.OstraBaseURL = cfg.base;
    feed.OstraToken = cfg.token;
    feed.CameraID = cfg.camera;
    feed.CameraName = cfg.name;
    feed.Source = cfg.source;
    feed.PageLimit = 1;
    start = Steady::now();
    platform::Status valid = feed.Validate();
    if (valid.ok()) {
      platform::Result<std::deque<notifier::Detection>> page =
          feed.Fetch(ctx, notifier::NewCursor(cfg.camera, cfg.source, NowMS()));
      if (!page.ok()) valid = page.error();
    }
    report.rows.push_back({std::string(kStepHost), "", valid.ok(), MSSince(start),
                           valid.ok() ? "" : valid.error().text(), std::nullopt});
    if (ctx.Canceled()) return finish();
  }

  // 3. One test notification to each destination.
  const std::string tag = RandomHex(8);
  for (const Target& t : targets) {
    const service::Route& r = *t.route;
    Row row{std::string(kStepDestination), std::string(r.name()), false, 0, "", std::nullopt};
    start = Steady::now();
    if (t.refused) {
      row.error = PollText(cfg, r, *t.refused);
      report.rows.push_back(std::move(row));
      continue;
    }
    std::string label = "person";
    for (const std::string& l : r.notifier.Labels) {
      if (!TrimSpace(l).empty()) {
        label = std::string(TrimSpace(l));
        break;
      }
    }
    notifier::Message message = TestMessage(cfg, label, tag, NowMS());
    // A link that renders no URL only leaves the link out, as in the service.
    if (r.notifier.Wording) (void)r.notifier.Wording->Apply(message);
    if (!message.CustomText) message.CustomText = TestText(cfg);

    if (recorder) {
      platform::Result<WouldSend> w = Preview(ctx, *t.opened, message, *recorder);
      row.ok = w.ok();
      if (w.ok()) {
        row.would_send = std::move(*w);
      } else {
        row.error = PollText(cfg, r, w.error());
      }
    } else {
      platform::Status sent = t.opened->destination->Send(ctx, message);
      row.ok = sent.ok();
      if (!sent.ok()) row.error = PollText(cfg, r, sent.error());
    }
    row.ms = MSSince(start);
    report.rows.push_back(std::move(row));
    if (ctx.Canceled()) break;
  }
  return finish();
}

// ---------------------------------------------------------------------------------------------

platform::Result<Args> ParseArgs(std::span<const std::string> args) {
  Args out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    if (arg.starts_with("--")) {
      if (size_t eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    auto value = [&]() -> platform::Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return platform::Error::New(arg + " needs a value");
      return args[++i];
    };
    auto flag = [&](bool& field) -> platform::Status {
      if (inline_value) return platform::Error::New(arg + " takes no value");
      field = true;
      return platform::Status::Ok();
    };
    platform::Status st;
    if (arg == "--env-file") {
      platform::Result<std::string> v = value();
      if (!v.ok()) return v.error();
      if (v->empty()) return platform::Error::New("--env-file needs a path");
      out.env_file = *v;
    } else if (arg == "--destination") {
      platform::Result<std::string> v = value();
      if (!v.ok()) return v.error();
      std::vector<std::string> names = service::split(*v);
      if (names.empty()) return platform::Error::New("--destination needs one or more provider names");
      for (std::string& n : names) {
        if (std::find(out.destinations.begin(), out.destinations.end(), n) == out.destinations.end()) {
          out.destinations.push_back(std::move(n));
        }
      }
    } else if (arg == "--dry-run") {
      st = flag(out.dry_run);
    } else if (arg == "--json") {
      st = flag(out.json);
    } else if (arg == "--help" || arg == "-h") {
      st = flag(out.help);
    } else if (arg.starts_with("-")) {
      return platform::Error::New("unknown option " + platform::text::Quote(arg));
    } else {
      return platform::Error::New("unexpected argument " + platform::text::Quote(arg));
    }
    if (!st.ok()) return st.error();
  }
  return out;
}

std::string Usage() {
  return R"(Usage: notifications-check [--env-file PATH] [--destination NAME[,NAME...]] [--dry-run] [--json]

Checks a camera's notification settings, as the notifications service would use them:
  1. configuration  the environment read as the service reads it, every problem listed
  2. host           one feed request for the camera with the token (no heartbeat, no cursor)
  3. destination    one test notification to each destination

Options:
  --env-file PATH       read the settings from a systemd environment file (KEY=VALUE lines)
                        instead of the environment; only PATH, TZ, HOME and the proxy
                        variables are taken from the environment then
  --destination NAMES   send the test only to these destinations (names as in PROVIDER)
  --dry-run             send nothing: show what would be sent, credentials hidden
  --json                one JSON array on standard output instead of the table
  -h, --help            this text

Exit status: 0 every check passed, 1 a check failed, 2 the configuration is unusable or the
command line is wrong. See docs/check.md.
)";
}

// ---------------------------------------------------------------------------------------------

namespace {

std::string OneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  return out;
}

std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

std::string Table(const Report& report, bool colour) {
  const std::string ok = colour ? "\x1b[32mok\x1b[0m" : "ok";
  const std::string failed = colour ? "\x1b[31mFAILED\x1b[0m" : "FAILED";
  size_t step_w = 4, dest_w = 11, ms_w = 2;
  for (const Row& r : report.rows) {
    step_w = std::max(step_w, r.step.size());
    dest_w = std::max(dest_w, r.destination.size());
    ms_w = std::max(ms_w, std::to_string(r.ms).size());
  }
  auto line = [&](const std::string& step, const std::string& dest, const std::string& result,
                  size_t result_w, const std::string& ms, const std::string& error) {
    std::string out = Pad(step, step_w) + "  " + Pad(dest, dest_w) + "  " + result +
                      std::string(result_w > 6 ? 0 : 6 - result_w, ' ') + "  ";
    out += std::string(ms_w - std::min(ms_w, ms.size()), ' ') + ms;
    if (!error.empty()) out += "  " + error;
    return out + "\n";
  };
  std::string out = line("STEP", "DESTINATION", "RESULT", 6, "MS", "ERROR");
  for (const Row& r : report.rows) {
    out += line(r.step, r.destination.empty() ? "-" : r.destination, r.ok ? ok : failed, r.ok ? 2 : 6,
                std::to_string(r.ms), OneLine(r.error));
    if (r.would_send) {
      const WouldSend& w = *r.would_send;
      out += "    would send: " + w.method + " " + w.url + "\n";
      for (const auto& [name, value] : w.headers) out += "    " + name + ": " + OneLine(value) + "\n";
      std::string_view body = w.body;
      while (body.ends_with('\n') || body.ends_with('\r')) body.remove_suffix(1);
      if (!body.empty()) {
        out += "    ";
        for (char c : body) {
          if (c == '\r') continue;
          out += c;
          if (c == '\n') out += "    ";
        }
        out += "\n";
      }
    }
  }
  return out;
}

std::string JSON(const Report& report) {
  platform::json::Writer w;
  w.BeginArray();
  for (const Row& r : report.rows) {
    w.BeginObject();
    w.Key("step");
    w.String(r.step);
    if (!r.destination.empty()) {
      w.Key("destination");
      w.String(r.destination);
    }
    w.Key("ok");
    w.Bool(r.ok);
    w.Key("ms");
    w.Int(r.ms);
    if (!r.ok) {
      w.Key("error");
      w.String(r.error);
    }
    if (r.would_send) {
      w.Key("would_send");
      w.BeginObject();
      w.Key("method");
      w.String(r.would_send->method);
      w.Key("url");
      w.String(r.would_send->url);
      w.Key("headers");
      w.BeginArray();
      for (const auto& [name, value] : r.would_send->headers) {
        w.BeginArray();
        w.String(name);
        w.String(value);
        w.EndArray();
      }
      w.EndArray();
      w.Key("body");
      w.String(r.would_send->body);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take() + "\n";
}

}  // namespace check
