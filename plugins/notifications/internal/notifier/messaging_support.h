// What the Slack, Gotify and Matrix destinations share: their cut text, and one JSON request
// whose only accepted answer is 200.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"

namespace notifier {

// `s` cut to kChatTextCharacters, with every NUL replaced by U+FFFD: a server that keeps texts
// in PostgreSQL cannot store a NUL and would refuse the message on every retry.
std::string chatText(std::string_view s);

// Sends one request with a JSON body and the given headers. Anything but 200 is
// "<label> delivery: HTTP <status>"; no answer is "<label> delivery: <cause>".
platform::Status sendExpecting200(const platform::Context& ctx,
                                  const std::shared_ptr<platform::http::Client>& client, std::string method,
                                  std::string url, std::string body,
                                  const std::vector<std::pair<std::string_view, std::string>>& headers,
                                  std::string_view label);

}  // namespace notifier
