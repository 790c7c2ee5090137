// Fuzzes the quoting of log values. An error text can hold anything a remote server sent back,
// so the line writer must keep one record on one line that splits back into its pairs: a bare
// value never holds a separator, a quote or a control byte; a quoted one never holds a raw
// control byte or invalid UTF-8, and unquotes to exactly the original bytes.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/log.h"
#include "platform/text.h"

namespace {

void AppendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool Hex(std::string_view s, size_t n, uint32_t& v) {
  if (s.size() < n) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = fuzz::HexDigit(s[i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

// Reverses the backslash escapes a log reader would see; false on anything malformed.
bool Unquote(std::string_view q, std::string& out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  out.clear();
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return false;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= q.size()) return false;
    uint32_t v = 0;
    switch (q[i]) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x':
        if (!Hex(q.substr(i + 1), 2, v)) return false;
        out.push_back(static_cast<char>(v));
        i += 2;
        break;
      case 'u':
        if (!Hex(q.substr(i + 1), 4, v)) return false;
        AppendUTF8(out, v);
        i += 4;
        break;
      case 'U':
        if (!Hex(q.substr(i + 1), 8, v) || v > 0x10FFFF) return false;
        AppendUTF8(out, v);
        i += 8;
        break;
      default:
        return false;
    }
  }
  return true;
}

// The rule for a bare value: not empty; no space, "=", double quote or byte below 0x20; every
// non-ASCII character valid UTF-8, printable and not white space.
bool MayStandBare(std::string_view v) {
  if (v.empty()) return false;
  while (!v.empty()) {
    unsigned char b = static_cast<unsigned char>(v[0]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return false;
      v.remove_prefix(1);
      continue;
    }
    platform::text::Decoded d = platform::text::DecodeRune(v);
    if (platform::text::IsInvalidAt(v) || platform::text::IsSpace(d.rune) ||
        !platform::text::IsPrint(d.rune)) {
      return false;
    }
    v.remove_prefix(d.size);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const std::string out = platform::log::FormatValue(value);
  const bool bare = MayStandBare(value);
  FUZZ_CHECK(platform::log::NeedsQuoting(value) == !bare, value);

  if (bare) {
    FUZZ_CHECK(out == value, out);
  } else {
    FUZZ_CHECK(fuzz::IsValidUTF8(out), out);
    std::string_view rest = out;
    while (!rest.empty()) {
      unsigned char b = static_cast<unsigned char>(rest[0]);
      FUZZ_CHECK(b >= 0x20 && b != 0x7F, "a raw control byte inside quotes");
      platform::text::Decoded d = platform::text::DecodeRune(rest);
      if (b >= 0x80)
        FUZZ_CHECK(platform::text::IsPrint(d.rune), "a raw non-printable character inside quotes");
      rest.remove_prefix(d.size);
    }
    std::string back;
    FUZZ_CHECK(Unquote(out, back), out);
    FUZZ_CHECK(back == value, out);
  }

  // On a whole line the value is the last pair and the line feed the only one.
  const std::string line = platform::log::FormatLine(std::chrono::system_clock::time_point{},
                                                     platform::log::Level::kWarn, "poll", value);
  FUZZ_CHECK(line.find('\n') == line.size() - 1, line);
  const size_t at = line.find(" err=");
  FUZZ_CHECK(at != std::string::npos, line);
  FUZZ_CHECK(line.substr(at + 5, line.size() - at - 6) == out, line);
  FUZZ_CHECK(line.find(" level=WARN msg=poll err=") != std::string::npos, line);
  return 0;
}
