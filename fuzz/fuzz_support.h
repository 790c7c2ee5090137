// Shared pieces of the fuzz targets: carving typed values out of the fuzzer's bytes, the
// invariant check that turns a broken promise into a crash libFuzzer reports, and the
// reference helpers (UTF-8 repair, percent- and base64 decoding) that the targets compare
// against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/digest.h"
#include "platform/text.h"

namespace fuzz {

// Reports a broken invariant with the offending value and aborts, which libFuzzer records as
// a crash (with the input saved) and the corpus replay test as a failure.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  if (!detail.empty())
    std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)              \
  do {                                        \
    if (!(cond)) ::fuzz::Fail(#cond, detail); \
  } while (0)

// Takes values from the front of the input; once it is used up every value is zero or empty,
// so short inputs still make complete (if dull) records.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : p_(data), left_(size) {}

  uint8_t Byte() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  uint64_t U64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | Byte();
    return v;
  }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  // Raw bits, so NaN, the infinities, -0 and subnormals all turn up.
  double Double() {
    uint64_t bits = U64();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  // A text of up to 255 bytes, any bytes at all (invalid UTF-8 and NUL included).
  std::string Text() {
    size_t n = Byte();
    if (n > left_) n = left_;
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return s;
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

// What a text becomes after a trip through the JSON writer and reader: every byte that is not
// part of valid UTF-8 turns into U+FFFD, everything else stays.
inline std::string RepairUTF8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    platform::text::Decoded d = platform::text::DecodeRune(s);
    if (platform::text::IsInvalidAt(s)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

inline bool IsValidUTF8(std::string_view s) { return RepairUTF8(s) == s; }

// How many characters (code points) `s` holds, an invalid byte counting as one, as the cuts
// count them.
inline size_t Characters(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(platform::text::DecodeRune(s).size);
    ++n;
  }
  return n;
}

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict padded base64 (RFC 4648, the standard alphabet), as the "B" encoding of RFC 2047
// writes it; false on anything else: a stray character, data after the padding, a length that
// is not a multiple of four, or nothing at all (an encoded word always holds something).
inline bool DecodeBase64(std::string_view s, std::string& out) {
  out.clear();
  return !s.empty() && platform::digest::Base64Decode(s, out);
}

// Percent-decoding; with `plus_is_space` (query components) "+" stands for a space. Returns
// false on a malformed escape.
inline bool PercentDecode(std::string_view s, bool plus_is_space, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return true;
}

}  // namespace fuzz
