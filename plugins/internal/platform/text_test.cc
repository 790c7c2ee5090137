// Tests of the text facilities: trimming, case folding, the strict float parse, quoting and
// lexical paths, with emphasis on the edges that configuration values and file names hit.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
}  // namespace platform::text
