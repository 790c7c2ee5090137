// Text facilities over UTF-8. Everything here is byte-exact on purpose: configuration values,
// error texts and file paths must come out the same on every machine, so nothing depends on the
// C locale, and invalid UTF-8 is handled by fixed rules instead of being rejected.
#include "platform/text.h"

#include <utf8proc.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace platform::text {

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

Decoded DecodeRune(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  constexpr Decoded kBad{0xFFFD, 1};
  // The accepted range of the second byte depends on the first: this is what rules out
  // overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
  unsigned lo = 0x80, hi = 0xBF;
  size_t len;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  if (n < 2 || p[1] < lo || p[1] > hi) return kBad;
  r = (r << 6) | (p[1] & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    if (i >= n || p[i] < 0x80 || p[i] > 0xBF) return kBad;
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, len};
}

bool IsInvalidAt(std::string_view s) { return DecodeRune(s).invalid(); }

// Decodes the character that ends `s`; invalid input gives {0xFFFD, 1} for the last byte.
static Decoded DecodeLastRune(std::string_view s) {
  const size_t n = s.size();
  const auto last = static_cast<unsigned char>(s[n - 1]);
  if (last < 0x80) return {last, 1};
  // Walk back over at most three continuation bytes to the lead byte.
  size_t start = n - 1;
  const size_t stop = n >= 4 ? n - 4 : 0;
  while (start > stop && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Decoded d = DecodeRune(s.substr(start));
  if (start + d.size != n) return {0xFFFD, 1};
  return d;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (d.invalid()) break;  // an invalid byte is never white space
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    Decoded d = DecodeLastRune(s);
    if (d.invalid()) break;
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// A representative of the character's class under simple case folding. Lower-casing the
// upper-case form gathers the classes with more than two members (k, K and the Kelvin sign;
// the three sigmas; the thetas). The dotted capital I and the dotless small i have case
// mappings but fold only to themselves, so they must not join the class of i.
static char32_t FoldKey(char32_t c) {
  if (c == 0x130 || c == 0x131) return c;
  auto u = utf8proc_toupper(static_cast<utf8proc_int32_t>(c));
  return static_cast<char32_t>(utf8proc_tolower(u));
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if ((ca | cb) < 0x80) {
      if (ca != cb && AsciiLower(a[i]) != AsciiLower(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    Decoded da = DecodeRune(a.substr(i));
    Decoded db = DecodeRune(b.substr(j));
    const bool bad_a = da.invalid();
    const bool bad_b = db.invalid();
    if (bad_a || bad_b) {
      if (!(bad_a && bad_b && ca == cb)) return false;
    } else if (da.rune != db.rune && FoldKey(da.rune) != FoldKey(db.rune)) {
      return false;
    }
    i += da.size;
    j += db.size;
  }
  return i == a.size() && j == b.size();
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool IsPrint(char32_t c) {
  if (c == ' ') return true;
  if (c > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

static void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b >= 0x20 && b < 0x7F) {
      if (b == '"' || b == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(b));
      s.remove_prefix(1);
      continue;
    }
    Decoded d = DecodeRune(s);
    if (d.invalid()) {
      // Also the control bytes below 0x20 and 0x7F, which decode as themselves.
      out.append("\\x");
      AppendHex(out, b, 2);
    } else if (d.size == 1) {
      switch (b) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          out.append("\\x");
          AppendHex(out, b, 2);
      }
    } else if (IsPrint(d.rune)) {
      out.append(s.substr(0, d.size));
    } else if (d.rune < 0x10000) {
      out.append("\\u");
      AppendHex(out, d.rune, 4);
    } else {
      out.append("\\U");
      AppendHex(out, d.rune, 8);
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

// ---- the strict floating-point parse ----

static Error FloatError(std::string_view s, std::string_view reason) {
  std::string text = "parse_float: parsing ";
  text.append(Quote(s)).append(": ").append(reason);
  return Error::New(std::move(text));
}

static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
static bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads an optionally signed exponent's digits from `s` at `i`, saturating far beyond any
// exponent a double can use. Returns false when there is no digit.
static bool ScanExponent(std::string_view s, size_t& i, int64_t& exp) {
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || !IsDigit(s[i])) return false;
  int64_t v = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (v < 100000000) v = v * 10 + (s[i] - '0');
  }
  exp = neg ? -v : v;
  return true;
}

Result<double> ParseFloat(std::string_view s) {
  const Error syntax = FloatError(s, "invalid syntax");
  if (s.empty()) return syntax;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  std::string_view body = s.substr(i);
  if (AsciiEqualFold(body, "inf") || AsciiEqualFold(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (i == 0 && AsciiEqualFold(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  const bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex) i += 2;
  const size_t mantissa_start = i;
  auto is_digit = hex ? IsHexDigit : IsDigit;
  // The magnitude's order, in the exponent's base (2 for hex, 10 for decimal): the position of
  // the first non-zero digit relative to the point. It tells overflow from underflow below,
  // since the standard parser reports both the same way.
  int64_t order = 0;
  bool seen_digit = false, seen_nonzero = false, seen_point = false;
  const int digit_order = hex ? 4 : 1;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      if (seen_point) return syntax;
      seen_point = true;
    } else if (is_digit(c)) {
      seen_digit = true;
      if (c != '0') {
        seen_nonzero = true;
      }
      if (seen_nonzero && !seen_point) {
        order += digit_order;
      } else if (!seen_nonzero && seen_point) {
        order -= digit_order;
      }
    } else {
      break;
    }
  }
  if (!seen_digit) return syntax;
  const size_t mantissa_end = i;
  int64_t exp = 0;
  if (i < s.size() && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'))) {
    ++i;
    if (!ScanExponent(s, i, exp)) return syntax;
  } else if (hex) {
    return syntax;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != s.size()) return syntax;

  const double zero = neg ? -0.0 : 0.0;
  if (!seen_nonzero) return zero;
  order += exp;
  // Far outside the range of a double either way: decide without the parser.
  if (order > 5000) return FloatError(s, "value out of range");
  if (order < -5000) return zero;

  double value = 0;
  std::from_chars_result r;
  if (hex) {
    // std::from_chars takes the hexadecimal digits without their "0x".
    std::string text(s.substr(mantissa_start, mantissa_end - mantissa_start));
    text.push_back('p');
    text.append(std::to_string(exp));
    r = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::hex);
    if (r.ec == std::errc() && r.ptr != text.data() + text.size()) return syntax;
  } else {
    const char* first = s.data() + mantissa_start;
    const char* last = s.data() + s.size();
    r = std::from_chars(first, last, value, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr != last) return syntax;
  }
  if (r.ec == std::errc::result_out_of_range) {
    if (order > 0) return FloatError(s, "value out of range");
    return zero;
  }
  if (r.ec != std::errc()) return syntax;
  return neg ? -value : value;
}

// ---- lexical paths ----

std::string PathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Where ".." may no longer back up: past the root, or past leading ".." of a relative path.
  size_t floor = out.size();
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        // Remove the last element and the separator before it.
        size_t k = out.size();
        while (k > floor && out[k - 1] != '/') --k;
        out.resize(k > floor ? k - 1 : k);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

std::string PathJoin(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return PathClean(b);
  if (b.empty()) return PathClean(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).push_back('/');
  joined.append(b);
  return PathClean(joined);
}

std::string PathDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return PathClean(path.substr(0, slash + 1));
}

}  // namespace platform::text
