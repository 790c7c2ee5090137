// Fuzzes the texts of the Slack and Matrix bodies, built from a message whose camera name,
// label and delivery id are arbitrary bytes. Whatever the host sends, each body must be one
// JSON object of exactly the documented shape that a JSON reader turns back into the message's
// line: for Slack, after Slack's own entity decoding, with no "<" or ">" left that could form
// a link or a <!channel> mention and no "&" that does not start one of the three entities; for
// Matrix with every NUL replaced. Both are cut to the character limit at a character boundary
// and never inside one; the Matrix transaction id keeps Matrix's opaque-id grammar.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "notifier/chat_text.h"
#include "notifier/matrix.h"
#include "notifier/slack.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

using notifier::Message;

struct SlackPayload {
  std::string text;
};
void DescribeJSON(platform::json::Fields& f, SlackPayload& p) { f.String("text", p.text); }

struct MatrixPayload {
  std::string body;
  std::string msgtype;
};
void DescribeJSON(platform::json::Fields& f, MatrixPayload& p) {
  f.String("body", p.body);
  f.String("msgtype", p.msgtype);
}

// The first `n` characters of a valid UTF-8 text.
std::string FirstCharacters(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) at += platform::text::DecodeRune(s.substr(at)).size;
  return std::string(s.substr(0, at));
}

// What a reader of the body should see: the line, repaired to valid UTF-8 (the writer's \ufffd
// for every invalid byte), cut to the limit.
std::string Expected(const Message& m) {
  return FirstCharacters(fuzz::RepairUTF8(m.Text()), notifier::kChatTextCharacters);
}

// The system's JSON text form as far as a chat body shows it: valid UTF-8, no raw control
// byte, and "<", ">" and "&" only ever as \u escapes.
void CheckJSONText(const std::string& body) {
  FUZZ_CHECK(fuzz::IsValidUTF8(body), body);
  FUZZ_CHECK(body.find_first_of("<>&") == std::string::npos, body);
  for (char c : body) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, body);
}

// Slack's decoding of its three entities; false when an "&" starts none of them.
bool SlackUnescape(std::string_view s, std::string& out) {
  out.clear();
  while (!s.empty()) {
    if (s[0] != '&') {
      out.push_back(s[0]);
      s.remove_prefix(1);
      continue;
    }
    if (s.starts_with("&amp;")) {
      out.push_back('&');
      s.remove_prefix(5);
    } else if (s.starts_with("&lt;")) {
      out.push_back('<');
      s.remove_prefix(4);
    } else if (s.starts_with("&gt;")) {
      out.push_back('>');
      s.remove_prefix(4);
    } else {
      return false;
    }
  }
  return true;
}

void CheckSlack(const Message& m) {
  const std::string body = notifier::SlackBody(m);
  CheckJSONText(body);
  FUZZ_CHECK(body.starts_with("{\"text\":\"") && body.ends_with("\"}"), body);
  SlackPayload p;
  platform::Status err = platform::json::Unmarshal(body, p);
  FUZZ_CHECK(err.ok(), body);
  FUZZ_CHECK(p.text.find_first_of("<>") == std::string::npos, p.text);
  std::string shown;
  FUZZ_CHECK(SlackUnescape(p.text, shown), p.text);
  FUZZ_CHECK(shown == Expected(m), p.text);
}

void CheckMatrix(const Message& m) {
  const std::string body = notifier::MatrixBody(m);
  CheckJSONText(body);
  FUZZ_CHECK(body.starts_with("{\"body\":\"") && body.ends_with("\",\"m.mentions\":{},\"msgtype\":\"m.text\"}"), body);
  MatrixPayload p;
  platform::Status err = platform::json::Unmarshal(body, p);
  FUZZ_CHECK(err.ok(), body);
  FUZZ_CHECK(p.msgtype == "m.text", body);
  FUZZ_CHECK(p.body.find('\0') == std::string::npos, body);
  std::string want = Expected(m);
  for (size_t at = want.find('\0'); at != std::string::npos; at = want.find('\0', at)) {
    want.replace(at, 1, "\xEF\xBF\xBD");
  }
  FUZZ_CHECK(p.body == want, body);
  FUZZ_CHECK(fuzz::Characters(p.body) == fuzz::Characters(Expected(m)), body);

  // The transaction id: 1-255 characters of A-Z a-z 0-9 - . _ ~ (here 64 hex digits), the same
  // for the same delivery id and different for another.
  const std::string txn = notifier::MatrixTxnID(m.DeliveryID);
  FUZZ_CHECK(txn.size() == 64, txn);
  FUZZ_CHECK(txn.find_first_not_of("0123456789abcdef") == std::string::npos, txn);
  FUZZ_CHECK(txn == notifier::MatrixTxnID(m.DeliveryID), txn);
  const std::string other = m.DeliveryID + "x";
  FUZZ_CHECK(notifier::MatrixTxnID(other) != txn, txn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  const bool slack = in.Byte() % 2 == 0;
  Message m;
  m.DeliveryID = in.Text();
  m.CameraID = in.Text();
  m.CameraName = in.Text();
  // A label repeated up to 32 times reaches past the character limit with a short input.
  const std::string label = in.Text();
  const int repeats = 1 + in.Byte() % 32;
  for (int i = 0; i < repeats; ++i) m.Detection.Label += label;
  m.Detection.Confidence = in.Double();

  // The character limit cuts the line, never a character: the expected text has at most the
  // limit's count, and all of the line when it is shorter.
  const std::string full = fuzz::RepairUTF8(m.Text());
  const size_t expected = fuzz::Characters(Expected(m));
  FUZZ_CHECK(expected == std::min(fuzz::Characters(full), notifier::kChatTextCharacters), full);

  if (slack) {
    CheckSlack(m);
  } else {
    CheckMatrix(m);
  }
  return 0;
}
