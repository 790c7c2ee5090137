// Text facilities over UTF-8: Unicode white-space trimming, simple case folding (and its ASCII
// counterpart for protocol words), the strict number parser, quoting in backslash-escaped form,
// and lexical slash-separated paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::text {

// True for the characters with the Unicode White_Space property.
bool IsSpace(char32_t c);
// Removes leading and trailing White_Space characters. Invalid UTF-8 is never white space.
std::string_view TrimSpace(std::string_view s);

// Equality under simple Unicode case folding, one character against one (k, K and the Kelvin
// sign are one class; ß and "ss" are not). Invalid bytes compare as themselves. This is the
// comparison for users' texts, such as labels.
bool EqualFold(std::string_view a, std::string_view b);

// ASCII case: only A-Z and a-z change; every other byte, UTF-8 included, stays as it is. For
// protocol words that are ASCII by definition (header names, URL schemes, methods, "inf").
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
// Equal lengths and equal bytes once A-Z are folded to a-z.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// Parses exactly one 64-bit floating-point number and nothing around it: decimal with optional
// sign, fraction and exponent; hexadecimal with a binary exponent; inf, infinity and nan in any
// letter case. Too large in magnitude fails, too small gives 0. Errors read
//   parse_float: parsing "abc": invalid syntax
//   parse_float: parsing "1e999": value out of range
// with the input written as Quote(s).
Result<double> ParseFloat(std::string_view s);

// The text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, other bytes
// below 0x20, 0x7F and invalid UTF-8 bytes as \xhh, other non-printable characters as \uhhhh
// or \Uhhhhhhhh (lower-case hex); printable characters, non-ASCII ones included, as they are.
std::string Quote(std::string_view s);

// `text` with every occurrence of `from` replaced by `to`, left to right, never looking into
// what was put in; an empty `from` changes nothing.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);
// Printable in the sense of Quote: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t c);

// Decodes one UTF-8 character at the front of `s`. Returns the code point and its length in
// bytes; for invalid input (also surrogates and overlong forms) returns {0xFFFD, 1}. `s` must
// not be empty.
struct Decoded {
  char32_t rune;
  size_t size;
  // An invalid byte, told apart from a literal U+FFFD (which is three bytes long).
  bool invalid() const { return size == 1 && rune == 0xFFFD; }
};
Decoded DecodeRune(std::string_view s);
// True when the length-1 result of DecodeRune at the front of `s` is an invalid byte and not a
// literal U+FFFD.
bool IsInvalidAt(std::string_view s);

// Cutting a text to a service's limit without splitting a character. The unit is what
// DecodeRune reads: a whole UTF-8 character, or one byte that is not part of one (so an
// invalid byte counts as one character, as it will once written as U+FFFD). Both return the
// longest prefix of `s` that ends on a unit boundary and keeps within the limit; a text that
// fits comes back whole.
//   TruncateBytes("a\u00e9b", 2) == "a"      TruncateChars("a\u00e9b", 2) == "a\u00e9"
std::string_view TruncateBytes(std::string_view s, size_t max_bytes);
std::string_view TruncateChars(std::string_view s, size_t max_chars);

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD, the repair the JSON
// writer makes; for texts that travel outside JSON (plain bodies, form fields, headers).
std::string ToValidUTF8(std::string_view s);

// A header value that survives the trip as printable ASCII: `s` itself when it is printable
// ASCII without a leading or trailing space and without "=?" (which a decoder would take for
// the start of an encoded word); otherwise `s` (repaired with ToValidUTF8) as RFC 2047
// encoded-words, "=?UTF-8?B?<base64>?=", each at most 75 characters long and holding whole
// characters, joined by single spaces (which a decoder drops between adjacent words).
std::string EncodeHeaderWords(std::string_view s);
// The encoded-words alone, always, whatever `s` holds: `s` (repaired with ToValidUTF8) cut
// into pieces of whole characters, each written as one "=?UTF-8?B?<base64>?=" of at most 75
// characters; none for an empty text. For a header that cannot stand plain for other reasons
// (an e-mail header line that would grow too long), whose writer folds between the words.
// `first_word_chars` caps the first word further, for a writer that puts it after the field
// name on the same line; it is raised to 20, room for any one character.
std::vector<std::string> EncodedWords(std::string_view s, size_t first_word_chars = 75);

// Lexical paths with "/" separators.
// Clean: repeated separators collapse, "." elements go, ".." removes the element before it
// (and is dropped at the root), no trailing separator; "" becomes ".".
std::string PathClean(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string PathJoin(std::string_view a, std::string_view b);
// Everything up to the last separator, cleaned; "." when there is no separator.
std::string PathDir(std::string_view path);

}  // namespace platform::text
