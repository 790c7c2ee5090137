// The request and the cutting that the chat destinations share.
#include "notifier/messaging_support.h"

#include "notifier/messaging.h"
#include "platform/text.h"

namespace notifier {

std::string_view cutCharacters(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t count = 0; at < s.size() && count < n; ++count) {
    at += platform::text::DecodeRune(s.substr(at)).size;
  }
  return s.substr(0, at);
}

std::string chatText(std::string_view s) {
  const std::string_view cut = cutCharacters(s, kChatTextCharacters);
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
  platform::http::Client& c = client ? *client : platform::http::Client::Default();
  auto resp = c.Do(*req);
  if (!resp.ok()) return platform::Error::Wrap(std::string(label) + " delivery", resp.error());
  const int status = (*resp)->status();
  (*resp)->Close();
  if (status != 200) return platform::Error::New(std::string(label) + " delivery: HTTP " + std::to_string(status));
  return platform::Status::Ok();
}

}  // namespace notifier
