// Fuzzes the text of a Mattermost post, built from a message whose camera id, camera name and
// label are arbitrary bytes. Whatever the host sends, the body must be one JSON object with the
// one member "text", and that text must keep the line's fixed words and hold the camera name and
// the label only in inert form: no line break, every ASCII punctuation character but "@" behind
// a backslash, every backslash escaping one, every "@" followed by the word joiner; so no
// Markdown construct can start and no mention can form. Undoing exactly those escapes must give
// back the line as every chat destination cuts it, NUL as U+FFFD and line breaks as spaces; and
// the text must stay within one Mattermost post.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "notifier/chat_text.h"
#include "notifier/mattermost.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

using notifier::Message;

struct Payload {
  std::string text;
};
void DescribeJSON(platform::json::Fields& f, Payload& p) { f.String("text", p.text); }

// Mattermost splits a text longer than this into several posts.
constexpr size_t kMattermostPostCharacters = 16383;

size_t Characters(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(platform::text::DecodeRune(s).size);
    ++n;
  }
  return n;
}

std::string FirstCharacters(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) at += platform::text::DecodeRune(s.substr(at)).size;
  return std::string(s.substr(0, at));
}

bool IsASCIIPunctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// What a reader of the post should see: the line repaired to valid UTF-8 (the writer's U+FFFD
// for every invalid byte), cut to the chat limit, NUL as U+FFFD, CR and LF as spaces.
std::string Expected(const std::string& line) {
  std::string cut = FirstCharacters(fuzz::RepairUTF8(line), notifier::kChatTextCharacters);
  std::string out;
  for (char c : cut) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else if (c == '\r' || c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Undoes the escapes of an inert part, failing on anything that is not inert.
std::string Unescape(std::string_view s) {
  const std::string_view joiner = notifier::kMattermostMentionBreak;
  std::string out;
  while (!s.empty()) {
    const char c = s[0];
    FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0', "a line break or NUL in the text");
    if (c == '\\') {
      FUZZ_CHECK(s.size() >= 2 && IsASCIIPunctuation(s[1]), "a backslash that escapes nothing");
      out.push_back(s[1]);
      s.remove_prefix(2);
    } else if (c == '@') {
      FUZZ_CHECK(s.substr(1).starts_with(joiner), "an @ that could mention someone");
      out.push_back('@');
      s.remove_prefix(1 + joiner.size());
    } else {
      FUZZ_CHECK(!IsASCIIPunctuation(c), "an unescaped punctuation character in a name or label");
      out.push_back(c);
      s.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  Message m;
  m.DeliveryID = "cam:notification:d";
  m.CameraID = in.Text();
  m.CameraName = in.Text();
  // A label repeated up to 32 times reaches past the character limit with a short input.
  const std::string label = in.Text();
  const int repeats = 1 + in.Byte() % 32;
  for (int i = 0; i < repeats; ++i) m.Detection.Label += label;
  m.Detection.Confidence = in.Double();

  const std::string body = notifier::MattermostBody(m);
  FUZZ_CHECK(fuzz::IsValidUTF8(body), body);
  for (unsigned char c : body) FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', body);
  FUZZ_CHECK(body.starts_with("{\"text\":\"") && body.ends_with("\"}"), body);
  Payload p;
  platform::Status read = platform::json::Unmarshal(body, p);
  FUZZ_CHECK(read.ok(), read.ok() ? body : read.error().text());
  const std::string& text = p.text;
  FUZZ_CHECK(Characters(text) <= kMattermostPostCharacters, "more than one post");

  // The frame: the prefix whole, the percentage as far as the cut leaves it.
  const std::string line = m.Text();
  const std::string expected = Expected(line);
  const std::string suffix = line.substr(line.rfind(" ("));
  const size_t all = Characters(fuzz::RepairUTF8(line));
  const size_t before = all - suffix.size();  // the suffix is ASCII: one character per byte
  constexpr size_t kLimit = notifier::kChatTextCharacters;
  size_t kept = suffix.size();
  if (all > kLimit) kept = before >= kLimit ? 0 : kLimit - before;
  const std::string shown_suffix = suffix.substr(0, kept);
  constexpr std::string_view kPrefix = "OSTRA: ";
  FUZZ_CHECK(text.starts_with(kPrefix), text);
  FUZZ_CHECK(text.size() >= kPrefix.size() + shown_suffix.size() && text.ends_with(shown_suffix), text);

  // Between them, the camera, " detected " and the label: inert throughout.
  const std::string_view inner =
      std::string_view(text).substr(kPrefix.size(), text.size() - kPrefix.size() - shown_suffix.size());
  const std::string shown = std::string(kPrefix) + Unescape(inner) + shown_suffix;
  FUZZ_CHECK(shown == expected, text);
  return 0;
}
