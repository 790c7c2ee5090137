// The plug-in runtime library: what every plug-in of the host system shares. The feed binding
// that says which host feed a stored position belongs to, JSON state files replaced atomically,
// the authorised client for the host's plug-in API with its heartbeat, and the signed webhook.
//
// Everything here returns failures as values and logs nothing; the records are plain values
// whose operations never change them, so one value may serve any number of calls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"

namespace sidecar {

// ---------------------------------------------------------------------------------------------
// Feed binding

// Names the host feed that a stored position belongs to. A plug-in keeps it beside the position
// and, at start, compares it with the binding its configuration gives: any difference (another
// camera, source, feed or layout version) means the stored position is not to be used.
// Every field has a default member initializer, so designated initializers may name only some.
struct FeedBinding {
  int64_t Version = 0;  // 0 or below never matches anything
  std::string Resource{};
  std::string CameraID{};
  std::string Source{};
  std::string Mode{};

  // True when all five fields equal those of `expected` (texts byte for byte) and the binding
  // has a positive version.
  bool Matches(const FeedBinding& expected) const;

  bool operator==(const FeedBinding&) const = default;
};

// The binding of one camera's detection feed, consumed in "ingest" mode. Both texts are trimmed.
FeedBinding NewDetectionFeedBinding(std::string_view cameraID, std::string_view source);

// The JSON form, as kept in state files.
constexpr auto JSONMembers(const FeedBinding*) {
  using platform::json::Member;
  return platform::json::Members(
      Member("version", &FeedBinding::Version), Member("resource", &FeedBinding::Resource),
      Member("camera_id", &FeedBinding::CameraID),
      Member("source", &FeedBinding::Source, platform::json::kOmitEmpty), Member("mode", &FeedBinding::Mode));
}

// ---------------------------------------------------------------------------------------------
// File-system seam
//
// The state-file code reaches the disk only through this interface, so that tests can make a
// write, a flush, a close or a rename fail as a real disk rarely does on demand. Every failure
// is a platform::SystemError carrying errno, so IsNotExist() and friends work on the chain.
// Handles are plain file descriptors.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates `dir` and every missing parent with `mode`; an existing directory is no failure.
  virtual platform::Status MkdirAll(const std::string& dir, mode_t mode) = 0;
  // Creates `path`, failing with EEXIST when the name is taken; opened for reading and writing.
  virtual platform::Result<int> CreateExclusive(const std::string& path, mode_t mode) = 0;
  // Writes all of `data`. `path` only names the file in error texts.
  virtual platform::Status Write(int fd, std::string_view data, const std::string& path) = 0;
  // Flushes the file's contents to stable storage.
  virtual platform::Status Sync(int fd, const std::string& path) = 0;
  virtual platform::Status Close(int fd, const std::string& path) = 0;
  // Renames `from` to `to`, atomically replacing any file at `to`.
  virtual platform::Status Rename(const std::string& from, const std::string& to) = 0;
  // Opens a directory read-only, so that its entries can be flushed.
  virtual platform::Result<int> OpenDir(const std::string& dir) = 0;
  virtual platform::Status SyncDir(int fd, const std::string& dir) = 0;
  virtual platform::Status CloseDir(int fd, const std::string& dir) = 0;
  virtual platform::Result<std::string> ReadFile(const std::string& path) = 0;
  virtual platform::Status Remove(const std::string& path) = 0;
};

// The operating system's file system. Tests derive from it to fail one call and pass the rest.
class PosixFileSystem : public FileSystem {
 public:
  platform::Status MkdirAll(const std::string& dir, mode_t mode) override;
  platform::Result<int> CreateExclusive(const std::string& path, mode_t mode) override;
  platform::Status Write(int fd, std::string_view data, const std::string& path) override;
  platform::Status Sync(int fd, const std::string& path) override;
  platform::Status Close(int fd, const std::string& path) override;
  platform::Status Rename(const std::string& from, const std::string& to) override;
  platform::Result<int> OpenDir(const std::string& dir) override;
  platform::Status SyncDir(int fd, const std::string& dir) override;
  platform::Status CloseDir(int fd, const std::string& dir) override;
  platform::Result<std::string> ReadFile(const std::string& path) override;
  platform::Status Remove(const std::string& path) override;
};

// The process-wide PosixFileSystem (stateless, so sharing it is safe).
FileSystem& DefaultFileSystem();

// ---------------------------------------------------------------------------------------------
// JSON state files
//
// A state file holds one value's compact JSON text and one line feed, with permission bits
// 0600. It is replaced, never rewritten in place: a temporary file ".<label>-<random>" in the
// same directory is written, flushed, closed and renamed over the target, then the directory
// is flushed. A reader therefore sees either the whole old text or the whole new text.

// The label as it appears in file names and error texts: the trimmed label when it is a
// non-empty run of ASCII letters, digits, "-" and "_", else "state".
std::string stateLabel(std::string_view label);

// Writes `encoded` (a value's JSON text, or the error its encoding gave) to `path` atomically.
// The encoding error is reported in its place among the steps, after the directory and the
// temporary file were created, so that callers see the same order whatever the value.
platform::Status SaveJSONTextAtomic(std::string_view path, std::string_view label,
                                    const platform::Result<std::string>& encoded, FileSystem& fs);

// Reads `path` and decodes it into `dest`. Returns false without error when there is no file.
platform::Result<bool> LoadJSONInto(std::string_view path, std::string_view label,
                                    const platform::json::Target& dest, FileSystem& fs);

// Saves `value`'s JSON text to `path` so that the file holds the complete old or the complete
// new text at every moment, also across a crash. No error means the new text is in place and
// flushed, the directory entry included where the directory could be opened.
template <class T>
platform::Status SaveJSONAtomic(std::string_view path, std::string_view label, const T& value,
                                FileSystem& fs = DefaultFileSystem()) {
  return SaveJSONTextAtomic(path, label, platform::json::Marshal(value), fs);
}

// Loads the state file at `path` into `dest`, which the caller prepares (fields the file does
// not name keep their values). true: read and decoded; false without error: no file (or no
// directory); an error: anything else, after which `dest` may be partly filled.
template <class T>
platform::Result<bool> LoadJSON(std::string_view path, std::string_view label, T& dest,
                                FileSystem& fs = DefaultFileSystem()) {
  return LoadJSONInto(path, label, platform::json::TargetOf(dest), fs);
}

// ---------------------------------------------------------------------------------------------
// Host API client and heartbeat

// A plug-in's client for the host system's plug-in API. Holds no mutable state: the operations
// read the record and never change it, so it may be used from several threads at once when
// the client allows that.
struct Runtime {
  platform::http::Client* Client = nullptr;  // not owned; absent means the default client
  std::string BaseURL{};                     // may carry a path prefix
  std::string Token{};                       // empty means requests go without credentials

  // Sends `req` through client() with "Authorization: Bearer <token>" set when the trimmed
  // token is not empty. Returns what the client returns, unchanged; the caller closes the body.
  platform::Result<std::unique_ptr<platform::http::Response>> Do(platform::http::Request& req) const;

  // Tells the host whether the plug-in is ready, with a one-line health text, by a POST of
  // {"ready":...,"health":"..."} to <BaseURL>/api/plugin/heartbeat. No error for a 2xx answer.
  platform::Status Heartbeat(const platform::Context& ctx, bool ready, std::string_view health) const;

  // The Client field, or the process-wide default client when it is absent.
  platform::http::Client& client() const;
};

// ---------------------------------------------------------------------------------------------
// Signed webhook delivery

// Which signatures a webhook request carries.
enum class WebhookSignatures {
  kOSTRA,     // X-OSTRA-Signature, when a secret is set
  kStandard,  // the Standard Webhooks headers: webhook-id, webhook-timestamp, webhook-signature
  kBoth,      // both
};

// The Standard Webhooks prefix of a symmetric signing secret, "whsec_" and the key in base64.
inline constexpr std::string_view kStandardSecretPrefix = "whsec_";

// The HMAC key of a Standard Webhooks secret "whsec_<base64>"; nullopt for a text of any other
// form (or an empty key).
std::optional<std::string> StandardWebhookKey(std::string_view secret);

// The webhook-signature value for one attempt: "v1," and the base64 HMAC-SHA256 under `key` of
// "<id>.<timestamp>.<body>"; empty when OpenSSL failed.
std::string StandardWebhookSignature(std::string_view key, std::string_view id, int64_t timestamp,
                                     std::string_view body);

// Posts JSON documents to a user's endpoint, signed with HMAC-SHA256 over the exact body when
// a secret is set. PostJSON reads the record and never changes it; it makes at most one
// request and never retries, so the caller decides when to try again (with the same delivery
// identifier, by which the receiver recognises repeats).
//
// With Standard Webhooks signatures (https://www.standardwebhooks.com/) the request also carries
// webhook-id (the delivery identifier, the same on every attempt), webhook-timestamp (the
// attempt's Unix time in seconds) and webhook-signature (StandardWebhookSignature under
// StandardKey), so that a receiver can check it with any Standard Webhooks library.
struct Webhook {
  platform::http::Client* Client = nullptr;  // not owned; absent means the default client
  std::string URL{};       // absolute http or https URL; validated trimmed, posted to as written
  std::string Secret{};    // HMAC key, byte for byte; empty means unsigned
  std::string PluginID{};  // must not be blank; sent unchanged
  WebhookSignatures Signatures = WebhookSignatures::kOSTRA;
  // The key of the Standard Webhooks signature (StandardWebhookKey of the secret); must not be
  // empty unless Signatures is kOSTRA. X-OSTRA-Signature always signs with Secret as given.
  std::string StandardKey{};
  // The attempt's time in Unix seconds; absent means the system clock.
  std::function<int64_t()> Clock{};

  // Posts `payload`'s JSON text. No error only when the endpoint answered 200 to 299.
  // A std::nullptr_t payload is sent as null.
  template <class T>
  platform::Status PostJSON(const platform::Context& ctx, std::string_view deliveryID,
                            const T& payload) const {
    if (platform::Status invalid = validate(deliveryID); !invalid.ok()) return invalid;
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return post(ctx, deliveryID, std::string("null"));
    } else {
      return post(ctx, deliveryID, platform::json::Marshal(payload));
    }
  }

 private:
  platform::Status validate(std::string_view deliveryID) const;
  platform::Status post(const platform::Context& ctx, std::string_view deliveryID,
                        platform::Result<std::string> body) const;
};

// True when `raw`, trimmed, parses as an http or https URL (any letter case) with a host
// (platform::url::IsHTTPURL).
bool isHTTPURL(std::string_view raw);

}  // namespace sidecar
