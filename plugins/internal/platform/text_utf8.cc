// Fitting texts into the places that outside services give them: a length limit counted in
// bytes or in characters, a body that must be valid UTF-8, a header that must stay ASCII. A
// cut never falls inside a character, so a phone never shows half an emoji or a stray byte.
#include <algorithm>
#include <cstdint>

#include "platform/text.h"

namespace platform::text {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// RFC 2047 caps an encoded-word at 75 characters. "=?UTF-8?B?" and "?=" take 12 of them, which
// leaves 63 for base64: 15 groups of four, that is 45 bytes of text.
constexpr std::string_view kWordStart = "=?UTF-8?B?";
constexpr std::string_view kWordEnd = "?=";
constexpr size_t kWordTextBytes = 45;

void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  for (; n >= 3; p += 3, n -= 3) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out.push_back(kAlphabet[v & 0x3F]);
  }
  if (n == 0) return;
  const uint32_t v = (uint32_t{p[0]} << 16) | (n == 2 ? uint32_t{p[1]} << 8 : 0);
  out.push_back(kAlphabet[v >> 18]);
  out.push_back(kAlphabet[(v >> 12) & 0x3F]);
  out.push_back(n == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=');
  out.push_back('=');
}

bool StandsAsPlainHeader(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() == ' ' || s.back() == ' ') return false;  // a server trims them away
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return s.find("=?") == std::string_view::npos;
}

}  // namespace

std::string_view TruncateBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Only a character that starts in the last three bytes before the cut can cross it. Its lead
  // byte is the nearest byte before the cut that is not a continuation byte; a lead byte is
  // never inside another character, so it is a boundary wherever the walk from the front
  // started.
  const size_t stop = max_bytes >= 3 ? max_bytes - 3 : 0;
  for (size_t i = max_bytes; i > stop;) {
    --i;
    if (IsContinuation(static_cast<unsigned char>(s[i]))) continue;
    const Decoded d = DecodeRune(s.substr(i));
    if (!d.invalid() && i + d.size > max_bytes) return s.substr(0, i);
    break;
  }
  return s.substr(0, max_bytes);
}

std::string_view TruncateChars(std::string_view s, size_t max_chars) {
  if (s.size() <= max_chars) return s;  // every character takes at least one byte
  size_t at = 0;
  for (size_t n = 0; n < max_chars && at < s.size(); ++n) at += DecodeRune(s.substr(at)).size;
  return s.substr(0, at);
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      out.push_back(s[0]);
      s.remove_prefix(1);
      continue;
    }
    const Decoded d = DecodeRune(s);
    if (d.invalid()) {
      out.append(kReplacement);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

std::vector<std::string> EncodedWords(std::string_view s, size_t first_word_chars) {
  const std::string text = ToValidUTF8(s);
  std::string_view rest = text;
  std::vector<std::string> words;
  words.reserve(rest.size() / kWordTextBytes + 1);
  // Base64 writes 3 bytes as 4 characters; 20 characters leave 8, enough for a 4-byte character.
  const size_t first =
      std::min(first_word_chars, kWordStart.size() + kWordEnd.size() + kWordTextBytes / 3 * 4);
  size_t limit = (std::max<size_t>(first, 20) - kWordStart.size() - kWordEnd.size()) / 4 * 3;
  while (!rest.empty()) {
    // A character is at most four bytes, so every word takes at least one.
    const std::string_view chunk = TruncateBytes(rest, limit);
    std::string& word = words.emplace_back(kWordStart);
    AppendBase64(word, chunk);
    word.append(kWordEnd);
    rest.remove_prefix(chunk.size());
    limit = kWordTextBytes;
  }
  return words;
}

std::string EncodeHeaderWords(std::string_view s) {
  if (StandsAsPlainHeader(s)) return std::string(s);
  std::string out;
  for (const std::string& word : EncodedWords(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

}  // namespace platform::text
