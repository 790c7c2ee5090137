// Fuzzes the body of a Discord webhook execution with arbitrary notification texts (a label or
// camera name can hold anything). The body must keep its shape whatever the text does: exactly
// the mentions guard and one "content" member, valid UTF-8 without raw C0 control bytes or HTML
// characters, and a content that reads back as the text cut to Discord's 2000 characters at a
// character boundary, invalid bytes repaired to U+FFFD and nothing else changed.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "notifier/discord.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

struct content {
  std::string content;
};
constexpr auto JSONMembers(const content*) {
  return platform::json::Members(platform::json::Member("content", &content::content));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string body = notifier::DiscordBody(text);

  // The guard comes first and is always the same; then the one content member, then the end.
  constexpr std::string_view kGuard = R"({"allowed_mentions":{"parse":[]},)";
  FUZZ_CHECK(body.compare(0, kGuard.size(), kGuard) == 0, body);
  FUZZ_CHECK(body.size() >= kGuard.size() + 13 && body.back() == '}', body);
  FUZZ_CHECK(fuzz::IsValidUTF8(body), body);
  for (unsigned char c : body) {
    FUZZ_CHECK(c >= 0x20, "a raw control byte in the body");
    FUZZ_CHECK(c != '<' && c != '>' && c != '&', "a raw HTML character in the body");
  }

  // Only "content" after the guard: read it back as a document of its own.
  content got;
  std::string rest = "{";
  rest.append(body, kGuard.size());
  platform::Status read = platform::json::Unmarshal(rest, got);
  FUZZ_CHECK(read.ok(), read.ok() ? body : read.error().text());
  // ...and nothing else: the string that starts the member closes just before the final "}".
  constexpr std::string_view kContent = R"({"content":")";
  FUZZ_CHECK(rest.compare(0, kContent.size(), kContent) == 0, rest);
  size_t at = kContent.size();
  while (at < rest.size() && rest[at] != '"') at += rest[at] == '\\' ? 2 : 1;
  FUZZ_CHECK(at == rest.size() - 2 && rest.substr(at) == "\"}", "something besides content after the guard");

  const std::string whole = fuzz::RepairUTF8(text);
  FUZZ_CHECK(fuzz::Characters(got.content) <= notifier::kDiscordMaxContentChars, got.content);
  FUZZ_CHECK(whole.compare(0, got.content.size(), got.content) == 0, "content is not a prefix of the text");
  FUZZ_CHECK(got.content == fuzz::RepairUTF8(platform::text::TruncateChars(text, notifier::kDiscordMaxContentChars)),
             got.content);
  if (fuzz::Characters(text) <= notifier::kDiscordMaxContentChars) FUZZ_CHECK(got.content == whole, "a short text was cut");
  return 0;
}
