// The chat destinations' text.
#include "notifier/chat_text.h"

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

std::string zeroWidthAfter(std::string_view s, char opener) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    out.push_back(c);
    if (c == opener) out.append(kZeroWidthSpace);
  }
  return out;
}

void appendEntities(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace notifier
