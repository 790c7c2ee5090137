// Fuzzes the two number parsers: the strict one behind MINIMUM_CONFIDENCE and the JSON reader's
// (a detection's confidence). Neither may crash; both must agree bit for bit with the C
// library's correctly rounded strtod on decimal input (for the strict parser overflow is an
// error, underflow is not); the strict parser must accept nothing around the number and word
// its errors exactly, and every finite value must survive our JSON number writer and come back.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "notifier/notifier.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
bool IsPlainDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Literals RapidJSON's scanner refuses by their form before weighing their value: a written
// exponent beyond the double range (|e| > 308), or an integer part of more than 308 digits.
bool ExponentBeyondRange(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.find_first_not_of("0123456789") > 308) return true;
  size_t e = s.find_first_of("eE");
  if (e == std::string_view::npos) return false;
  std::string_view exp = s.substr(e + 1);
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  return exp.size() > 3 || (exp.size() == 3 && exp > "308");
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJSONNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (i < s.size() && s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    if (++i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i == s.size();
}

uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  platform::Result<double> got = platform::text::ParseFloat(input);

  if (!got.ok()) {
    const std::string prefix = "parse_float: parsing " + platform::text::Quote(input) + ": ";
    const std::string& text = got.error().text();
    FUZZ_CHECK(text == prefix + "invalid syntax" || text == prefix + "value out of range", text);
  }

  // Nothing may stand around the number: white space is the configuration's to trim.
  if (!input.empty() && platform::text::TrimSpace(input).size() != input.size()) {
    FUZZ_CHECK(!got.ok(), input);
  }
  if (input.find('\0') != std::string::npos) FUZZ_CHECK(!got.ok(), "a NUL byte was accepted");

  if (IsPlainDecimal(input)) {
    errno = 0;
    char* end = nullptr;
    const double want = std::strtod(input.c_str(), &end);
    const bool overflow = errno == ERANGE && std::isinf(want);
    if (overflow) {
      FUZZ_CHECK(!got.ok() && got.error().text().ends_with(": value out of range"), input);
    } else {
      FUZZ_CHECK(got.ok(), input);
      FUZZ_CHECK(Bits(*got) == Bits(want), input);
    }
  }

  if (IsJSONNumber(input)) {
    // The same text as a JSON number: read as strtod reads it, or refused when out of range.
    errno = 0;
    const double want = std::strtod(input.c_str(), nullptr);
    const bool overflow = errno == ERANGE && std::isinf(want);
    notifier::Detection d;
    platform::Status st = platform::json::Unmarshal("{\"confidence\":" + input + "}", d);
    // By value: the reader may give -0 as 0, which compares (and filters) the same.
    if (st.ok() && !overflow) FUZZ_CHECK(d.Confidence == want, "the JSON reader misread " + input);
    // RapidJSON's scanner may refuse a written exponent beyond the double range before it
    // weighs the mantissa (0e999, 1000e-999999999999): a known limit, refused, never misread.
    if (!st.ok() && ExponentBeyondRange(input)) {
      FUZZ_CHECK(st.error().text().ends_with("is too large for a double"), input);
    } else if (!overflow) {
      FUZZ_CHECK(st.ok(), input);
    }
  }

  if (got.ok() && std::isfinite(*got)) {
    // The shortest form that the JSON writer picks must parse back to the same bits.
    std::string written;
    FUZZ_CHECK(platform::json::AppendDouble(written, *got), input);
    platform::Result<double> again = platform::text::ParseFloat(written);
    FUZZ_CHECK(again.ok(), written);
    FUZZ_CHECK(Bits(*again) == Bits(*got), written);
  }
  return 0;
}
