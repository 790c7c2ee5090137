// A message's link to the camera (Message::ClickURL), as the destinations that can carry a link
// put it on the wire: each in its service's own documented way, but all from this one form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "notifier/records.h"

namespace notifier {

// The words of the button, or of the link text, that opens the camera.
inline constexpr std::string_view kOpenCamera = "Open camera";

// The message's link as it goes on the wire; nullopt when the message has none (an empty one
// counts as none).
//
// Every byte that a URI may not hold (RFC 3986, section 2: controls, space, '"', '<', '>', '\',
// '^', '`', '{', '|', '}' and every byte above 0x7F) is percent-encoded, as a browser does before
// it follows a link, so the camera's server reads the same address. None of those characters can
// then end a link or start markup in a chat service's text: Slack's and Google Chat's
// "<url|text>" end at '|' and '>', an HTML attribute at '"'. `also` names characters that a URI
// may hold but that one service's markup still reads (Markdown's "(" and ")", say); they are
// percent-encoded too.
std::optional<std::string> CameraLink(const Message& message, std::string_view also = {});

// The number of characters (code points) of valid UTF-8 text `s`.
size_t CharacterCount(std::string_view s);

}  // namespace notifier
