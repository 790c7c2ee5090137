// Fuzzes what the ntfy destination puts into header lines and into its plain body. A title or
// tag can hold anything a detector or a configuration says, and a header line must never break
// (CR, LF, NUL), never lose a character and never split one: a value is either sent as it is
// (printable ASCII that a server reads back unchanged) or as RFC 2047 encoded-words that decode,
// joined, to exactly the text with invalid bytes repaired. The cuts to ntfy's limits (250
// characters in a header, 4096 bytes of body) must be the longest prefix that ends between
// characters.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "notifier/ntfy.h"
#include "platform/text.h"

namespace {

using platform::text::DecodeRune;

// `cut` is a prefix of `s` within `limit` (counted by `measure`) that ends between characters,
// and one more character would not have fitted.
template <class Measure>
void CheckCut(std::string_view s, std::string_view cut, size_t limit, Measure measure) {
  FUZZ_CHECK(s.substr(0, cut.size()) == cut, "the cut is not a prefix");
  FUZZ_CHECK(measure(cut) <= limit, "the cut is over the limit");
  if (cut.size() == s.size()) return;
  // A boundary: the walk from the front lands exactly on it.
  size_t at = 0;
  while (at < cut.size()) at += DecodeRune(s.substr(at)).size;
  FUZZ_CHECK(at == cut.size(), "the cut splits a character");
  const size_t next = DecodeRune(s.substr(at)).size;
  FUZZ_CHECK(measure(s.substr(0, at + next)) > limit, "the cut is shorter than it needs to be");
}

void CheckHeader(std::string_view value, const std::string& out) {
  for (unsigned char c : out) FUZZ_CHECK(c >= 0x20 && c <= 0x7E, out);
  if (out == value) {
    // Sent as it is: nothing a server would trim or decode.
    FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != ' '), out);
    FUZZ_CHECK(value.find("=?") == std::string_view::npos, out);
    return;
  }
  std::string joined, piece;
  size_t start = 0;
  for (;;) {
    const size_t space = out.find(' ', start);
    const std::string_view word = std::string_view(out).substr(start, space == std::string::npos ? out.npos : space - start);
    FUZZ_CHECK(word.size() <= 75, out);
    FUZZ_CHECK(word.substr(0, 10) == "=?UTF-8?B?" && word.size() > 12 && word.substr(word.size() - 2) == "?=", out);
    FUZZ_CHECK(fuzz::DecodeBase64(word.substr(10, word.size() - 12), piece), out);
    FUZZ_CHECK(!piece.empty() && fuzz::IsValidUTF8(piece), "a word that splits a character");
    joined += piece;
    if (space == std::string::npos) break;
    start = space + 1;
  }
  FUZZ_CHECK(joined == fuzz::RepairUTF8(value), out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  const size_t limit = in.Byte() * 32 + in.Byte();  // a limit from 0 to 8415
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  CheckHeader(text, platform::text::EncodeHeaderWords(text));
  const std::string_view title = platform::text::TruncateChars(text, notifier::kNtfyMaxHeaderChars);
  CheckCut(text, title, notifier::kNtfyMaxHeaderChars, fuzz::Characters);
  const std::string header = notifier::NtfyHeaderText(text);
  FUZZ_CHECK(header == platform::text::EncodeHeaderWords(title), header);
  CheckHeader(title, header);

  auto bytes = [](std::string_view s) { return s.size(); };
  CheckCut(text, platform::text::TruncateBytes(text, limit), limit, bytes);
  CheckCut(text, platform::text::TruncateChars(text, limit), limit, fuzz::Characters);

  // The plain body: repaired first, then cut by bytes, so it is valid UTF-8 of at most 4096.
  const std::string repaired = platform::text::ToValidUTF8(text);
  FUZZ_CHECK(repaired == fuzz::RepairUTF8(text), repaired);
  const std::string_view body = platform::text::TruncateBytes(repaired, notifier::kNtfyMaxBodyBytes);
  FUZZ_CHECK(fuzz::IsValidUTF8(body), "the body is not valid UTF-8");
  CheckCut(repaired, body, notifier::kNtfyMaxBodyBytes, bytes);
  return 0;
}
