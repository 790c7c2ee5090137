// The demo host's routes: what the plug-in sees as its host system (feed and heartbeat) and as
// its webhook receiver. The receiver checks what a careful production receiver would check:
// the signature over the raw body before anything is parsed, and the delivery id for repeats.
#include "demo_host.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace demo {
namespace {

// Answers the plug-in's HTTP requests from plain handler methods: Install binds the routes, and
// its lambdas copy the returned Answer into the response. ServeFeed, TakeHeartbeat and TakeWebhook
// hold mu_ from entry to return, so counters, remembered ids and the printed line change as one
// step. A webhook passes the signature check, then parsing, then the repeat check, before it is
// counted. Sign and VerifySignature share one HMAC helper, and StatsJSON renders a copy taken by
// Snapshot.
constexpr size_t kRemembered = 100'000;  // delivery ids kept for spotting repeats
constexpr size_t kMaxLimit = 1000;
constexpr std::string_view kPrefix = "sha256=";

// Writes the digest to `out` and returns false when the library call fails or yields another
// length; the caller must not use `out` then.
bool HMACSHA256(std::string_view key, std::string_view body, unsigned char out[32]) {
  unsigned int len = 0;
  // HMAC() takes a null key pointer as "no key"; an empty secret never gets here.
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(body.data()), body.size(), out, &len) != nullptr &&
         len == 32;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A non-object, a missing member and a member that is not a string all come back as empty text, so
// callers cannot tell them apart.
std::string Str(const rapidjson::Value& obj, const char* key) {
  if (!obj.IsObject()) return {};
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || !it->value.IsString()) return {};
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// Quotes a text that came over the wire before it reaches the terminal, so that a hostile or
// broken sender cannot inject escape sequences or fake lines.
std::string Shown(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned, bytes from 0x80 up pass through unchanged, which keeps UTF-8 intact; as
  // negative values they would fall below 0x20 and be escaped.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char* kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Shown bare when it is a plain word, quoted otherwise.
std::string Word(std::string_view text) {
  if (text.empty()) return "\"\"";
  for (unsigned char c : text) {
    // A space counts as not plain, and so do bytes from 0x7f up, so a label with a blank in it is
    // quoted and cannot be mistaken for two columns.
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\\') return Shown(text);
  }
  return std::string(text);
}

}  // namespace

std::string ClockText(int64_t ms) {
  // Rounds down for negative times too, so the milliseconds stay within 0 to 999: -1 gives second
  // -1 and 999 ms, where plain division would give second 0 and -1 ms.
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int milli = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  return buf;
}

std::string Sign(std::string_view secret, std::string_view body) {
  unsigned char mac[32];
  if (!HMACSHA256(secret, body, mac)) return {};
  static const char* kHex = "0123456789abcdef";
  std::string out(kPrefix);
  for (unsigned char b : mac) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool VerifySignature(std::string_view secret, std::string_view body, std::string_view header) {
  // A header shorter than the prefix is refused here, so the next substr starts within the text
  // and cannot throw.
  if (header.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view hex = header.substr(kPrefix.size());
  if (hex.size() != 64) return false;  // the length is public; only the digest is compared in constant time
  unsigned char got[32];
  // Decoding to bytes first makes the letter case of the digits irrelevant: '5' and 'b' become 5
  // << 4 | 11 = 0x5b.
  for (size_t i = 0; i < 32; ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    got[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  unsigned char want[32];
  if (!HMACSHA256(secret, body, want)) return false;
  return CRYPTO_memcmp(got, want, sizeof want) == 0;
}

DemoHost::DemoHost(HostSettings settings, Feed feed, Printer print, Clock now_ms)
    : s_(std::move(settings)), feed_(std::move(feed)), print_(std::move(print)), now_ms_(std::move(now_ms)) {}

namespace {
// Built by appending: g++ 12 at -O3 warns (-Wrestrict) about `"[" + temporary`.
std::string Bracketed(int64_t ms) {
  std::string out = "[";
  out += ClockText(ms);
  out += ']';
  return out;
}
}  // namespace

std::string DemoHost::Stamp() const { return Bracketed(now_ms_()); }

bool DemoHost::Authorized(const std::string& authorization) const {
  if (s_.token.empty()) return true;
  std::string want = "Bearer " + s_.token;
  // Sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both buffers and
  // would run past a shorter header.
  return authorization.size() == want.size() &&
         CRYPTO_memcmp(authorization.data(), want.data(), want.size()) == 0;
}

// The lambdas keep `this`, so the host must outlive the server's handling of requests.
void DemoHost::Install(httplib::Server& server) {
  server.Get("/api/plugin/detections/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> query;
    for (const auto& [k, v] : req.params) query.emplace(k, v);  // the first of repeated keys
    Answer a = ServeFeed(req.matches[1], req.get_header_value("Authorization"), query);
    res.status = a.status;
    res.set_content(a.body, a.content_type.c_str());
  });
  server.Post("/api/plugin/heartbeat", [this](const httplib::Request& req, httplib::Response& res) {
    Answer a = TakeHeartbeat(req.get_header_value("Authorization"), req.body);
    res.status = a.status;
    if (!a.body.empty()) res.set_content(a.body, a.content_type.c_str());
  });
  server.Post(s_.webhook_path, [this](const httplib::Request& req, httplib::Response& res) {
    uint64_t count = 0;
    // has_header is passed along because get_header_value gives empty text for a missing header as
    // well as for an empty one.
    Answer a =
        TakeWebhook(req.body, req.get_header_value("X-OSTRA-Signature"),
                    req.get_header_value("X-OSTRA-Delivery-ID"), req.has_header("X-OSTRA-Signature"), &count);
    res.status = a.status;
    if (!a.body.empty()) res.set_content(a.body, a.content_type.c_str());
    // TakeWebhook has released mu_ by now, so the callback may call Snapshot. It runs before the
    // handler returns, so a slow one delays the response.
    if (count != 0 && on_notification_) on_notification_(count);
  });
  server.Get("/api/demo/stats", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatsJSON(), "application/json");
  });
}

DemoHost::Answer DemoHost::ServeFeed(const std::string& camera, const std::string& authorization,
                                     const std::map<std::string, std::string>& query) {
  auto get = [&](const char* key) -> const std::string* {
    auto it = query.find(key);
    return it == query.end() ? nullptr : &it->second;
  };
  std::lock_guard lock(mu_);
  ++stats_.feed_requests;
  if (!Authorized(authorization)) {
    print_(Stamp() + " feed: refused a request without the right API token (401)");
    return {401, "missing or wrong API token\n"};
  }
  if (camera != s_.camera) {
    print_(Stamp() + " feed: asked for camera " + Word(camera) + ", but this host serves " + Word(s_.camera) +
           " (404); check CAMERA_ID");
    return {404, "unknown camera\n"};
  }
  After after;
  const std::string* from = get("from");
  if (from == nullptr || !ParseInt(*from, &after.from_ms)) return {400, "from must be an integer\n"};
  if (const std::string* id = get("after_id")) after.after_id = *id;
  size_t limit = 100;
  if (const std::string* l = get("limit")) {
    if (!ParseInt(*l, &limit) || limit == 0) return {400, "limit must be a positive integer\n"};
    if (limit > kMaxLimit) limit = kMaxLimit;
  }
  // Leaving out order or cursor is accepted; another value is refused rather than ignored, so a
  // client is not handed a page in an order it did not ask for.
  if (const std::string* o = get("order"); o != nullptr && *o != "asc") {
    return {400, "only order=asc is served\n"};
  }
  if (const std::string* c = get("cursor"); c != nullptr && *c != "ingest") {
    return {400, "only cursor=ingest is served\n"};
  }
  std::vector<Detection> page;
  const std::string* source = get("source");
  // Another source is answered with 200 and an empty list, not an error; a missing or empty source
  // means no filter.
  if (source == nullptr || source->empty() || *source == feed_.settings().source) {
    page = feed_.Page(after, limit, now_ms_());
  }
  if (s_.verbose) {
    print_(Stamp() + " feed: from=" + std::to_string(after.from_ms) +
           (after.after_id.empty() ? "" : std::string(" after_id=") + Word(after.after_id)) + " -> " +
           std::to_string(page.size()) + " detection(s)");
  }
  return {200, ToJSON(page), "application/json"};
}

DemoHost::Answer DemoHost::TakeHeartbeat(const std::string& authorization, const std::string& body) {
  std::lock_guard lock(mu_);
  if (!Authorized(authorization)) {
    print_(Stamp() + " heartbeat: refused without the right API token (401)");
    return {401, "missing or wrong API token\n"};
  }
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  // The order matters: doc["ready"] needs an object that has the member, and the tests to its left
  // make sure of that.
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("ready") || !doc["ready"].IsBool()) {
    print_(Stamp() + " heartbeat: not understood: " + Shown(body.substr(0, 200)));
    return {400, "expected {\"ready\":bool,\"health\":text}\n"};
  }
  bool ready = doc["ready"].GetBool();
  std::string health = Str(doc, "health");
  // Compared with the last accepted heartbeat, so this must come before the fields are updated.
  // The count test makes the first one print even if it equals the defaults, not ready with empty
  // health.
  if (stats_.heartbeats == 0 || ready != stats_.ready || health != stats_.health) {
    print_(Stamp() + " heartbeat: " + (ready ? "ready" : "NOT READY") + "  " + Shown(health));
  }
  ++stats_.heartbeats;
  if (ready) ++stats_.ready_heartbeats;
  stats_.ready = ready;
  stats_.health = health;
  return {204, ""};
}

DemoHost::Answer DemoHost::TakeWebhook(const std::string& body, const std::string& signature,
                                       const std::string& delivery_id, bool has_signature,
                                       uint64_t* notifications_after) {
  std::lock_guard lock(mu_);
  // The signature is checked over the raw bytes first: re-encoding a parsed body would not
  // reproduce what was signed.
  std::string sig_state;
  if (!s_.secret.empty()) {
    sig_state = has_signature && VerifySignature(s_.secret, body, signature) ? "ok" : "BAD";
  } else {
    sig_state = has_signature ? "unchecked" : "unsigned";
  }
  // Returning here leaves seen_ untouched, so a badly signed message does not use up a delivery
  // id: a correct one with that id is still new afterwards.
  if (sig_state == "BAD") {
    ++stats_.rejected;
    print_(Stamp() + " webhook: " + (has_signature ? "signature BAD" : "signature missing") +
           ", rejected (401); is WEBHOOK_SECRET the same on both sides?");
    return {401, "bad signature\n"};
  }
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  const rapidjson::Value* det = nullptr;
  if (!doc.HasParseError() && doc.IsObject() && doc.HasMember("detection") && doc["detection"].IsObject()) {
    det = &doc["detection"];
  }
  if (det == nullptr || delivery_id.empty()) {
    ++stats_.rejected;
    print_(Stamp() + " webhook: not a notification" + (delivery_id.empty() ? " (no delivery id)" : "") +
           ", rejected (400)");
    return {400, "not a notification\n"};
  }
  std::string id = Str(*det, "id");
  std::string label = Str(*det, "label");
  double confidence = (*det).HasMember("confidence") && (*det)["confidence"].IsNumber()
                          ? (*det)["confidence"].GetDouble()
                          : 0;
  int64_t time_ms =
      (*det).HasMember("time_ms") && (*det)["time_ms"].IsInt64() ? (*det)["time_ms"].GetInt64() : 0;

  // Decided by the delivery id from the header, not the detection id, so one detection sent under
  // two delivery ids counts as two notifications.
  bool repeat = seen_.count(delivery_id) != 0;
  if (!repeat) {
    seen_.insert(delivery_id);
    seen_order_.push_back(delivery_id);
    // seen_ and seen_order_ must change together. When the 100,001st id arrives, the oldest is
    // dropped from both and would count as new if sent again; a repeat does not move its id to the
    // back.
    if (seen_order_.size() > kRemembered) {
      seen_.erase(seen_order_.front());
      seen_order_.pop_front();
    }
    ++stats_.notifications;
    stats_.delivered.push_back(id);
    if (stats_.delivered.size() > kRemembered) stats_.delivered.pop_front();
  } else {
    ++stats_.repeats;
  }
  // The count already includes this notification. A repeat leaves it unchanged, so without the
  // !repeat test a retry of the failed one would hit the same multiple and fail again. The zero
  // test also keeps the modulo from dividing by zero.
  bool fail = !repeat && s_.fail_every != 0 && stats_.notifications % s_.fail_every == 0;
  if (fail) ++stats_.failed_on_purpose;

  // Read once so that the line's stamp and its lag agree.
  int64_t now = now_ms_();
  char pct[16];
  // Pads to three digits: 0.875 gives 87.5, which rounds to even and prints as " 88%". snprintf
  // cuts a very large value to the buffer.
  std::snprintf(pct, sizeof pct, "%3.0f%%", std::isfinite(confidence) ? confidence * 100 : 0.0);
  char lag[32];
  std::snprintf(lag, sizeof lag, "+%.1fs", static_cast<double>(now - time_ms) / 1000.0);
  std::string label_text = Word(label);
  if (label_text.size() < 8) label_text.resize(8, ' ');
  print_(Bracketed(now) + " " + Word(Str(doc, "camera_id")) + "  " + label_text + " " + pct + "  seen " +
         ClockText(time_ms) + " (" + lag + ")  " + Word(id) + "  signature " + sig_state + "  " +
         (repeat ? "REPEAT (dropped)" : "new") + (fail ? "  -> answered 503 on purpose" : ""));
  if (!repeat) *notifications_after = stats_.notifications;
  // Everything is recorded by now, so the sender's retry is met as a repeat and gets 204.
  if (fail) return {503, "failing on purpose (--fail-every)\n"};
  return {204, ""};
}

// Takes mu_, which is not recursive, so neither the handlers nor the printer they call may use
// this or StatsJSON: the thread would lock it twice.
Stats DemoHost::Snapshot() const {
  std::lock_guard lock(mu_);
  return stats_;
}

std::string DemoHost::StatsJSON() const {
  Stats s = Snapshot();
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("feed_requests");
  w.Uint64(s.feed_requests);
  w.Key("heartbeats");
  w.Uint64(s.heartbeats);
  w.Key("ready_heartbeats");
  w.Uint64(s.ready_heartbeats);
  w.Key("ready");
  w.Bool(s.ready);
  w.Key("health");
  w.String(s.health.c_str(), static_cast<rapidjson::SizeType>(s.health.size()));
  w.Key("notifications");
  w.Uint64(s.notifications);
  w.Key("repeats");
  w.Uint64(s.repeats);
  w.Key("rejected");
  w.Uint64(s.rejected);
  w.Key("failed_on_purpose");
  w.Uint64(s.failed_on_purpose);
  w.Key("delivered");
  w.StartArray();
  for (const std::string& id : s.delivered) w.String(id.c_str(), static_cast<rapidjson::SizeType>(id.size()));
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace demo
