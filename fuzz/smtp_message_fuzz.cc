// Fuzzes the e-mail the SMTP destination writes. The camera name, label, ids, time and
// confidence come from a detection feed and the sender and recipients from the configuration,
// so any of them may hold anything; the message must still be one that no reader can take
// apart differently: printable ASCII in CRLF lines (no CR or LF alone) of at most 998
// characters, header lines within 78 (but where an address or the sender's domain alone is
// longer) and those with encoded-words within 76, the fields in their one order, a subject
// that decodes (RFC 2047) to exactly "OSTRA detection: " and the label, a body that decodes
// (quoted-printable) to exactly the message's text, both with invalid UTF-8 repaired, a Date
// that reads back as the detection's second, and a Message-ID from the delivery id. Settings
// the destination refuses must be refused by Open alike.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "notifier/smtp.h"
#include "platform/digest.h"

namespace {

using notifier::SMTPDestination;

constexpr size_t kMaxLine = 78;
constexpr size_t kMaxEncodedLine = 76;
constexpr size_t kMaxQPLine = 76;

// RFC 2045 6.7 (1): the hexadecimal digits of an escape are upper case.
int UpperHexDigit(char c) { return c >= 'a' && c <= 'f' ? -1 : fuzz::HexDigit(c); }

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t end = s.find("\r\n");
    FUZZ_CHECK(end != std::string_view::npos, "the message does not end in CRLF");
    out.push_back(s.substr(0, end));
    s.remove_prefix(end + 2);
  }
  return out;
}

// Days since 1970-01-01 of a civil date (H. Hinnant's days_from_civil), the inverse of what
// the destination computes, to read its Date back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int Number(std::string_view s) {
  int n = 0;
  for (char c : s) {
    FUZZ_CHECK(c >= '0' && c <= '9', s);
    n = n * 10 + (c - '0');
  }
  return n;
}

void CheckDate(std::string_view value, int64_t timeMS) {
  // "Tue, 14 Nov 2023 22:13:20 +0000"
  FUZZ_CHECK(value.size() == 31 && value.substr(3, 2) == ", " && value.substr(25) == " +0000", value);
  static constexpr std::string_view kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int month = 0;
  while (month < 12 && kMonths[month] != value.substr(8, 3)) ++month;
  FUZZ_CHECK(month < 12, value);
  const int64_t days = DaysFromCivil(Number(value.substr(12, 4)), month + 1, Number(value.substr(5, 2)));
  FUZZ_CHECK(kDays[((days % 7) + 7) % 7] == value.substr(0, 3), value);
  const int64_t seconds = days * 86400 + Number(value.substr(17, 2)) * 3600 +
                          Number(value.substr(20, 2)) * 60 + Number(value.substr(23, 2));
  int64_t want = timeMS / 1000 - (timeMS % 1000 < 0 ? 1 : 0);
  want = std::clamp<int64_t>(want, -2208988800, 253402300799);
  FUZZ_CHECK(seconds == want, value);
}

// The subject's lines (the "Subject: " line and its continuations), decoded.
std::string DecodeSubject(const std::vector<std::string_view>& lines) {
  std::string_view first = lines[0].substr(9);
  if (lines.size() == 1 && first.find("=?") == std::string_view::npos) {
    FUZZ_CHECK(lines[0].size() <= kMaxLine, lines[0]);
    return std::string(first);
  }
  std::string text, piece;
  for (size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(lines[i].size() <= kMaxEncodedLine, lines[i]);
    const std::string_view word = i == 0 ? first : lines[i].substr(1);
    FUZZ_CHECK(i == 0 || lines[i][0] == ' ', lines[i]);
    FUZZ_CHECK(word.size() <= 75 && word.substr(0, 10) == "=?UTF-8?B?" && word.size() > 12 &&
                   word.substr(word.size() - 2) == "?=",
               word);
    FUZZ_CHECK(fuzz::DecodeBase64(word.substr(10, word.size() - 12), piece), word);
    FUZZ_CHECK(fuzz::IsValidUTF8(piece), "an encoded-word splits a character");
    text += piece;
  }
  return text;
}

std::string DecodeQuotedPrintable(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    FUZZ_CHECK(line.size() <= kMaxQPLine, line);
    const bool soft = !line.empty() && line.back() == '=';
    FUZZ_CHECK(soft == (i + 1 < lines.size()), "a hard line break inside the one-line text");
    if (soft) line.remove_suffix(1);
    FUZZ_CHECK(soft || line.empty() || (line.back() != ' ' && line.back() != '\t'), "trailing white space");
    for (size_t k = 0; k < line.size(); ++k) {
      if (line[k] != '=') {
        out.push_back(line[k]);
        continue;
      }
      FUZZ_CHECK(k + 2 < line.size(), "an escape cut by a line break");
      const int hi = UpperHexDigit(line[k + 1]), lo = UpperHexDigit(line[k + 2]);
      FUZZ_CHECK(hi >= 0 && lo >= 0, line);
      out.push_back(static_cast<char>(hi * 16 + lo));
      k += 2;
    }
  }
  return out;
}

std::vector<std::string> Recipients(std::string_view to) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = to.find(',', start);
    std::string_view item =
        platform::text::TrimSpace(to.substr(start, comma == to.npos ? to.npos : comma - start));
    if (!item.empty()) out.emplace_back(item);
    if (comma == to.npos) return out;
    start = comma + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  const uint8_t flags = in.Byte();
  const int64_t time = in.I64();
  const double confidence = in.Double();
  const std::string camera = in.Text();
  std::string label = in.Text();
  // Long labels: the label written 1 to 16 times, up to about 4 KB, past every line limit
  // many times over; longer ones only slow the search down.
  const uint8_t repeat = in.Byte() & 15;
  const std::string id = in.Text();
  const std::string from_text = in.Text();
  const std::string to_text = in.Text();

  std::string long_label;
  for (int i = 0; i <= repeat; ++i) long_label += label;
  label = std::move(long_label);

  SMTPDestination::Settings settings{"smtp://mail.example.com",
                                     "user",
                                     "fuzz-secret",
                                     "alerts@example.com",
                                     "ops@example.com, oncall@example.org",
                                     std::chrono::seconds(20)};
  if (flags & 1) settings.From = from_text;
  if (flags & 2) settings.To = to_text;
  if (flags & 4) settings.URL = from_text;
  const notifier::Message message{"cam:notification:" + id, "com.quilvane.notifications", "cam", camera,
                                  notifier::Detection{id, time, label, confidence, ""}};

  const auto built = notifier::SMTPMessage(settings, message);
  const notifier::DestinationPtr opened = SMTPDestination::Open(settings);
  const bool unusable = dynamic_cast<const notifier::Unusable*>(opened.get()) != nullptr;
  FUZZ_CHECK(built.ok() != unusable, "Open and SMTPMessage disagree about the settings");
  if (!built.ok()) {
    const std::string& text = built.error().text();
    FUZZ_CHECK(text.rfind("smtp ", 0) == 0, text);
    // The sender and recipients are quoted in their errors (escapes and all: "\xff" followed by
    // "uzz-secret" spells it too); the password never is, nor is the URL, which may carry one.
    const std::string quoted = platform::text::Quote(settings.From) + platform::text::Quote(settings.To);
    if (quoted.find("fuzz-secret") == std::string::npos) {
      FUZZ_CHECK(text.find("fuzz-secret") == std::string::npos, text);
    }
    return 0;
  }
  const std::string& mail = *built;

  // RFC 5322 2.1.1: "Each line of characters MUST be no more than 998 characters".
  size_t line_length = 0;
  for (size_t i = 0; i < mail.size(); ++i) {
    line_length = mail[i] == '\n' ? 0 : line_length + 1;
    FUZZ_CHECK(line_length <= 999, "a line over 998 characters");
    const auto c = static_cast<unsigned char>(mail[i]);
    FUZZ_CHECK((c >= 0x20 && c <= 0x7E) || c == '\r' || c == '\n', "a byte that is not printable ASCII");
    if (c == '\r') FUZZ_CHECK(i + 1 < mail.size() && mail[i + 1] == '\n', "a CR alone");
    if (c == '\n') FUZZ_CHECK(i > 0 && mail[i - 1] == '\r', "an LF alone");
  }
  const size_t split = mail.find("\r\n\r\n");
  FUZZ_CHECK(split != std::string::npos, "no blank line after the header");
  const std::vector<std::string_view> head = Lines(std::string_view(mail).substr(0, split + 2));
  const std::vector<std::string_view> body = Lines(std::string_view(mail).substr(split + 4));

  // The header's fields, each with its continuation lines.
  static constexpr std::string_view kFields[] = {"Date: ",
                                                 "From: ",
                                                 "To:",
                                                 "Subject: ",
                                                 "Message-ID: ",
                                                 "Auto-Submitted: auto-generated",
                                                 "MIME-Version: 1.0",
                                                 "Content-Type: text/plain; charset=utf-8",
                                                 "Content-Transfer-Encoding: quoted-printable"};
  std::vector<std::vector<std::string_view>> fields;
  for (std::string_view line : head) {
    FUZZ_CHECK(!line.empty(), "an empty header line");
    if (line[0] == ' ') {
      FUZZ_CHECK(!fields.empty(), line);
      fields.back().push_back(line);
    } else {
      fields.push_back({line});
    }
  }
  FUZZ_CHECK(fields.size() == std::size(kFields), "not the fields in their order");
  for (size_t i = 0; i < fields.size(); ++i) {
    FUZZ_CHECK(fields[i][0].substr(0, kFields[i].size()) == kFields[i], fields[i][0]);
    if (kFields[i].back() != ' ' && kFields[i] != "To:") FUZZ_CHECK(fields[i][0] == kFields[i], fields[i][0]);
    // From, To and Message-ID hold addresses and a domain that cannot be folded; their exact
    // values are checked below.
    if (i != 1 && i != 2 && i != 4) {
      for (std::string_view line : fields[i]) FUZZ_CHECK(line.size() <= kMaxLine, line);
    }
  }

  CheckDate(fields[0][0].substr(6), time);
  FUZZ_CHECK(fields[1].size() == 1 && fields[1][0].substr(6) == settings.From, fields[1][0]);
  // Recipients: ", " between them, a fold only after a comma, and no line longer than it must be.
  std::string to_value;
  for (std::string_view line : fields[2]) to_value += line;
  std::vector<std::string> want_to = Recipients(settings.To), got_to;
  for (std::string_view rest = std::string_view(to_value).substr(3); !rest.empty();) {
    FUZZ_CHECK(rest[0] == ' ', to_value);
    const size_t comma = rest.find(',');
    got_to.emplace_back(rest.substr(1, comma == rest.npos ? rest.npos : comma - 1));
    rest.remove_prefix(comma == rest.npos ? rest.size() : comma + 1);
  }
  FUZZ_CHECK(got_to == want_to, to_value);
  for (std::string_view line : fields[2]) {
    FUZZ_CHECK(line.size() <= kMaxLine || line.find(", ") == std::string_view::npos, line);
  }

  const std::string subject = DecodeSubject(fields[3]);
  FUZZ_CHECK(subject == fuzz::RepairUTF8("OSTRA detection: " + label), subject);

  const std::string domain = settings.From.substr(settings.From.rfind('@') + 1);
  FUZZ_CHECK(fields[4][0].substr(12) ==
                 "<" + platform::digest::SHA256Hex(message.DeliveryID).substr(0, 32) + "@" + domain + ">",
             fields[4][0]);

  FUZZ_CHECK(DecodeQuotedPrintable(body) == fuzz::RepairUTF8(message.Text()),
             "the body does not decode to the text");
  return 0;
}
