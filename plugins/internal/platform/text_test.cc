// Tests of the text facilities: trimming, case folding, the strict float parse, quoting and
// lexical paths, with emphasis on the edges that configuration values and file names hit.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace platform::text {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r x \r\n", "x"},
      {"\u0085\u00a0\u1680x\u2000\u200a", "x"},
      {"\u2028\u2029\u202f\u205f\u3000a b\u3000", "a b"},
      {"   ", ""},
      // Not white space: zero-width space, byte-order mark, NUL, invalid bytes.
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\ufeffx", "\ufeffx"},
      {std::string("\0x", 2), std::string("\0x", 2)},
      {" \xff x \xa0", "\xff x \xa0"},
      {" \xe3\x80 ", "\xe3\x80"},  // a cut-off U+3000 is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(EqualFold, SimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"Camera_ID", "camera_id", true},
      {"", "", true},
      {"a", "", false},
      {"ab", "a", false},
      {"K", "\u212a", true},       // Kelvin sign
      {"s", "\u017f", true},       // long s
      {"\u03c3", "\u03c2", true},  // sigma and final sigma
      {"\u03a3", "\u03c2", true},
      {"\u03d1", "\u03f4", true},  // theta symbol and capital theta symbol
      {"\u00df", "\u1e9e", true},  // sharp s and capital sharp s
      {"\u00df", "ss", false},     // full folding is not wanted
      {"\u0130", "i", false},      // dotted capital I folds only to itself
      {"\u0131", "I", false},      // dotless small i likewise
      {"\u00e9", "\u00c9", true},
      {"\u00e9", "e", false},
      {"\xff", "\xff", true},  // invalid bytes compare as themselves
      {"\xff", "\xfe", false},
      {"\xff", "\ufffd", false},
      {"\u13a0", "\uab70", true},  // Cherokee folds to the capital
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " vs " << Quote(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << Quote(c.b) << " vs " << Quote(c.a);
  }
}

// Protocol words fold A-Z only: a header name that differs by a Kelvin sign is another name.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"", "", true},
      {"Expect", "Expec", false},
      {"@[`{", "@[`{", true},  // the bytes next to A-Z and a-z stay apart
      {"@", "`", false},
      {"[", "{", false},
      {"K", "\u212a", false},  // EqualFold would say yes
      {"s", "\u017f", false},  // likewise
      {"\u00c9", "\u00e9", false},
      {"\xff", "\xff", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiEqualFold(c.a, c.b), c.want) << Quote(c.a) << " vs " << Quote(c.b);
    EXPECT_EQ(AsciiEqualFold(c.b, c.a), c.want) << Quote(c.b) << " vs " << Quote(c.a);
  }

  const std::string mixed = "x-OSTRA-Plugin \u00c9\u00e9 @[`{ \xff";
  EXPECT_EQ(AsciiLower(mixed), "x-ostra-plugin \u00c9\u00e9 @[`{ \xff");
  EXPECT_EQ(AsciiUpper(mixed), "X-OSTRA-PLUGIN \u00c9\u00e9 @[`{ \xff");
}

TEST(ParseFloat, AcceptsTheNumberSyntax) {
  struct Case {
    const char* in;
    double want;
  };
  const Case cases[] = {
      {"0", 0},
      {"0.5", 0.5},
      {"+0.5", 0.5},
      {"-2", -2},
      {"5.", 5},
      {".5", 0.5},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"25e-2", 0.25},
      {"007", 7},
      {"0.1", 0.1},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 5e-324},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"-0x.8p1", -1},
      {"0x1.p0", 1},
      {"1e-400", 0},  // too small becomes 0 without failure
      {"0e99999999999999999999", 0},
      {"0x1p-2000", 0},
      {"0.000000000000000000000000000001e30", 1},
  };
  for (const Case& c : cases) {
    Result<double> r = ParseFloat(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  EXPECT_TRUE(std::signbit(*ParseFloat("-1e-400")));
  EXPECT_TRUE(std::signbit(*ParseFloat("-0")));
  for (const char* in : {"inf", "+Inf", "INFINITY", "infinity", "-inf", "-InFiNiTy"}) {
    Result<double> r = ParseFloat(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_TRUE(std::isinf(*r)) << in;
    EXPECT_EQ(*r < 0, in[0] == '-') << in;
  }
  for (const char* in : {"nan", "NaN", "NAN"}) {
    Result<double> r = ParseFloat(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_TRUE(std::isnan(*r)) << in;
  }
}

TEST(ParseFloat, RejectsEverythingElse) {
  const std::string bad[] = {
      "",        ".",       "+",
      "-",       "e5",      "1e",
      "1e+",     "1.2.3",   "0,5",
      "50%",     " 1",      "1 ",
      "1_000",   "0x1_0p0", "0x1",
      "0x",      "0xp1",    "0x1.8",
      "1p3",     "0x1e3",   "infin",
      "infinit", "-nan",    "+nan",
      "nana",    "in",      "--1",
      "+-1",     "1e5.0",   "\t1",
      "1\n",     "１",      std::string("1\0", 2),
  };
  for (const std::string& s : bad) {
    Result<double> r = ParseFloat(s);
    ASSERT_FALSE(r.ok()) << Quote(s) << " gave " << *r;
    EXPECT_EQ(r.error().text(), "parse_float: parsing " + Quote(s) + ": invalid syntax");
  }
}

TEST(ParseFloat, ErrorTexts) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"abc", "parse_float: parsing \"abc\": invalid syntax"},
      {"0,5", "parse_float: parsing \"0,5\": invalid syntax"},
      {"1e999", "parse_float: parsing \"1e999\": value out of range"},
      {"-1e309", "parse_float: parsing \"-1e309\": value out of range"},
      {"1.8e308", "parse_float: parsing \"1.8e308\": value out of range"},
      {"0x1p1024", "parse_float: parsing \"0x1p1024\": value out of range"},
      {"1e99999999999999999999", "parse_float: parsing \"1e99999999999999999999\": value out of range"},
      {"a\"b\\c\n\xff", "parse_float: parsing \"a\\\"b\\\\c\\n\\xff\": invalid syntax"},
  };
  for (const Case& c : cases) {
    Result<double> r = ParseFloat(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(Quote, EscapesLikeTheErrorTextsNeed) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid
      {"caf\u00e9 \u65e5\u672c \U0001f600", "\"caf\u00e9 \u65e5\u672c \U0001f600\""},
      {"\u00a0\u200b\u2028\ufeff", R"("\u00a0\u200b\u2028\ufeff")"},
      {"\u0085", R"("\u0085")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\ufffd", "\"\ufffd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(DecodeRune, ValidAndInvalidForms) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc0\x80", 0xFFFD, 1},          // overlong
      {"\xe0\x80\x80", 0xFFFD, 1},      // overlong
      {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // past U+10FFFF
      {"\xe2\x82", 0xFFFD, 1},          // cut off
      {"\x80", 0xFFFD, 1},
      {"\xef\xbf\xbd", 0xFFFD, 3},
  };
  for (const Case& c : cases) {
    Decoded d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.size, c.size) << Quote(c.in);
    EXPECT_EQ(IsInvalidAt(c.in), c.rune == 0xFFFD && c.size == 1) << Quote(c.in);
  }
}

TEST(Paths, JoinCleanDir) {
  struct Case {
    std::string a, b, want;
  };
  const Case joins[] = {
      {"/var/lib/plugin/", "cursor.json", "/var/lib/plugin/cursor.json"},
      {"state//x/./", "cursor.json", "state/x/cursor.json"},
      {"state", "cursor.json", "state/cursor.json"},
      {"", "cursor.json", "cursor.json"},
      {"/", "cursor.json", "/cursor.json"},
      {".", "cursor.json", "cursor.json"},
      {"a/b/..", "cursor.json", "a/cursor.json"},
      {"../up", "cursor.json", "../up/cursor.json"},
      {"/..", "cursor.json", "/cursor.json"},
      {"a", "", "a"},
      {"", "", ""},
  };
  for (const Case& c : joins) EXPECT_EQ(PathJoin(c.a, c.b), c.want) << c.a << " + " << c.b;

  struct One {
    std::string in, want;
  };
  const One cleans[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/", "a"},
      {"./a", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b/./c/..", "../b"},
      {"/a/../..", "/"},
      {"/../a/b/../c", "/a/c"},
      {"a//b///c", "a/b/c"},
      {"..a/b..", "..a/b.."},
  };
  for (const One& c : cleans) EXPECT_EQ(PathClean(c.in), c.want) << c.in;

  const One dirs[] = {
      {"cursor.json", "."},
      {"/cursor.json", "/"},
      {"a//b/../c/f", "a/c"},
      {"state/cursor.json", "state"},
      {"/var/lib/x/cursor.json", "/var/lib/x"},
      {"a/", "a"},
      {"", "."},
      {"../f", ".."},
  };
  for (const One& c : dirs) EXPECT_EQ(PathDir(c.in), c.want) << c.in;
}

TEST(Truncate, CutsOnlyBetweenCharacters) {
  const std::string emoji = "\xf0\x9f\x98\x80";  // U+1F600, four bytes
  struct Case {
    std::string in;
    size_t limit;
    std::string bytes, chars;  // TruncateBytes and TruncateChars at `limit`
  };
  const Case cases[] = {
      {"", 0, "", ""},
      {"abc", 0, "", ""},
      {"abc", 3, "abc", "abc"},
      {"abc", 9, "abc", "abc"},
      {"a\u00e9b", 1, "a", "a"},
      {"a\u00e9b", 2, "a", "a\u00e9"},
      {"a\u00e9b", 3, "a\u00e9", "a\u00e9b"},
      {"abc" + emoji + "d", 4, "abc", "abc" + emoji},
      {"abc" + emoji + "d", 5, "abc", "abc" + emoji + "d"},
      {"abc" + emoji + "d", 6, "abc", "abc" + emoji + "d"},
      {"abc" + emoji + "d", 7, "abc" + emoji, "abc" + emoji + "d"},
      {emoji + emoji, 1, "", emoji},
      {emoji + emoji, 4, emoji, emoji + emoji},
      // An invalid byte is a character of its own: cut before or after it, as for any other.
      {"a\xc3z", 2, "a\xc3", "a\xc3"},
      {"a\xe2\x82z", 2, "a\xe2", "a\xe2"},
      {"\x80\x80\x80\x80x", 2, "\x80\x80", "\x80\x80"},
      {"\xff\xc3\xa9", 2, "\xff", "\xff\xc3\xa9"},
      // A NUL is an ordinary one-byte character.
      {std::string("a\0b", 3), 2, std::string("a\0", 2), std::string("a\0", 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TruncateBytes(c.in, c.limit), c.bytes) << Quote(c.in) << " " << c.limit;
    EXPECT_EQ(TruncateChars(c.in, c.limit), c.chars) << Quote(c.in) << " " << c.limit;
  }

  // A long text of mixed widths: every cut is a prefix, within the limit, at a boundary, and
  // the longest such prefix.
  std::string mixed;
  for (int i = 0; i < 40; ++i) mixed += std::string("x\u00e9\u20ac") + emoji + (i % 7 == 0 ? "\xff" : "");
  for (size_t limit = 0; limit <= mixed.size(); ++limit) {
    const std::string_view cut = TruncateBytes(mixed, limit);
    ASSERT_LE(cut.size(), limit);
    ASSERT_EQ(mixed.compare(0, cut.size(), cut), 0);
    const std::string_view rest = std::string_view(mixed).substr(cut.size());
    if (!rest.empty()) {
      ASSERT_GT(cut.size() + DecodeRune(rest).size, limit) << limit;  // the next one does not fit
      ASSERT_FALSE((static_cast<unsigned char>(rest[0]) & 0xC0) == 0x80 && !IsInvalidAt(rest)) << limit;
    }
  }
}

TEST(ToValidUTF8, ReplacesEachInvalidByte) {
  EXPECT_EQ(ToValidUTF8(""), "");
  EXPECT_EQ(ToValidUTF8("caf\u00e9 \xf0\x9f\x98\x80"), "caf\u00e9 \xf0\x9f\x98\x80");
  EXPECT_EQ(ToValidUTF8(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(ToValidUTF8("a\xff" "b"), "a\ufffd" "b");
  EXPECT_EQ(ToValidUTF8("\xe2\x82"), "\ufffd\ufffd");      // a cut-off character: two bytes, two marks
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80"), "\ufffd\ufffd\ufffd");  // a surrogate
  EXPECT_EQ(ToValidUTF8("\ufffd"), "\ufffd");
}

// Reads encoded-words back the way a receiving server does: the words are split at single
// spaces, each one's base64 decoded, and the pieces joined.
std::string DecodeWords(const std::string& header) {
  auto value = [](char c) -> int {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t at = alphabet.find(c);
    return at == std::string::npos ? -1 : static_cast<int>(at);
  };
  std::string out;
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find(' ', start);
    if (end == std::string::npos) end = header.size();
    const std::string word = header.substr(start, end - start);
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
    EXPECT_EQ(word.substr(word.size() - 2), "?=") << word;
    const std::string b64 = word.substr(10, word.size() - 12);
    EXPECT_EQ(b64.size() % 4, 0u) << word;
    std::string piece;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : b64) {
      if (c == '=') break;
      acc = (acc << 6) | static_cast<uint32_t>(value(c));
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        piece.push_back(static_cast<char>((acc >> bits) & 0xFF));
      }
    }
    EXPECT_EQ(ToValidUTF8(piece), piece) << "a word splits a character: " << word;
    out += piece;
    start = end + 1;
  }
  return out;
}

TEST(EncodeHeaderWords, PlainWhenItCanBeEncodedWordsOtherwise) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"OSTRA detection: person", "OSTRA detection: person"},
      {"a<b>&c \"quoted\" @everyone", "a<b>&c \"quoted\" @everyone"},
      {"~!#$%^&*()_+`-={}|[]\\:;'?,./", "~!#$%^&*()_+`-={}|[]\\:;'?,./"},
      // The example in ntfy's publishing documentation.
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", "=?UTF-8?B?8J+HqfCfh6o=?="},
      {"\u00c4pfel", "=?UTF-8?B?w4RwZmVs?="},
      // Would be trimmed, or read as an encoded word, or break the line: encoded.
      {"OSTRA detection: ", "=?UTF-8?B?T1NUUkEgZGV0ZWN0aW9uOiA=?="},
      {" x", "=?UTF-8?B?IHg=?="},
      {"=?UTF-8?B?QQ==?=", "=?UTF-8?B?PT9VVEYtOD9CP1FRPT0/PQ==?="},
      {std::string("a\0b", 3), "=?UTF-8?B?YQBi?="},
      {"a\r\nX-Injected: 1", "=?UTF-8?B?YQ0KWC1JbmplY3RlZDogMQ==?="},
      {"tab\there", "=?UTF-8?B?dGFiCWhlcmU=?="},
      {"\x7f", "=?UTF-8?B?fw==?="},
      // Invalid bytes are repaired first, as the JSON bodies repair them.
      {"a\xff", "=?UTF-8?B?Ye+/vQ==?="},
  };
  for (const Case& c : cases) {
    const std::string got = EncodeHeaderWords(c.in);
    EXPECT_EQ(got, c.want) << Quote(c.in);
    if (got != c.in) {
      EXPECT_EQ(DecodeWords(got), ToValidUTF8(c.in)) << Quote(c.in);
    }
  }

  // Long texts become several words, each whole characters and at most 75 long.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += i % 3 == 0 ? "\xf0\x9f\x98\x80" : i % 3 == 1 ? "\u00e9" : "x";
  const std::string got = EncodeHeaderWords(long_text);
  EXPECT_EQ(DecodeWords(got), long_text);
  EXPECT_GT(std::count(got.begin(), got.end(), ' '), 10);
  for (char c : got) ASSERT_TRUE(c >= 0x20 && c <= 0x7e) << Quote(got);
}

TEST(EncodedWords, AlwaysWordsAndTheSameWordsEncodeHeaderWordsJoins) {
  EXPECT_TRUE(EncodedWords("").empty());
  EXPECT_EQ(EncodedWords("person"), std::vector<std::string>{"=?UTF-8?B?cGVyc29u?="});
  const std::string plain_but_long(100, 'x');
  const auto words = EncodedWords(plain_but_long);
  ASSERT_EQ(words.size(), 3u);  // 45 + 45 + 10 bytes
  std::string joined;
  for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
  EXPECT_EQ(DecodeWords(joined), plain_but_long);
  for (const std::string& in :
       {std::string("\u00c4pfel \xf0\x9f\x98\x80"), std::string("a\r\nb"), std::string(" x")}) {
    std::string all;
    for (const std::string& w : EncodedWords(in)) all += (all.empty() ? "" : " ") + w;
    EXPECT_EQ(all, EncodeHeaderWords(in)) << Quote(in);
  }
}

}  // namespace
}  // namespace platform::text
