// The contract every destination keeps, written down once: each destination's test file
// registers one case for its provider name, and the notifier tests run every row of the
// provider table (notifier::Providers()) against its case, so that a row without a case fails
// there. A case starts what the destination talks to (a loopback HTTP receiver, the SMTP server,
// the MQTT broker), and lists the answers that receiver can give with what a delivery must make
// of each, the settings that can never work with their texts, and the secrets no error may
// carry. The destination is always opened through its table row from the case's settings, as
// configuration opens it, so a row that reads the wrong variables fails too.
//
//   const testing_support::ContractRegistrar kRegistered("ntfy", [] {
//     auto c = HTTPContract("ntfy delivery", [](const FakeReceiver& r) {
//       return ContractSettings{{"NTFY_URL", r.URL("/t")}};
//     });
//     c.answers = HTTPStatuses(c.label, {200}, {{200, "{}"}, {204}, {500}});
//     ...
//     return c;
//   });
//
// Texts in a case may hold placeholders that stand for what only the running receiver knows:
// "{authority}" (127.0.0.1:<its port>), "{origin}" (its scheme and authority, as the error of a
// delivery without an answer shows them) and "{closed}" (127.0.0.1:<a port nobody listens on>).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/destination.h"
#include "notifier/providers.h"
#include "testing/fake_receiver.h"

namespace testing_support {

// Values for a row's variables (a variable not named reads as empty, as an unset one does);
// the key kBase holds notifier::Opening::base, the API base of a service with a fixed public
// endpoint.
using ContractSettings = std::map<std::string, std::string>;
inline constexpr char kBase[] = "<Opening.base>";

// What a destination talks to in the contract tests.
class ContractReceiver {
 public:
  virtual ~ContractReceiver() = default;

  // The settings that point the destination here, given the answer set last (a receiver may
  // refuse through them, as a broker refuses a topic by its ACL).
  virtual ContractSettings Settings() const = 0;
  // "127.0.0.1:<port>"; every setting that holds it is pointed elsewhere by the probes.
  virtual std::string Authority() const = 0;
  // The scheme the settings reach it by: "http", "smtp", "mqtt".
  virtual std::string Scheme() const = 0;
  // From now on every delivery gets the service's documented success.
  virtual void Accept() = 0;
  // From now on the answer to every delivery is lost after the delivery arrived (the
  // connection drops); false when this receiver cannot do that.
  virtual bool LoseAnswers() { return false; }
  // The deliveries that arrived since the last Forget: HTTP requests, mails whose data came,
  // MQTT publishes.
  virtual size_t Attempts() const = 0;
  // Whether anything reached the receiver since the last Forget, a bare connection included.
  virtual bool Contacted() const { return Attempts() > 0; }
  // Each delivery's bytes since the last Forget, in order, less what differs between two sends
  // of one message by design (a fresh random value and the signature over it).
  virtual std::vector<std::string> Wire() const = 0;
  virtual void Forget() = 0;
};

// One answer the receiver can give, and what a delivery must make of it.
struct ContractAnswer {
  std::string what;  // names the answer in a failure
  std::function<void(ContractReceiver&)> give;
  std::string error;  // the whole error text (placeholders allowed); empty: accepted
};

// Settings that differ from the receiver's by `values` (placeholders allowed).
struct ContractOverride {
  std::string what;
  ContractSettings values;
  std::string error;  // unusable: the whole text; a fault: how it starts
};

// How a destination shows the user information of a URL in an error.
enum class UserInURL {
  kMasked,   // the user stays, the password is "xxxxx"
  kDropped,  // neither is shown
  kRefused,  // such a URL is refused when the destination is opened
};

struct ContractCase {
  // Every error of a delivery that was attempted starts "<label>: ".
  std::string label;
  std::function<std::unique_ptr<ContractReceiver>()> start;
  // What each answer makes of a delivery; at least the documented success.
  std::vector<ContractAnswer> answers;
  // Settings that can never work: every Send fails with exactly `error`, without a cause, and
  // nothing is sent.
  std::vector<ContractOverride> unusable;
  // Settings under which a delivery fails before anything is sent (a request that cannot be
  // built, a header value with a line break): the error starts with `error`.
  std::vector<ContractOverride> faults;
  // Texts that no error chain may hold, whatever happened.
  std::vector<std::string> secrets;
  // How an error names the receiver when no answer came, after "<label>: ": "POST
  // \"{origin}/[redacted]\": ", say. Empty: only the label is checked.
  std::string unanswered;
  // How an error names an address no test may reach (the public endpoint an empty base stands
  // for, a real webhook URL): each is sent to with a cancelled context, which is refused before
  // anything leaves this machine, and the error starts with `error`.
  std::vector<ContractOverride> addresses;
  UserInURL user = UserInURL::kMasked;
  // A text row that shows a title (or subject) besides its text.
  bool title = false;
};

// Registers the case for `provider`, built on first use; one static registrar per case in the
// destination's test file. A provider registered twice stops the test program at start.
class ContractRegistrar {
 public:
  ContractRegistrar(std::string provider, std::function<ContractCase()> make);
};

// The case registered for `provider`; null when there is none.
const ContractCase* FindContract(std::string_view provider);
// Every provider name a case is registered for, in order.
std::vector<std::string> ContractProviders();

// `text` with the placeholders filled in for `receiver`.
std::string Expand(std::string_view text, const ContractReceiver& receiver);

// `row`'s destination, opened as configuration opens it: the value of each of its variables in
// its order ("" for one the settings do not name), kBase as the base, a client of its own.
notifier::DestinationPtr OpenThroughRow(const notifier::Provider& row, const ContractSettings& settings,
                                        std::string cameraID = "cam-1");

// `receiver`'s settings, changed by `values` (expanded), and opened through `row`.
notifier::DestinationPtr OpenAt(const notifier::Provider& row, const ContractReceiver& receiver,
                                const ContractSettings& values = {});

// What the last delivery `receiver` got holds as far as the destination chose it: for HTTP the
// method, target, the headers the destination set (less those that differ between two sends by
// design) and the body, so that a longer body's Content-Length is no difference of its own; a
// mail or a publish as Wire() has it. "(nothing)" when nothing arrived.
std::string LastDelivery(ContractReceiver& receiver);

// `message` delivered once through `provider`'s row, against a fresh receiver of the provider's
// case that accepts it, with `values` changed from the receiver's settings: the delivery's
// LastDelivery. A delivery that is not accepted, or not exactly one, fails the test.
std::string SentThroughRow(std::string_view provider, const notifier::Message& message,
                           const ContractSettings& values = {});

// Checks that `with` is `without` with each of `pieces` inserted, in that order.
void ExpectInserted(const std::string& without, const std::string& with,
                    const std::vector<std::string>& pieces);

// ---------------------------------------------------------------------------------------------
// HTTP: the receiver of every destination that speaks HTTP.

class HTTPContractReceiver : public ContractReceiver {
 public:
  using SettingsFor = std::function<ContractSettings(const FakeReceiver&)>;
  struct Options {
    SettingsFor settings;
    Reply success = Reply(200);
    // Headers whose values differ between two sends of one message by design.
    std::set<std::string> varying;
  };
  // A case's start function for a receiver with these options.
  static std::function<std::unique_ptr<ContractReceiver>()> Starter(SettingsFor settings,
                                                                    Reply success = Reply(200),
                                                                    std::set<std::string> varying = {});

  explicit HTTPContractReceiver(Options options);

  FakeReceiver& server() { return server_; }

  ContractSettings Settings() const override { return options_.settings(server_); }
  std::string Authority() const override { return server_.Authority(); }
  std::string Scheme() const override { return "http"; }
  void Accept() override { server_.Answer(options_.success); }
  bool LoseAnswers() override;
  size_t Attempts() const override { return server_.Requests().size(); }
  std::vector<std::string> Wire() const override;
  // The last request as LastDelivery shows it.
  std::string LastOwn() const;
  void Forget() override { server_.Forget(); }

 private:
  Options options_;
  FakeReceiver server_;
};

// A case for a destination that speaks HTTP: its label, and its receiver.
ContractCase HTTPContract(std::string label, HTTPContractReceiver::SettingsFor settings,
                          Reply success = Reply(200), std::set<std::string> varying = {});

// The answer `reply` to every request.
ContractAnswer HTTPAnswer(Reply reply, std::string error);

// One status, with the body the service sends along.
struct HTTPStatus {
  int status;
  std::string body = "";
};
// The answers of a service that takes a delivery only with a status in `success`: each of
// `statuses`, refused as "<label>: HTTP <status>". With `retry_after`, a 429 also carries
// "Retry-After: <retry_after>", which the text names as ", retry after <retry_after> s".
std::vector<ContractAnswer> HTTPStatuses(std::string_view label, std::set<int> success,
                                         std::vector<HTTPStatus> statuses,
                                         std::optional<int> retry_after = std::nullopt);

}  // namespace testing_support
