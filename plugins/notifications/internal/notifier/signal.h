// Signal, through a signal-cli REST API server that holds the sending account.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/destination.h"
#include "platform/http.h"

namespace notifier {

// The recipients of SIGNAL_RECIPIENTS: split at commas, each trimmed, empty ones dropped.
std::vector<std::string> SignalRecipients(std::string_view list);

// {"message":...,"number":...,"recipients":[...]}: the chat text (chat_text.h) sent from
// `number` to every recipient, a phone number or a group id alike; a message with a link to the
// camera has it on a second line of the text.
std::string SignalBody(const Message& message, std::string_view number,
                       const std::vector<std::string>& recipients);

// POST <URL>/v2/send, accepted only on 201 Created. The server has no idempotency key: a retry
// after an answer lost on the way shows the message twice. No credential goes on the wire but
// what the URL may carry (user information for a proxy in front of the server), which no
// error text shows.
class SignalDestination final : public Destination {
 public:
  struct Settings {
    std::string URL;         // the REST API server, e.g. http://signal-api:8080
    std::string Number;      // the registered sending account, e.g. +431212131491291
    std::string Recipients;  // comma-separated phone numbers and group ids
  };
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  SignalDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string endpoint_;  // <URL>/v2/send
  std::string number_;
  std::vector<std::string> recipients_;
  platform::http::Acceptance accept_;
  platform::http::Redaction shown_;
};

}  // namespace notifier
