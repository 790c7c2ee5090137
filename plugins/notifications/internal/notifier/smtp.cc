// The SMTP destination: the settings checked once, the message written as RFC 5322 text, and
// the hand-over to platform::smtp.
//
// The message is written so that nothing a detection holds can change its structure and no
// server has to be lenient: every line ends in CRLF and stays within 78 characters (RFC 5322
// 2.1.1) unless an address or the sender's domain alone makes it longer (neither can be folded;
// both are bounded, so no line comes near the hard limit of 998), every byte is printable
// ASCII, and the only places where outside text appears are an encoded subject and a
// quoted-printable body.
#include "notifier/smtp.h"

#include <algorithm>
#include <cstdio>

#include "notifier/camera_link.h"
#include "platform/digest.h"
#include "platform/text.h"

namespace notifier {
namespace {

using platform::Error;
using platform::Result;
using platform::Status;

constexpr std::string_view kCRLF = "\r\n";
// RFC 5322 2.1.1: "Each line of characters MUST be no more than 998 characters, and SHOULD be
// no more than 78 characters, excluding the CRLF."
constexpr size_t kLineLimit = 78;
// RFC 2047 2: "each line of a header field that contains one or more 'encoded-word's is
// limited to 76 characters."
constexpr size_t kEncodedLineLimit = 76;
// RFC 2045 6.7 (5): "The Quoted-Printable encoding REQUIRES that encoded lines be no more than
// 76 characters long", the "=" of a soft line break included.
constexpr size_t kQPLineLimit = 76;
// RFC 5321 4.5.3.1: 64 octets for a local part, 255 for a domain, and a path of 256 octets
// with its angle brackets.
constexpr size_t kMaxLocalPart = 64;
constexpr size_t kMaxDomain = 253;
constexpr size_t kMaxAddress = 254;

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// RFC 5322 3.2.3 atext.
bool IsAtext(char c) {
  return IsAlnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// RFC 5322 3.2.3 dot-atom-text: atext runs joined by single dots.
bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos)
    return false;
  for (char c : s) {
    if (c != '.' && !IsAtext(c)) return false;
  }
  return true;
}

// A host name as DNS writes it: labels of letters, digits and hyphens, none starting or ending
// with a hyphen.
bool IsDomain(std::string_view s) {
  if (s.empty() || s.size() > kMaxDomain) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    const std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A plain address, local@domain, as both the SMTP envelope and a header carry it unquoted.
// Quoted local parts, address literals, display names and non-ASCII addresses (which need the
// server's SMTPUTF8) are left out: what passes here can be written anywhere without escaping.
bool IsPlainAddress(std::string_view s) {
  const size_t at = s.rfind('@');
  if (s.size() > kMaxAddress || at == std::string_view::npos) return false;
  const std::string_view local = s.substr(0, at);
  return local.size() <= kMaxLocalPart && IsDotAtom(local) && IsDomain(s.substr(at + 1));
}

Error NotAnAddress(std::string_view setting, std::string_view value) {
  return Error::New("smtp " + std::string(setting) + " " + platform::text::Quote(value) +
                    " is not a plain address (local@domain)");
}

Result<SMTPDestination::Checked> Check(const SMTPDestination::Settings& s) {
  if (s.URL.empty() || s.From.empty() || s.To.empty())
    return Error::New("smtp URL, from and to are required");
  auto endpoint = platform::smtp::ParseEndpoint(s.URL);
  if (!endpoint.ok()) return endpoint.error();
  if (!IsPlainAddress(s.From)) return NotAnAddress("from", s.From);
  std::vector<std::string> to;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.To.find(',', start);
    const std::string_view item = platform::text::TrimSpace(
        std::string_view(s.To).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // An empty item (a trailing comma, a doubled one) names nobody and is passed over.
    if (!item.empty()) {
      if (!IsPlainAddress(item)) return NotAnAddress("to", item);
      to.emplace_back(item);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (to.empty()) return Error::New("smtp URL, from and to are required");
  if (s.Username.empty() && !s.Password.empty())
    return Error::New("smtp password is set but the username is empty");
  if (s.Timeout.count() <= 0) return Error::New("smtp time limit must be positive");
  return SMTPDestination::Checked{*endpoint, s.From, std::move(to), s.From.substr(s.From.rfind('@') + 1)};
}

// "Subject: ..." with its CRLF. Plain when the text is printable ASCII that a reader takes as
// it is (no "=?", no space at either end) and the line stays within 78 characters; otherwise
// the whole text as encoded-words (RFC 2047), folded with CRLF SP between them. RFC 2047 2
// limits a line that holds encoded-words to 76 characters, so the first word, which shares its
// line with "Subject: ", is the shorter one; each other line is a space and one word of at
// most 75 characters. RFC 2047 6.2: white space between adjacent encoded-words is not
// displayed, so the folds add nothing to the subject a reader sees. (A first word on a line of
// its own would be within the rules too, but some readers, Python's e-mail package among them,
// then show the subject with a leading space.)
void AppendSubject(std::string& out, std::string_view title) {
  const std::string subject = platform::text::ToValidUTF8(title);
  constexpr std::string_view kName = "Subject: ";
  if (kName.size() + subject.size() <= kLineLimit && platform::text::EncodeHeaderWords(subject) == subject) {
    out.append(kName).append(subject).append(kCRLF);
    return;
  }
  out.append(kName);
  bool first = true;
  for (const std::string& word : platform::text::EncodedWords(subject, kEncodedLineLimit - kName.size())) {
    if (!first) out.append(kCRLF).append(" ");
    out.append(word);
    first = false;
  }
  out.append(kCRLF);
}

// "To: a@x, b@y" with its CRLF, folded after a comma before a line would pass the limit.
void AppendAddressList(std::string& out, const std::vector<std::string>& to) {
  out.append("To:");
  size_t line = 3;
  for (size_t i = 0; i < to.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
      ++line;
      if (line + 1 + to[i].size() > kLineLimit) {
        out.append(kCRLF);
        line = 0;
      }
    }
    out.push_back(' ');
    out.append(to[i]);
    line += 1 + to[i].size();
  }
  out.append(kCRLF);
}

// The body in quoted-printable (RFC 2045 6.7): printable ASCII but "=" as it is, a space as it
// is unless it ends the text, every other byte (tab, line breaks, NUL, UTF-8) as "=XX", and
// soft line breaks ("=" CRLF) that keep each line within 76 characters without splitting an
// escape. A dot at the start of a line is left for SMTP's own dot-stuffing.
void AppendQuotedPrintable(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t line = 0;
  auto emit = [&](std::string_view piece) {
    // The piece and a soft break's "=" must fit; the text's last line needs no "=" but keeps
    // the same width, which costs nothing.
    if (line + piece.size() > kQPLineLimit - 1) {
      out.append("=").append(kCRLF);
      line = 0;
    }
    out.append(piece);
    line += piece.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto b = static_cast<unsigned char>(c);
    const bool last = i + 1 == text.size();
    if ((b >= 33 && b <= 126 && c != '=') || (c == ' ' && !last)) {
      emit(std::string_view(&text[i], 1));
    } else {
      const char escape[3] = {'=', kHex[b >> 4], kHex[b & 0xF]};
      emit(std::string_view(escape, 3));
    }
  }
  out.append(kCRLF);
}

std::string Build(const SMTPDestination::Checked& c, const Message& message) {
  std::string out;
  const std::string body = platform::text::ToValidUTF8(message.Text());
  const std::string title = message.Title();
  out.reserve(512 + body.size() * 3 + title.size() * 2);
  out.append("Date: ").append(SMTPDate(message.Detection.TimeMS)).append(kCRLF);
  out.append("From: ").append(c.From).append(kCRLF);
  AppendAddressList(out, c.To);
  AppendSubject(out, title);
  out.append("Message-ID: ").append(SMTPMessageID(message.DeliveryID, c.Domain)).append(kCRLF);
  // RFC 3834 5: a message sent by a program on its own; vacation responders and the like do not
  // answer it.
  out.append("Auto-Submitted: auto-generated").append(kCRLF);
  out.append("MIME-Version: 1.0").append(kCRLF);
  out.append("Content-Type: text/plain; charset=utf-8").append(kCRLF);
  // Quoted-printable rather than 8bit: 8-bit data needs the server's 8BITMIME (RFC 6152) and
  // still may not have lines over 998 octets, which a long label would make. Quoted-printable
  // leaves an ASCII text readable as it is and carries any UTF-8 in 7-bit lines.
  out.append("Content-Transfer-Encoding: quoted-printable").append(kCRLF);
  out.append(kCRLF);
  AppendQuotedPrintable(out, body);
  // The link as a line of its own: a hard line break (CRLF) in quoted-printable, then the link,
  // printable ASCII but for its "=" (CameraLink encodes every other byte).
  if (std::optional<std::string> link = CameraLink(message)) AppendQuotedPrintable(out, *link);
  return out;
}

}  // namespace

std::string SMTPMessageID(std::string_view deliveryID, std::string_view domain) {
  // Built by append: g++ 12 at -O3 misreads the copy of `"<" + string` as overlapping.
  std::string id = "<";
  id.append(platform::digest::SHA256Hex(deliveryID), 0, 32).append("@").append(domain).append(">");
  return id;
}

std::string SMTPDate(int64_t timeMS) {
  // 1900-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
  constexpr int64_t kFirst = -2208988800, kLast = 253402300799;
  int64_t seconds = timeMS / 1000 - (timeMS % 1000 < 0 ? 1 : 0);
  seconds = std::clamp(seconds, kFirst, kLast);
  const int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
  const int64_t rest = seconds - days * 86400;
  // The proleptic Gregorian calendar from a day count (H. Hinnant's civil_from_days): eras of
  // 400 years, each 146097 days, counted from 0000-03-01.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun",
                                          "Mon", "Tue", "Wed"};  // from 1970-01-01
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t weekday = ((days % 7) + 7) % 7;
  char buf[64];  // room for any int, as the compiler checks
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[weekday],
                static_cast<int>(day), kMonths[month - 1], static_cast<int>(year),
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return buf;
}

SMTPDestination::SMTPDestination(Checked checked, const Settings& settings)
    : checked_(std::move(checked)),
      relay_(checked_.Endpoint, settings.Username, settings.Password, settings.Timeout),
      password_(settings.Password) {}

DestinationPtr SMTPDestination::Open(Settings settings) {
  auto checked = Check(settings);
  if (!checked.ok()) return std::make_shared<Unusable>(checked.error());
  return std::shared_ptr<const SMTPDestination>(new SMTPDestination(std::move(checked).value(), settings));
}

Status SMTPDestination::Send(const platform::Context& ctx, const Message& message) const {
  const platform::smtp::Mail mail{checked_.From, checked_.To, Build(checked_, message)};
  Status sent = relay_.Send(ctx, mail);
  if (sent.ok()) return sent;
  Error err = Error::Wrap("smtp delivery", sent.error());
  // The transport keeps the password out of its texts already; this holds for every text that
  // leaves the destination, whatever the transport does.
  return password_.empty() ? err : err.Redacted(password_, "[redacted]");
}

Result<std::string> SMTPMessage(const SMTPDestination::Settings& settings, const Message& message) {
  auto checked = Check(settings);
  if (!checked.ok()) return checked.error();
  return Build(*checked, message);
}

}  // namespace notifier
