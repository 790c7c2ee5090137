// Fuzzes the texts of the Nextcloud Talk, Teams and Google Chat bodies, built from a message
// whose camera name, label and delivery id are arbitrary bytes. Whatever the host sends:
//   - Talk's message is the line (repaired to valid UTF-8, cut, NUL replaced) with a zero-width
//     space after every "@", so no "@<id>" mention can form; the body decodes to exactly that
//     message, which is what gets signed; the reference id is 64 hex digits.
//   - the Teams body is one message envelope holding one Adaptive Card of two RichTextBlocks
//     with one TextRun each, whose texts decode to the title and the line as typed (cut, NUL
//     replaced), and the whole body stays within Teams' 28 KB;
//   - Google Chat's text decodes to the line with a zero-width space after every "<", so no
//     "<users/...>" mention or "<url|text>" link can form; the message id keeps Chat's grammar.
// Every body is valid UTF-8 with no raw control byte and "<", ">" and "&" only as \u escapes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "notifier/chat_text.h"
#include "notifier/googlechat.h"
#include "notifier/nextcloud.h"
#include "notifier/teams.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

using notifier::Message;

size_t Characters(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(platform::text::DecodeRune(s).size);
    ++n;
  }
  return n;
}

// The first `n` characters of a valid UTF-8 text.
std::string FirstCharacters(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) at += platform::text::DecodeRune(s.substr(at)).size;
  return std::string(s.substr(0, at));
}

// What a reader of a chat body should see of `text`: repaired, cut to `chars`, NUL replaced.
std::string Shown(std::string_view text, size_t chars) {
  std::string out = FirstCharacters(fuzz::RepairUTF8(text), chars);
  for (size_t at = out.find('\0'); at != std::string::npos; at = out.find('\0', at))
    out.replace(at, 1, "\xEF\xBF\xBD");
  return out;
}

// `s` with the zero-width space taken out after every `opener`; false when one is missing.
bool WithoutZeroWidth(std::string_view s, char opener, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] != opener) continue;
    if (s.substr(i + 1, notifier::kZeroWidthSpace.size()) != notifier::kZeroWidthSpace) return false;
    i += notifier::kZeroWidthSpace.size();
  }
  return true;
}

// The system's JSON text form as far as a chat body shows it.
void CheckJSONText(const std::string& body) {
  FUZZ_CHECK(fuzz::IsValidUTF8(body), body);
  FUZZ_CHECK(body.find_first_of("<>&") == std::string::npos, body);
  for (char c : body) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, body);
}

bool IsLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

struct TalkBody {
  std::string message;
  std::string referenceId;
};
void DescribeJSON(platform::json::Fields& f, TalkBody& b) {
  f.String("message", b.message);
  f.String("referenceId", b.referenceId);
}

void CheckNextcloud(const Message& m) {
  const notifier::NextcloudMessage nm = notifier::NextcloudMessageFor(m);
  const std::string body = notifier::NextcloudBody(nm);
  CheckJSONText(body);
  TalkBody b;
  FUZZ_CHECK(platform::json::Unmarshal(body, b).ok(), body);
  // What Talk decodes is byte for byte what was signed.
  FUZZ_CHECK(b.message == nm.text, body);
  std::string plain;
  FUZZ_CHECK(WithoutZeroWidth(b.message, '@', plain), b.message);
  FUZZ_CHECK(plain == Shown(m.Text(), notifier::kChatTextCharacters), b.message);
  FUZZ_CHECK(b.referenceId.size() == 64 && IsLowerHex(b.referenceId), b.referenceId);
  FUZZ_CHECK(b.referenceId == notifier::NextcloudReferenceID(m.DeliveryID), b.referenceId);
}

struct Run {
  std::string type, text, size, weight;
};
void DescribeJSON(platform::json::Fields& f, Run& r) {
  f.String("type", r.type);
  f.String("text", r.text);
  f.String("size", r.size);
  f.String("weight", r.weight);
}
struct Block {
  std::string type;
  std::vector<Run> inlines;
};
void DescribeJSON(platform::json::Fields& f, Block& b) {
  f.String("type", b.type);
  f.Array("inlines", b.inlines);
}
struct Card {
  std::string type, version;
  std::vector<Block> body;
};
void DescribeJSON(platform::json::Fields& f, Card& c) {
  f.String("type", c.type);
  f.String("version", c.version);
  f.Array("body", c.body);
}
struct Attachment {
  std::string contentType;
  Card content;
};
void DescribeJSON(platform::json::Fields& f, Attachment& a) {
  f.String("contentType", a.contentType);
  f.Object("content", a.content);
}
struct Envelope {
  std::string type;
  std::vector<Attachment> attachments;
};
void DescribeJSON(platform::json::Fields& f, Envelope& e) {
  f.String("type", e.type);
  f.Array("attachments", e.attachments);
}

void CheckTeams(const Message& m) {
  const std::string body = notifier::TeamsBody(notifier::TeamsCardFor(m));
  CheckJSONText(body);
  FUZZ_CHECK(body.size() <= notifier::kTeamsMaxMessageBytes, body);
  Envelope e;
  FUZZ_CHECK(platform::json::Unmarshal(body, e).ok(), body);
  FUZZ_CHECK(e.type == "message" && e.attachments.size() == 1, body);
  const Attachment& a = e.attachments[0];
  FUZZ_CHECK(a.contentType == "application/vnd.microsoft.card.adaptive", body);
  FUZZ_CHECK(a.content.type == "AdaptiveCard" && a.content.version == "1.4" && a.content.body.size() == 2,
             body);
  for (const Block& block : a.content.body) {
    FUZZ_CHECK(block.type == "RichTextBlock" && block.inlines.size() == 1, body);
    FUZZ_CHECK(block.inlines[0].type == "TextRun", body);
  }
  const Run& title = a.content.body[0].inlines[0];
  const Run& text = a.content.body[1].inlines[0];
  FUZZ_CHECK(title.weight == "Bolder" && title.size == "Medium" && text.weight.empty() && text.size.empty(),
             body);
  FUZZ_CHECK(title.text == Shown("OSTRA detection: " + m.Detection.Label, notifier::kTeamsTitleChars),
             title.text);
  FUZZ_CHECK(text.text == Shown(m.Text(), notifier::kChatTextCharacters), text.text);
}

struct ChatBody {
  std::string text;
};
void DescribeJSON(platform::json::Fields& f, ChatBody& b) { f.String("text", b.text); }

void CheckGoogleChat(const Message& m) {
  const std::string body = notifier::GoogleChatBody(m);
  CheckJSONText(body);
  FUZZ_CHECK(body.starts_with("{\"text\":\"") && body.ends_with("\"}"), body);
  ChatBody b;
  FUZZ_CHECK(platform::json::Unmarshal(body, b).ok(), body);
  FUZZ_CHECK(b.text.find("<users/") == std::string::npos && b.text.find("<http") == std::string::npos,
             b.text);
  std::string plain;
  FUZZ_CHECK(WithoutZeroWidth(b.text, '<', plain), b.text);
  FUZZ_CHECK(plain == Shown(m.Text(), notifier::kChatTextCharacters), b.text);

  // Up to 63 characters: "client-", then lower-case letters, digits and hyphens; the same for
  // the same delivery id, another for another.
  const std::string id = notifier::GoogleChatMessageID(m.DeliveryID);
  FUZZ_CHECK(id.size() <= 63 && id.starts_with("client-") && id.size() > 7, id);
  FUZZ_CHECK(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos, id);
  FUZZ_CHECK(id == notifier::GoogleChatMessageID(m.DeliveryID), id);
  FUZZ_CHECK(id != notifier::GoogleChatMessageID(m.DeliveryID + "x"), id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  const int which = in.Byte() % 3;
  Message m;
  m.DeliveryID = in.Text();
  m.CameraID = in.Text();
  m.CameraName = in.Text();
  // A label repeated up to 32 times reaches past the character limits with a short input.
  const std::string label = in.Text();
  const int repeats = 1 + in.Byte() % 32;
  for (int i = 0; i < repeats; ++i) m.Detection.Label += label;
  m.Detection.Confidence = in.Double();

  // The cut never splits a character: the text shown has the limit's count of characters, or
  // all of the line when it is shorter.
  const std::string full = fuzz::RepairUTF8(m.Text());
  FUZZ_CHECK(Characters(Shown(m.Text(), notifier::kChatTextCharacters)) ==
                 std::min(Characters(full), notifier::kChatTextCharacters),
             full);

  switch (which) {
    case 0:
      CheckNextcloud(m);
      break;
    case 1:
      CheckTeams(m);
      break;
    default:
      CheckGoogleChat(m);
  }
  return 0;
}
