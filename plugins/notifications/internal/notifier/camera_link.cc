// The camera link's one wire form.
#include "notifier/camera_link.h"

namespace notifier {
namespace {

// RFC 3986, section 2: unreserved, reserved and the "%" of a percent-encoding.
bool allowedInURI(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> CameraLink(const Message& message, std::string_view also) {
  if (!message.ClickURL || message.ClickURL->empty()) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.ClickURL->size() + 16);
  for (char c : *message.ClickURL) {
    if (allowedInURI(c) && also.find(c) == std::string_view::npos) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out;
}

size_t CharacterCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // Every byte but a UTF-8 continuation byte (10xxxxxx) starts a character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace notifier
