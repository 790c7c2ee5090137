// The text the chat destinations (those that include this header) send: the message's one line,
// cut to a length every one of them keeps, with no byte that a server's database would refuse;
// and the one way a mention or link syntax that its service gives no escape for is kept from
// forming.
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

// U+200B ZERO WIDTH SPACE, which no reader sees.
inline constexpr std::string_view kZeroWidthSpace = "\xE2\x80\x8B";

// `s` with kZeroWidthSpace after every `opener`. For a service whose mentions or links begin
// with that character and whose documentation gives no way to escape it (Nextcloud Talk's
// "@<id>", Google Chat's "<users/...>" and "<url|text>"): a camera name or label can then form
// none of them, and still reads as it was written.
std::string zeroWidthAfter(std::string_view s, char opener);

// Appends `s` to `out` with "&", "<" and ">" written as &amp;, &lt; and &gt;: the escapes that
// Slack's markup and HTML share.
void appendEntities(std::string& out, std::string_view s);

}  // namespace notifier
