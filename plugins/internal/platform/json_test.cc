// Tests of the JSON text form and the reading rules, on small records of their own: exact
// output bytes of the writer, and what the reader makes of keys, nulls, wrong types, trailing
// text, read limits, broken UTF-8 and failing sources.
#include "platform/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/text.h"

namespace platform::json {
namespace {

// Takes the hand-written route to JSON, through the DescribeJSON and WriteJSON overloads that
// follow, where Record uses a member list. The defaulted equality lets a test compare whole
// decoded lists at once.
struct Item {
  std::string name;
  int64_t n = 0;
  bool operator==(const Item&) const = default;
};

// Registers the members by reference, so the reader writes straight into v as keys arrive. A key
// missing from the input leaves its member alone: {"name":"new"} read into a fresh Item keeps n at
// 0.
void DescribeJSON(Fields& f, Item& v) {
  f.String("name", v.name);
  f.Int64("n", v.n);
}

// Uses the same keys as DescribeJSON, which is what makes a written Item readable again. Each Key
// call must come just before its value; the writer itself puts in the commas and colons.
void WriteJSON(Writer& w, const Item& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.name);
  w.Key("n");
  w.Int(v.n);
  w.EndObject();
}

// Braced records below spell their nested Item out (`Item{"x", -3}`): from a bare `{"x", -3}`
// g++ 12 at -O3 warns, wrongly, that the Item's string may be used uninitialised.
// Described by its member list, as the system's records are; it holds every kind of member,
// the hand-written Item among them.
struct Record {
  // The order of declaration matters, because the tests build Records by position, as in
  // Record{"a", 5, 0.25, true, {}, {}}.
  std::string id;
  int64_t time_ms = 0;
  double score = 0;
  bool on = false;
  Item item;
  std::vector<Item> items;
  bool operator==(const Record&) const = default;
};

// The pointer only selects the overload by type. kMembersOf calls this with a null pointer in a
// constant expression, so the function must stay constexpr and must not dereference its argument.
// The order of the list is the order of the keys in the output.
constexpr auto JSONMembers(const Record*) {
  return Members(Member("id", &Record::id), Member("time_ms", &Record::time_ms),
                 Member("score", &Record::score), Member("on", &Record::on), Member("item", &Record::item),
                 Member("items", &Record::items));
}

// Texts left out when empty, between members that are always written.
struct Sparse {
  std::string always;
  std::string first;
  int64_t n = 0;
  std::string last;
  bool operator==(const Sparse&) const = default;
};

// Only the two members marked kOmitEmpty can be left out. An empty always and a zero n are still
// written, so the shortest form is {"always":"","n":0}.
constexpr auto JSONMembers(const Sparse*) {
  return Members(Member("always", &Sparse::always), Member("first", &Sparse::first, kOmitEmpty),
                 Member("n", &Sparse::n), Member("last", &Sparse::last, kOmitEmpty));
}

// Two fields whose keys differ only in letter case.
struct Twins {
  std::string lower, upper;
};

// The order of these two calls decides which member takes a key that matches neither spelling
// exactly: "Key" goes to v.lower because it is registered first.
void DescribeJSON(Fields& f, Twins& v) {
  f.String("key", v.lower);
  f.String("KEY", v.upper);
}

// A refused value is reported as a test failure but does not stop the caller, which then compares
// whatever text was appended.
std::string Str(double v) {
  std::string s;
  EXPECT_TRUE(AppendDouble(s, v));
  return s;
}

TEST(Write, Doubles) {
  struct Case {
    double v;
    const char* want;
  };
  // The cases sit on both sides of the switch in notation. From 1e-6 up to, but not including,
  // 1e21 the digits are written out, so 1e20 gives 21 digits; outside that range an exponent is
  // used, with a sign and no leading zeros. The digits are the fewest that read back as the same
  // double, hence 0.1 and 5e-324.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {9.99e-7, "9.99e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {123456789, "123456789"},
      {0.1, "0.1"},
      {0.875, "0.875"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1234.5678, "1234.5678"},
  };
  for (const Case& c : cases) EXPECT_EQ(Str(c.v), c.want) << c.want;

  // JSON has no form for these values. The string starts as "x" to show that a refusal appends
  // nothing, not even part of a number.
  for (double bad :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string s = "x";
    EXPECT_FALSE(AppendDouble(s, bad));
    EXPECT_EQ(s, "x");
  }
}

TEST(Write, Strings) {
  struct Case {
    std::string in, want;
  };
  // Angle brackets, the ampersand, U+2028 and U+2029 are escaped although JSON allows them raw,
  // while the slash, DEL and U+2027 pass through. The text with a NUL needs its explicit length of
  // 4, since a plain literal would end at the first byte. The literal with \xff is split because a
  // following b would be read as another hex digit.
  const Case cases[] = {
      {"", R"("")"},
      {"plain é 日本 😀", "\"plain é 日本 😀\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\u2028\u2029\u2027", "\"\\u2028\\u2029\u2027\""},
      {"a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate: three bad bytes
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Write, RecordsAndErrors) {
  Record r{"a<b", 1700000000123, 0.5, true, Item{"x", -3}, {{"p", 1}, {"q", 2}}};
  Result<std::string> text = Marshal(r);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text,
            R"({"id":"a\u003cb","time_ms":1700000000123,"score":0.5,"on":true,"item":{"name":"x","n":-3},)"
            R"("items":[{"name":"p","n":1},{"name":"q","n":2}]})");

  // The target starts with default members and r has none at its default, so equality holds only
  // if every member was both written and read.
  Record back;
  ASSERT_TRUE(Unmarshal(*text, back).ok());
  EXPECT_EQ(back, r);

  // One number that JSON cannot express fails the whole record, however deep the rest is valid,
  // and the error says which kind of value it was.
  r.score = std::nan("");
  Result<std::string> bad = Marshal(r);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "json: unsupported value: NaN");
  r.score = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(Marshal(r).error().text(), "json: unsupported value: -Inf");

  // Drives the writer by hand to pin the commas: they go between elements, also after a nested
  // empty array or object, and none follows an opening bracket.
  Writer w;
  w.BeginArray();
  w.Null();
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.EndObject();
  w.Bool(false);
  w.EndArray();
  EXPECT_EQ(w.text(), "[null,[],{},false]");
}

TEST(Write, MembersLeftOutWhenEmpty) {
  struct Case {
    Sparse v;
    const char* want;
  };
  const Case cases[] = {
      {{}, R"({"always":"","n":0})"},
      {{"", "f", 0, ""}, R"({"always":"","first":"f","n":0})"},
      {{"", "", 0, "l"}, R"({"always":"","n":0,"last":"l"})"},
      {{"a", "f", -1, "l"}, R"({"always":"a","first":"f","n":-1,"last":"l"})"},
  };
  for (const Case& c : cases) {
    Result<std::string> text = Marshal(c.v);
    ASSERT_TRUE(text.ok()) << c.want;
    EXPECT_EQ(*text, c.want);
    // What was left out reads back as the empty text it was.
    Sparse back;
    // back starts with empty texts, which is why an omitted key and an empty value end up equal.
    // Reading into a record already holding text in first would keep that text.
    ASSERT_TRUE(Unmarshal(*text, back).ok()) << c.want;
    EXPECT_EQ(back, c.v) << c.want;
  }

  // A list at the top is an array of the records' forms.
  Result<std::string> list = Marshal(std::vector<Sparse>{{}, {"a", "", 1, ""}});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, R"([{"always":"","n":0},{"always":"a","n":1}])");
}

// Decodes on top of start, taken by value, so members the text does not mention keep what start
// held and the caller's record is untouched. gtest evaluates the streamed message only when the
// check fails, so st.error() is not called on success.
Record Decoded(std::string_view text, Record start = {}) {
  Status st = Unmarshal(text, start);
  EXPECT_TRUE(st.ok()) << text << ": " << st.error().text();
  return start;
}

TEST(Read, KeyMatching) {
  EXPECT_EQ(Decoded(R"({"ID":"a","Time_MS":5,"SCORE":0.25,"oN":true})"),
            (Record{"a", 5, 0.25, true, {}, {}}));
  // The last of repeated keys wins, whatever their case.
  EXPECT_EQ(Decoded(R"({"id":"a","Id":"b"})").id, "b");
  // With the exact spelling last it still wins by position alone. Together with the case before,
  // this shows that an exact match does not protect a field from a later key that matches by
  // folding.
  EXPECT_EQ(Decoded(R"({"Id":"b","id":"a"})").id, "a");
  // Simple case folding only: a dotted capital I is no i, a Cyrillic a no Latin a.
  EXPECT_EQ(Decoded("{\"\u0130d\":\"x\",\"tim\u0435_ms\":1}"), Record{});

  // An exact match wins over an earlier field that matches without regard to case.
  Twins t;
  // Taking the first match regardless of case would send "KEY" to lower, where "Key" would then
  // overwrite it, and upper would stay empty.
  ASSERT_TRUE(Unmarshal(R"({"KEY":"exact","Key":"folded"})", t).ok());
  EXPECT_EQ(t.upper, "exact");
  EXPECT_EQ(t.lower, "folded");
  // The Kelvin sign folds to k: the first field that matches without regard to case takes it.
  Twins kelvin;
  ASSERT_TRUE(Unmarshal("{\"\u212aEY\":\"kelvin\"}", kelvin).ok());
  EXPECT_EQ(kelvin.lower, "kelvin");
  EXPECT_EQ(kelvin.upper, "");
}

TEST(Read, UnknownKeysAreSkippedWhole) {
  // The skipped values hold keys that Record and Item also have, such as "id", "items" and "n". If
  // the reader looked inside them, the id would become "no" or 7, or item.n would become 9 for a
  // time.
  Record r =
      Decoded(R"({"zzz":{"id":"no","items":[{"name":"no"}],"deep":[[[{"x":null}]],{}]},"id":"yes",)"
              R"("item":{"other":[1,2,{"n":9}],"n":4},"more":[true,"s",-1.5e3,{"id":7}],"time_ms":3})");
  EXPECT_EQ(r, (Record{"yes", 3, 0, false, {"", 4}, {}}));
}

TEST(Read, NullLeavesFieldsAsTheyWere) {
  // Every member differs from its default, so a null that reset anything would show in the
  // comparison.
  const Record start{"keep", 7, 1.5, true, Item{"i", 2}, {{"e", 1}}};
  EXPECT_EQ(Decoded("null", start), start);
  EXPECT_EQ(Decoded(" null\n", start), start);
  EXPECT_EQ(Decoded(R"({"id":null,"time_ms":null,"score":null,"on":null,"item":null,"items":null})", start),
            start);
  // Inside an array a null is a zero-value element; the array replaces the old elements.
  EXPECT_EQ(Decoded(R"({"items":[null,{"n":2}]})", start).items, (std::vector<Item>{{"", 0}, {"", 2}}));
  EXPECT_EQ(Decoded(R"({"items":[]})", start).items, std::vector<Item>{});

  // A list at the top follows the same two rules as a list in a field: null keeps the old element,
  // an array replaces it.
  std::vector<Item> list{{"old", 1}};
  ASSERT_TRUE(Unmarshal("null", list).ok());
  EXPECT_EQ(list.size(), 1u);
  ASSERT_TRUE(Unmarshal(R"([{"name":"new"}])", list).ok());
  EXPECT_EQ(list, (std::vector<Item>{{"new", 0}}));
}

TEST(Read, Numbers) {
  struct Case {
    const char* text;
    int64_t time_ms;
    double score;
  };
  // Doubles are compared exactly with the compiler's own conversion of the literal, so an error in
  // the last bit fails. The sign of zero is not checked, since -0 equals 0. Integers beyond 64
  // bits are fine for a double field, and a value too small to represent reads as 0 instead of
  // failing.
  const Case ok[] = {
      {R"({"time_ms":9223372036854775807})", std::numeric_limits<int64_t>::max(), 0},
      {R"({"time_ms":-9223372036854775808})", std::numeric_limits<int64_t>::min(), 0},
      {R"({"time_ms":-0,"score":-0})", 0, 0},
      {R"({"score":1})", 0, 1},
      {R"({"score":1e2})", 0, 100},
      {R"({"score":0.1})", 0, 0.1},
      {R"({"score":18446744073709551616})", 0, 18446744073709551616.0},
      {R"({"score":-9223372036854775809})", 0, -9223372036854775809.0},
      {R"({"score":2.2250738585072011e-308})", 0, 2.2250738585072011e-308},
      // Literals that a float conversion can get badly wrong: a zero with an exponent, a
      // subnormal, and a value below the smallest subnormal.
      {R"({"score":0e111})", 0, 0},
      {R"({"score":4.9e-324})", 0, 4.9e-324},
      {R"({"score":2.012e-328})", 0, 0},
  };
  for (const Case& c : ok) {
    Record r = Decoded(c.text);
    EXPECT_EQ(r.time_ms, c.time_ms) << c.text;
    EXPECT_EQ(r.score, c.score) << c.text;
  }
}

TEST(Read, WrongTypesFailTheDocument) {
  struct Case {
    const char* text;
    const char* want;
  };
  // One message covers two refusals. The literals 1.0 and 1e0 are whole numbers but are not
  // written as integers, and 9223372036854775808 is one past the largest int64.
  const char* kIntRange =
      "cannot decode number into int64 field \"time_ms\": not an integer within the int64 range";
  // The wording depends on where the value was going: a field is named by type and key, an element
  // by the array that holds it, and the top level has no name. A nested field is reported by its
  // own key without a path, so the bad n inside item is just "n".
  const Case cases[] = {
      {R"({"time_ms":"5"})", "cannot decode string into int64 field \"time_ms\""},
      {R"({"time_ms":1.0})", kIntRange},
      {R"({"time_ms":1e0})", kIntRange},
      {R"({"time_ms":9223372036854775808})", kIntRange},
      {R"({"time_ms":-9223372036854775809})", kIntRange},
      {R"({"time_ms":18446744073709551616})", kIntRange},
      {R"({"id":5})", "cannot decode number into string field \"id\""},
      {R"({"on":1})", "cannot decode number into bool field \"on\""},
      {R"({"score":"0.5"})", "cannot decode string into double field \"score\""},
      {R"({"score":true})", "cannot decode bool into double field \"score\""},
      {R"({"item":[]})", "cannot decode array into object field \"item\""},
      {R"({"items":{}})", "cannot decode object into array field \"items\""},
      {R"({"items":[1]})", "cannot decode number into an element of array field \"items\""},
      {R"({"items":[[]]})", "cannot decode array into an element of array field \"items\""},
      {R"({"item":{"n":"1"}})", "cannot decode string into int64 field \"n\""},
      {R"([])", "cannot decode array into an object"},
      {R"("text")", "cannot decode string into an object"},
      {R"(1)", "cannot decode number into an object"},
      {R"({"score":1e400})", "number at offset 9 is too large for a double"},
  };
  for (const Case& c : cases) {
    Record r;
    Status st = Unmarshal(c.text, r);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.error().text(), c.want) << c.text;
  }
  std::vector<Item> list;
  Status st = Unmarshal(R"({"name":"x"})", list);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "cannot decode object into an array");
  st = Unmarshal(R"(["x"])", list);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "cannot decode string into an array element");
}

TEST(Read, SyntaxErrors) {
  struct Case {
    std::string text;
    const char* want;
  };
  // Offsets count bytes from 0: in {"id":x} the x is at 6. The type is checked as soon as a value
  // starts, so [1 2] read into a record fails at the bracket and the missing comma is never
  // reached. Texts with a NUL carry an explicit length, or the literal would be cut short there.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {R"({"id":)", "unexpected end of JSON input"},
      {R"({"id":"abc)", "unexpected end of JSON input"},
      {R"({"items":[{}, )", "unexpected end of JSON input"},
      {R"({"id" "x"})", "invalid character at offset 6: expected a colon after an object key"},
      {R"({"id":"x",})", "invalid character at offset 10: expected a string for an object key"},
      {R"({"id":x})", "invalid character at offset 6: not the start of a value"},
      {R"({"id":'x'})", "invalid character at offset 6: not the start of a value"},
      {R"([1 2])", "cannot decode array into an object"},
      {"{\"id\":\"a\nb\"}", "invalid character at offset 8: control character in a string"},
      {R"({"id":"\x"})", "invalid character at offset 7: invalid escape in a string"},
      {R"({"id":NaN})", "invalid character at offset 6: not the start of a value"},
      {std::string("{\"id\":\"a\0\"}", 11), "invalid character at offset 8: string not closed"},
      {"{} x", "invalid character after top-level value at offset 3"},
      {"{}{}", "invalid character after top-level value at offset 2"},
      {"{}[", "invalid character after top-level value at offset 2"},
      {std::string("{}\0", 3), "invalid character after top-level value at offset 2"},
  };
  for (const Case& c : cases) {
    Record r;
    Status st = Unmarshal(c.text, r);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.error().text(), c.want) << c.text;
  }
  Record r;
  EXPECT_TRUE(Unmarshal(" {\"id\":\"x\"} \r\n\t ", r).ok());
}

TEST(Read, NestingDepthIsBounded) {
  Record r;
  // The key is unknown, so the limit also has to hold while a value is being skipped. The brackets
  // are never closed, yet the error is about depth, because reading stops at the limit long before
  // the text ends.
  std::string deep = R"({"zzz":)" + std::string(100000, '[');
  Status st = Unmarshal(deep, r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "JSON nested deeper than 1000 levels");
  std::string fine = R"({"zzz":)" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_TRUE(Unmarshal(fine, r).ok());
}

TEST(Read, InvalidUTF8BecomesReplacementCharacters) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"{\"id\":\"a\xff"
       "b\"}",
       "a\ufffdb"},
      {"{\"id\":\"\xc0\x80\"}", "\ufffd\ufffd"},
      {"{\"id\":\"\xed\xa0\x80\"}", "\ufffd\ufffd\ufffd"},
      {"{\"id\":\"\xf0\x9f\x98\"}", "\ufffd\ufffd\ufffd"},
      {R"({"id":"\udc00x"})", "\ufffd\ufffd\ufffdx"},  // a lone low surrogate escape
      {R"({"id":"\ud83d\ude00 \u00e9"})", "\U0001f600 \u00e9"},
      {"{\"id\":\"\xe6\x97\xa5\xef\xbf\xbd\"}", "\u65e5\ufffd"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decoded(c.text).id, c.want) << c.text;
  // Keys are repaired before they are matched.
  Record r = Decoded("{\"i\xff\":\"x\",\"\xff\":1,\"id\":\"y\"}");
  EXPECT_EQ(r.id, "y");
}

// Hands out the text in small pieces, as a network body does, and then an error or the end.
class PieceSource : public ByteSource {
 public:
  // Without fail the source ends normally once the text is used up. piece must be at least 1,
  // because a Read that returns 0 means the end of the input.
  PieceSource(std::string text, size_t piece, std::optional<Error> fail = std::nullopt)
      : text_(std::move(text)), piece_(piece), fail_(std::move(fail)) {}

  // Hands out at most n bytes, at most piece bytes and no more than remain. The error comes only
  // after the whole text has been delivered, so the reader has already seen every byte before it.
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == text_.size()) {
      if (fail_) return *fail_;
      return size_t{0};
    }
    size_t k = std::min({n, piece_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // Counts the bytes taken from the source, which shows how far the reader read and not just what
  // it decoded.
  size_t consumed() const { return pos_; }

 private:
  std::string text_;
  size_t piece_;
  std::optional<Error> fail_;
  size_t pos_ = 0;
};

TEST(DecodeFirst, ReadsOnlyTheFirstValue) {
  const std::string page = R"([{"name":"a","n":1},{"name":"b","n":2}])";
  // Unmarshal refuses anything but whitespace after the value; DecodeFirst does not judge it, even
  // when it is not valid JSON or UTF-8. The last text gives its length because it starts with a
  // NUL.
  for (const std::string& after :
       {std::string(""), std::string(" trailing garbage {"), std::string("[]"), std::string("\0\xff", 2)}) {
    PieceSource src(page + after, 3);
    std::vector<Item> list;
    ASSERT_TRUE(DecodeFirst(src, 1 << 20, TargetOf(list)).ok()) << after;
    EXPECT_EQ(list, (std::vector<Item>{{"a", 1}, {"b", 2}}));
  }

  PieceSource null_body("null", 100);
  std::vector<Item> list;
  ASSERT_TRUE(DecodeFirst(null_body, 100, TargetOf(list)).ok());
  EXPECT_TRUE(list.empty());

  PieceSource empty("", 100);
  Status st = DecodeFirst(empty, 100, TargetOf(list));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "unexpected end of JSON input");
}

TEST(DecodeFirst, StopsAtTheLimit) {
  const std::string page = R"([{"name":"a","n":1},{"name":"b","n":2}])";
  const std::string body = page + std::string(5000, ' ') + "x";
  {
    // The limit equals the 39 bytes of the page, so the closing bracket is the last byte allowed.
    // After five pieces of 7 only 4 bytes remain, so the reader must shrink its final request to
    // stay within the limit.
    PieceSource src(body, 7);
    std::vector<Item> list;
    ASSERT_TRUE(DecodeFirst(src, page.size(), TargetOf(list)).ok());
    EXPECT_EQ(list.size(), 2u);
    EXPECT_LE(src.consumed(), page.size());
  }
  {
    // One byte short of the page. The source would give up to 1000 bytes at once, so only the size
    // of the reader's request keeps consumption at 38. The message names the limit to tell this
    // apart from an input that really ended.
    PieceSource src(body, 1000);
    std::vector<Item> list;
    Status st = DecodeFirst(src, page.size() - 1, TargetOf(list));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "unexpected end of JSON input at the read limit of 38 bytes");
    EXPECT_EQ(src.consumed(), page.size() - 1);
  }
}

TEST(DecodeFirst, LargeInputAcrossManyReads) {
  std::vector<Item> want;
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) {
    // The name starts out with the raw bad byte at index 5, just as in the text. The loop after
    // the text is built swaps that one byte for the three bytes of U+FFFD, which is what the
    // reader must produce.
    want.push_back({"item \xff " + std::to_string(i), i});
    if (i > 0) text += ",";
    text += R"({"name":"item )"
            "\xff"
            R"( )" +
            std::to_string(i) + R"(","n":)" + std::to_string(i) + "}";
  }
  text += "]";
  for (Item& i : want) i.name.replace(5, 1, "\ufffd");
  // The first piece size is larger than the whole text, so only the reader's own requests divide
  // it. With the second, no read returns more than 4093 bytes, and the breaks fall at changing
  // places within the records.
  for (size_t piece : {size_t{1} << 20, size_t{4093}}) {
    PieceSource src(text, piece);
    std::vector<Item> list;
    ASSERT_TRUE(DecodeFirst(src, text.size(), TargetOf(list)).ok());
    EXPECT_EQ(list, want);
  }
}

// What the writer makes of a text: each invalid byte becomes U+FFFD.
std::string Repaired(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    text::Decoded d = text::DecodeRune(s);
    out.append(text::IsInvalidAt(s) ? std::string_view("\ufffd") : s.substr(0, d.size));
    s.remove_prefix(d.size);
  }
  return out;
}

// Texts full of the bytes that end a plain run (quotes, backslashes, controls) at every offset,
// written and read back through pieces of every small size, so that runs, escapes and
// multi-byte characters straddle the reader's buffer refills.
TEST(DecodeFirst, RoundTripsArbitraryTexts) {
  // The NUL is built by count, since the literal "\0" would give an empty string. No part begins
  // with a UTF-8 continuation byte, so the cut-off pair e2 82 stays invalid whatever is appended
  // after it.
  const std::vector<std::string> parts = {
      "a", "bcdefgh", "\"",     "\\",         "\n",   std::string(1, '\0'), "\x1f", "\x7f", "<",
      "&", "\u00e9",  "\u2028", "\U0001f600", "\xff", "\xe2\x82",           "/",    " "};
  // The seed is fixed and the numbers are reduced with a plain remainder. The standard defines the
  // generator's output but not that of its distributions, so this gives the same texts with every
  // library.
  std::mt19937 rng(7);
  std::vector<Item> items;
  for (int i = 0; i < 400; ++i) {
    Item it;
    it.n = i;
    const int len = static_cast<int>(rng() % 40);
    for (int k = 0; k < len; ++k) it.name += parts[rng() % parts.size()];
    items.push_back(it);
  }
  Writer w;
  w.BeginArray();
  for (const Item& it : items) WriteJSON(w, it);
  w.EndArray();
  const std::string text = w.Take();
  // Must come after the writing. Repairing the names first would hand the writer only valid text,
  // and its handling of bad bytes would go untested.
  for (Item& it : items) it.name = Repaired(it.name);

  std::vector<Item> whole;
  ASSERT_TRUE(Unmarshal(text, whole).ok());
  EXPECT_EQ(whole, items);
  for (size_t piece = 1; piece <= 17; ++piece) {
    PieceSource src(text, piece);
    std::vector<Item> list;
    ASSERT_TRUE(DecodeFirst(src, text.size(), TargetOf(list)).ok()) << piece;
    EXPECT_EQ(list, items) << piece;
  }
}

TEST(DecodeFirst, ReadErrorIsTheCause) {
  // The 14 bytes arrive as 4, 4, 4 and 2, and the next read fails in the middle of the array. The
  // result must keep the source's error, still recognisable as a cancellation, instead of
  // reporting an unexpected end of input.
  PieceSource src(R"([{"name":"a"},)", 4, Error::Canceled("context canceled"));
  std::vector<Item> list;
  Status st = DecodeFirst(src, 1 << 20, TargetOf(list));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsCanceled());
  EXPECT_EQ(st.error().text(), "read input: context canceled");
}

}  // namespace
}  // namespace platform::json
