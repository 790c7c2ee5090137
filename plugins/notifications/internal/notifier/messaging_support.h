// What the Slack, Gotify and Matrix destinations share: cutting a text to a number of
// characters, and one request whose only accepted answer is 200.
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

// The longest prefix of `s` with at most `n` characters, never ending inside a character (an
// invalid byte counts as one character).
std::string_view cutCharacters(std::string_view s, size_t n);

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
