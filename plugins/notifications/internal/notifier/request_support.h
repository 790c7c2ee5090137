// Sending one request for the push and chat destinations: the answer's status decides, and
// the answer is closed unread unless the caller wants to look at it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http.h"

namespace notifier {

// Sends `req` through `client` (absent: the process-wide default client). No answer:
// "<label> delivery: <cause>".
inline platform::Result<std::unique_ptr<platform::http::Response>> exchange(
    const std::shared_ptr<platform::http::Client>& client, platform::http::Request& req, std::string_view label) {
  platform::http::Client& c = client ? *client : platform::http::Client::Default();
  auto resp = c.Do(req);
  if (!resp.ok()) return platform::Error::Wrap(std::string(label) + " delivery", resp.error());
  return std::move(resp).value();
}

// The failure for an answer whose status is not the one the service documents for success.
inline platform::Error unexpectedStatus(std::string_view label, int status) {
  return platform::Error::New(std::string(label) + " delivery: HTTP " + std::to_string(status));
}

// Sends `req` and accepts only the answer status `want`.
inline platform::Status deliverExpecting(const std::shared_ptr<platform::http::Client>& client,
                                         platform::http::Request& req, std::string_view label, int want) {
  auto resp = exchange(client, req, label);
  if (!resp.ok()) return resp.error();
  const int status = (*resp)->status();
  (*resp)->Close();
  if (status != want) return unexpectedStatus(label, status);
  return platform::Status::Ok();
}

}  // namespace notifier
