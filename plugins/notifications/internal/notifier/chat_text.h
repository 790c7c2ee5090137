// The text the chat destinations (Slack, Gotify, Matrix) send: the message's one line, cut to a
// length every one of them keeps, with no byte that a server's database would refuse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace notifier {

// The most characters (code points) of the text a chat message carries; a longer text is cut
// at a character boundary. Slack advises at most 4,000 characters per message and cuts beyond
// 40,000 (after our &amp; escaping the text is at most five times as long, still below that);
// a Matrix event must stay under 64 KiB; Gotify sets no limit, but its databases do.
inline constexpr size_t kChatTextCharacters = 4000;

// `s` cut to kChatTextCharacters, with every NUL replaced by U+FFFD: a server that keeps texts
// in PostgreSQL cannot store a NUL and would refuse the message on every retry.
std::string chatText(std::string_view s);

}  // namespace notifier
