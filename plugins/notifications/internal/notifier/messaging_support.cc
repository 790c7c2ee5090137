// The request and the cutting that the chat destinations share.
#include "notifier/messaging_support.h"

#include "notifier/messaging.h"
#include "platform/text.h"

namespace notifier {

std::string chatText(std::string_view s) {
  const std::string_view cut = platform::text::TruncateChars(s, kChatTextCharacters);
  std::string out;
  out.reserve(cut.size());
  for (char c : cut) {
    if (c == '\0') {
      out.append("\xEF\xBF\xBD");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

platform::Status sendExpecting200(const platform::Context& ctx,
                                  const std::shared_ptr<platform::http::Client>& client, std::string method,
                                  std::string url, std::string body,
                                  const std::vector<std::pair<std::string_view, std::string>>& headers,
                                  std::string_view label) {
  auto req = platform::http::NewRequest(ctx, std::move(method), std::move(url), std::move(body));
  if (!req.ok()) return req.error();
  req->header.Set("Content-Type", "application/json");
  for (const auto& [name, value] : headers) req->header.Set(name, value);
  return platform::http::RequireStatus(platform::http::ClientOrDefault(client.get()).Do(*req), 200,
                                       std::string(label) + " delivery");
}

}  // namespace notifier
