// The JSON writer and reader. Writing produces the one text form that state files, webhook
// bodies and API requests share, byte for byte. Reading drives RapidJSON's SAX parser straight
// into the records' fields, so a 4 MiB feed page is never held as a document tree, and turns
// every way a text can be wrong into a short error that quotes no input.
#include "platform/json.h"

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "platform/text.h"

namespace platform::json {

// ---- writing ----

namespace {

// What a byte needs inside a JSON string: 0 = copy as it is, 'u' = \u00hh, 'x' = look at the
// whole UTF-8 sequence, anything else = that short escape after a backslash.
constexpr auto kEscapes = [] {
  struct Table {
    char v[256] = {};
  } t;
  for (int c = 0; c < 0x20; ++c) t.v[c] = 'u';
  const char* shorts = "\bb\ff\nn\rr\tt\"\"\\\\";  // byte, then its escape letter
  for (const char* p = shorts; *p != 0; p += 2) t.v[static_cast<unsigned char>(p[0])] = p[1];
  for (unsigned char c : {'<', '>', '&'}) t.v[c] = 'u';
  for (int c = 0x80; c < 0x100; ++c) t.v[c] = 'x';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && kEscapes.v[static_cast<unsigned char>(*p)] == 0) ++p;
    out.append(run, p);
    if (p == end) break;
    const auto b = static_cast<unsigned char>(*p);
    const char e = kEscapes.v[b];
    if (e == 'u') {
      const char esc[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(esc, sizeof esc);
      ++p;
    } else if (e == 'x') {
      text::Decoded d = text::DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
      if (d.size == 1) {
        out.append("\\ufffd");  // an invalid byte; a valid rune is never 1 byte long here
      } else if (d.rune == 0x2028) {
        out.append("\\u2028");
      } else if (d.rune == 0x2029) {
        out.append("\\u2029");
      } else {
        out.append(p, d.size);
      }
      p += d.size;
    } else {
      out.push_back('\\');
      out.push_back(e);
      ++p;
    }
  }
  out.push_back('"');
}

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // The shortest digits that read back to v, as d.ddde±x; the notation is chosen afterwards.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  const size_t e_pos = sci.find('e');
  std::string_view mant = sci.substr(0, e_pos);
  int exp = 0;
  std::from_chars(sci.data() + e_pos + 2, sci.data() + sci.size(), exp);
  if (sci[e_pos + 1] == '-') exp = -exp;
  char digits[24];
  size_t n = 0;
  for (char c : mant) {
    if (c != '.') digits[n++] = c;
  }

  if (neg) out.push_back('-');
  const double mag = std::fabs(v);
  if (mag == 0 || (mag >= 1e-6 && mag < 1e21)) {
    if (exp < 0) {
      out.append("0.");
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits, n);
    } else if (static_cast<size_t>(exp) + 1 >= n) {
      out.append(digits, n);
      out.append(static_cast<size_t>(exp) + 1 - n, '0');
    } else {
      out.append(digits, static_cast<size_t>(exp) + 1);
      out.push_back('.');
      out.append(digits + exp + 1, n - static_cast<size_t>(exp) - 1);
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
    out.append(eb, er.ptr);
  }
  return true;
}

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
}

void Writer::Key(std::string_view name) {
  Separate();
  AppendString(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s);
}

void Writer::Int(int64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  Separate();
  if (AppendDouble(out_, v)) return;
  if (error_.ok()) {
    const char* what = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    error_ = Error::New(std::string("json: unsupported value: ") + what);
  }
  out_.append("null");  // keeps the text well formed; the error decides
}

void Writer::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  Separate();
  out_.append("null");
}

// ---- reading ----

namespace {

// Numbers arrive as their literal text and are converted here: RapidJSON's own conversion
// misreads some valid literals (a zero mantissa with a large exponent, some subnormals).
constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;

// The reader's scratch allocator: RapidJSON's plain malloc one, under a type of our own so that
// the fixes below apply to this reader only and to no other RapidJSON user in the program.
struct ScratchAllocator : rapidjson::CrtAllocator {};
using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ScratchAllocator>;

// Deeper nesting is refused before RapidJSON's recursive descent can exhaust the stack.
constexpr size_t kMaxDepth = 1000;
constexpr size_t kBufferSize = 64 * 1024;
constexpr size_t kSmallBufferSize = 4 * 1024;

// What the input streams share: where the bytes come from and how the reading went.
struct Input {
  ByteSource* source = nullptr;  // null: the whole text is in memory
  char* buf = nullptr;
  size_t buf_size = 0;
  std::unique_ptr<char[]> big;  // the large buffer, once an input needed it
  const char* start = nullptr;  // the text in memory, or the buffer's current content
  size_t base = 0;              // offset of `start` in the whole input
  size_t length = 0;            // bytes at `start`
  size_t remaining = 0;         // bytes the limit still allows
  bool eof = false;
  bool limit_reached = false;
  std::optional<Error> read_error;  // the source's failure, which ends the input
};

// Reads the next piece into the buffer once everything before it was used up. Returns the
// piece, or an empty one at the end of the input (also at the limit and after a read error).
struct Piece {
  const char* begin;
  const char* end;
};
[[gnu::noinline]] Piece Refill(Input* in) noexcept {
  if (in->eof || in->source == nullptr) {
    in->eof = true;
    return {nullptr, nullptr};
  }
  // A small answer (an empty page, a few detections) fits the caller's small buffer; once the
  // input has filled that much, the rest goes through a big one, allocated only then. An idle
  // poll then allocates nothing here, and the heap does not grow and shrink by 64 KiB per poll.
  if (in->buf_size < kBufferSize && in->base + in->length >= in->buf_size) {
    in->big = std::make_unique_for_overwrite<char[]>(kBufferSize);
    in->buf = in->big.get();
    in->buf_size = kBufferSize;
  }
  const size_t want = std::min(in->buf_size, in->remaining);
  if (want == 0) {
    in->eof = true;
    in->limit_reached = true;
    return {nullptr, nullptr};
  }
  Result<size_t> got = in->source->Read(in->buf, want);
  if (!got.ok() || *got == 0) {
    if (!got.ok()) in->read_error = got.error();
    in->eof = true;
    return {nullptr, nullptr};
  }
  in->remaining -= *got;
  in->base += in->length;
  in->start = in->buf;
  in->length = *got;
  return {in->buf, in->buf + *got};
}

// A RapidJSON input stream over a memory text or over a ByteSource read through a buffer.
// RapidJSON copies streams into locals inside its loops (see the StreamTraits below), so the
// stream is just the two pointers that move plus the shared Input. Refill never sees the
// stream's address, which lets the compiler keep the pointers in registers while scanning.
class Stream {
 public:
  using Ch = char;

  explicit Stream(Input* in) : in_(in), cur_(in->start), end_(in->start + in->length) {}

  RAPIDJSON_FORCEINLINE Ch Peek() {
    if (RAPIDJSON_LIKELY(cur_ != end_)) return *cur_;
    return Next() ? *cur_ : '\0';
  }
  RAPIDJSON_FORCEINLINE Ch Take() {
    if (RAPIDJSON_UNLIKELY(cur_ == end_) && !Next()) return '\0';
    return *cur_++;
  }
  size_t Tell() const { return in_->base + static_cast<size_t>(cur_ - in_->start); }
  bool AtEnd() { return cur_ == end_ && !Next(); }

  // Moves the run of plain string bytes at the front of the buffer (up to a quote, a backslash,
  // a control character or the buffer's end) to `os`; RapidJSON would otherwise test and copy
  // each byte on its own. Whole words of eight plain bytes go in one store.
  template <class Out>
  RAPIDJSON_FORCEINLINE void CopyPlain(Out& os) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    const char* p = cur_;
    // On a little-endian machine the lowest flag is the first byte in memory.
    for (; std::endian::native == std::endian::little && end_ - p >= 8; p += 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // Flags the bytes that equal '"' or '\\' or lie below 0x20. A flag can be false only
      // above a true one, so the lowest flag is exact.
      const uint64_t quote = w ^ (kOnes * '"');
      const uint64_t slash = w ^ (kOnes * '\\');
      const uint64_t flags =
          (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w)) & kHigh;
      if (flags != 0) {
        const int first = std::countr_zero(flags) / 8;
        if (first > 0) {
          char* out = static_cast<char*>(os.Push(static_cast<rapidjson::SizeType>(first)));
          for (int i = 0; i < first; ++i) out[i] = p[i];
        }
        cur_ = p + first;
        return;
      }
      std::memcpy(os.Push(8), &w, 8);
    }
    while (p != end_ && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) os.Put(*p++);
    cur_ = p;
  }

  // Only for in-place parsing, which is never used.
  Ch* PutBegin() {
    RAPIDJSON_ASSERT(false);
    return nullptr;
  }
  void Put(Ch) { RAPIDJSON_ASSERT(false); }
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  bool Next() {
    Piece p = Refill(in_);
    if (p.begin == nullptr) return false;
    cur_ = p.begin;
    end_ = p.end;
    return true;
  }

  Input* in_;
  const char* cur_;
  const char* end_;
};

// RapidJSON's own white-space skipper copies the stream into a local and back on every call,
// which costs more than the skipping itself in compact text (see SkipWhitespaceAndComments
// below).
[[gnu::always_inline]] inline void SkipWhitespace(Stream& is) {
  for (;;) {
    const char c = is.Peek();
    if (RAPIDJSON_LIKELY(c != ' ' && c != '\n' && c != '\r' && c != '\t')) return;
    is.Take();
  }
}

}  // namespace
}  // namespace platform::json

namespace rapidjson {
template <>
struct StreamTraits<platform::json::Stream> {
  enum { copyOptimization = 1 };
};

// RapidJSON 1.1.0 tests for room with `stackTop_ + n > stackEnd_`, which adds to a null
// pointer before the first allocation (undefined behaviour, and reported as such by the
// sanitizers). The same test, written as a difference:
template <>
template <>
inline void internal::Stack<platform::json::ScratchAllocator>::Reserve<char>(size_t count) {
  if (RAPIDJSON_UNLIKELY(static_cast<size_t>(stackEnd_ - stackTop_) < count)) Expand<char>(count);
}

// With neither comments nor any other extension enabled this is the plain white-space skip;
// RapidJSON leaves it out of line, at a call per token.
template <>
template <>
[[gnu::always_inline]] inline void
platform::json::Reader::SkipWhitespaceAndComments<platform::json::kFlags, platform::json::Stream>(
    platform::json::Stream& is) {
  platform::json::SkipWhitespace(is);
}

// RapidJSON's hook for copying the plain part of a string in bulk, which it fills only for its
// own memory streams.
template <>
template <>
inline void platform::json::Reader::ScanCopyUnescapedString(platform::json::Stream& is,
                                                            StackStream<char>& os) {
  is.CopyPlain(os);
}
}  // namespace rapidjson

namespace platform::json {
namespace {

bool HasHighByte(const char* s, size_t n) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t w;
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&w, s + i, 8);
      if (w & kHigh) return true;
    }
    std::memcpy(&w, s + n - 8, 8);  // the tail, overlapping what was seen
    return (w & kHigh) != 0;
  }
  unsigned acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= static_cast<unsigned char>(s[i]);
  return acc >= 0x80;
}

// Field names are short: a few word compares beat a call to memcmp.
inline bool SameBytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8) {
    uint64_t x, y;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return false;
    }
    std::memcpy(&x, a.data() + n - 8, 8);
    std::memcpy(&y, b.data() + n - 8, 8);
    return x == y;
  }
  if (n >= 4) {
    uint32_t x0, y0, x1, y1;
    std::memcpy(&x0, a.data(), 4);
    std::memcpy(&y0, b.data(), 4);
    std::memcpy(&x1, a.data() + n - 4, 4);
    std::memcpy(&y1, b.data() + n - 4, 4);
    return x0 == y0 && x1 == y1;
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Copies the text, each byte that is not part of valid UTF-8 replaced by U+FFFD. RapidJSON
// passes raw bytes through (and writes a lone \udc00 escape as such bytes), so this runs on
// every string that has a byte of 0x80 or above.
void AssignText(std::string& dst, const char* s, size_t n) {
  if (!HasHighByte(s, n)) {
    dst.assign(s, n);
    return;
  }
  dst.clear();
  dst.reserve(n);
  const char* end = s + n;
  while (s < end) {
    const char* run = s;
    while (s < end && static_cast<unsigned char>(*s) < 0x80) ++s;
    dst.append(run, s);
    if (s == end) break;
    text::Decoded d = text::DecodeRune(std::string_view(s, static_cast<size_t>(end - s)));
    if (d.size == 1) {
      dst.append("\xEF\xBF\xBD");
    } else {
      dst.append(s, d.size);
    }
    s += d.size;
  }
}

const char* TypeName(detail::Type t) {
  switch (t) {
    case detail::Type::kString:
      return "string";
    case detail::Type::kInt64:
      return "int64";
    case detail::Type::kDouble:
      return "double";
    case detail::Type::kBool:
      return "bool";
    case detail::Type::kObject:
      return "object";
    case detail::Type::kArray:
      return "array";
  }
  return "?";
}

// One open container that is being filled: a record (with its field table) or an array of
// records.
struct Frame {
  bool list = false;
  int pending = -1;          // record: the field the next value goes to; -1 skips the value
  size_t next = 0;           // record: where the search for the next key starts
  detail::Field self{};      // list: the vector and how to grow it
  detail::FieldList fields;  // record: its fields
};

// The SAX handler. Every event first asks where its value goes: into a skipped subtree, into a
// field of the innermost record, as an element of the innermost array, or to the top.
class Decoder {
 public:
  explicit Decoder(const Target& dest) : root_(dest.root) { frames_.reserve(4); }

  const Status& status() const { return error_; }

  bool Null() {
    const detail::Field* f;
    switch (Where(&f)) {
      case kElement:
        f->append(f->target);  // a zero-value element
        return true;
      default:
        return true;  // null leaves the field (or the whole destination) as it was
    }
  }

  bool Bool(bool b) {
    return Scalar("bool", [&](const detail::Field& f) { return Set(f, detail::Type::kBool, b); });
  }

  bool Int(int v) { return Integer(v); }
  bool Int64(int64_t v) { return Integer(v); }
  bool Uint(unsigned v) { return Integer(v); }
  bool Uint64(uint64_t v) {
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Integer(static_cast<int64_t>(v));
    }
    return NonInteger(static_cast<double>(v));
  }
  // A fraction, an exponent, or an integer beyond 64 bits.
  bool Double(double v) { return NonInteger(v); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const char* end = s + n;
    std::string_view literal(s, n);
    if (literal.find_first_of(".eE") == std::string_view::npos) {
      int64_t i = 0;
      auto r = std::from_chars(s, end, i);
      if (r.ec == std::errc() && r.ptr == end) return Integer(i);
    }
    double d = 0;
    auto r = std::from_chars(s, end, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small rounds to zero (or a subnormal); too large has no double at all.
      d = std::strtod(std::string(literal).c_str(), nullptr);
      if (std::isinf(d)) return TooLarge(literal);
    } else if (r.ec != std::errc() || r.ptr != end) {
      return TooLarge(literal);  // unreachable for literals the parser accepted
    }
    return NonInteger(d);
  }

  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Scalar("string", [&](const detail::Field& f) {
      if (f.type != detail::Type::kString) return false;
      AssignText(*static_cast<std::string*>(f.target), s, n);
      return true;
    });
  }

  bool StartObject() {
    return Container("object", detail::Type::kObject, [&](Slot s, const detail::Field& f) {
      PushRecord(s == kElement ? f.append(f.target) : f.target, f.describe);
    });
  }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skip_ > 0) return true;
    Frame& fr = frames_[depth_ - 1];
    fr.pending = Match(fr, std::string_view(s, n));
    return true;
  }

  bool EndObject(rapidjson::SizeType) {
    if (skip_ > 0) {
      --skip_;
    } else {
      --depth_;
    }
    return true;
  }

  bool StartArray() {
    return Container("array", detail::Type::kArray, [&](Slot, const detail::Field& f) {
      const detail::Field list = f;  // Push may move the frame that f points into
      list.clear(list.target);       // the array replaces what the vector held
      Frame& fr = Push();
      fr.list = true;
      fr.self = list;
    });
  }

  bool EndArray(rapidjson::SizeType n) { return EndObject(n); }

 private:
  enum Slot { kSkip, kField, kElement, kRoot };

  Slot Where(const detail::Field** f) {
    if (skip_ > 0) return kSkip;
    if (depth_ == 0) {
      *f = &root_;
      return kRoot;
    }
    Frame& fr = frames_[depth_ - 1];
    if (fr.list) {
      *f = &fr.self;
      return kElement;
    }
    if (fr.pending < 0) return kSkip;
    *f = &fr.fields.items[fr.pending];
    return kField;
  }

  // An exact match wins over one that differs in letter case only. Keys mostly come in the
  // order of the fields, so the search for an exact match starts after the last match.
  int Match(Frame& fr, std::string_view key) {
    const detail::FieldList& fs = fr.fields;
    const size_t count = fs.count;
    size_t i = fr.next < count ? fr.next : 0;
    for (size_t tried = 0; tried < count; ++tried) {
      const std::string_view k = fs.items[i].key;
      if (SameBytes(k, key)) {
        fr.next = i + 1;
        return static_cast<int>(i);
      }
      if (++i == count) i = 0;
    }
    if (HasHighByte(key.data(), key.size())) {
      AssignText(scratch_, key.data(), key.size());
      key = scratch_;
    }
    for (i = 0; i < count; ++i) {
      if (text::EqualFold(fs.items[i].key, key)) return static_cast<int>(i);
    }
    return -1;
  }

  Frame& Push() {
    if (depth_ == frames_.size()) frames_.emplace_back();
    return frames_[depth_++];
  }

  void PushRecord(void* target, detail::DescribeFn describe) {
    Frame& fr = Push();
    fr.list = false;
    fr.pending = -1;
    fr.next = 0;
    fr.fields.count = 0;
    Fields described(fr.fields);
    describe(described, target);
  }

  bool Deeper() {
    if (depth_ + skip_ < kMaxDepth) return true;
    error_ = Error::New("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
    return false;
  }

  // A new object or array goes nowhere (and is counted, so that its end is known), into a place
  // of its type, which `open` enters, or nowhere it fits: a mismatch. Elements of a list are
  // records.
  template <class Open>
  bool Container(const char* what, detail::Type type, Open open) {
    if (!Deeper()) return false;
    const detail::Field* f;
    const Slot s = Where(&f);
    if (s == kSkip) {
      ++skip_;
      return true;
    }
    if ((s == kElement ? detail::Type::kObject : f->type) != type) return Mismatch(s, f, what);
    open(s, *f);
    return true;
  }

  // A scalar value goes nowhere (inside a skipped value, or to a key no field has), into a field
  // of the innermost record that `store` accepts, or nowhere it fits: a mismatch.
  template <class Store>
  bool Scalar(const char* what, Store store) {
    const detail::Field* f;
    const Slot s = Where(&f);
    if (s == kSkip) return true;
    if (s == kField && store(*f)) return true;
    return Mismatch(s, f, what);
  }

  template <class T>
  static bool Set(const detail::Field& f, detail::Type type, T v) {
    if (f.type != type) return false;
    *static_cast<T*>(f.target) = v;
    return true;
  }

  bool Integer(int64_t v) {
    return Scalar("number", [&](const detail::Field& f) {
      return Set(f, detail::Type::kInt64, v) || Set(f, detail::Type::kDouble, static_cast<double>(v));
    });
  }

  bool TooLarge(std::string_view literal) {
    const detail::Field* f;
    if (Where(&f) == kSkip) return true;
    std::string shown(literal.substr(0, 40));
    if (literal.size() > 40) shown += "...";
    error_ = Error::New("number " + shown + " is too large for a double");
    return false;
  }

  // Integer takes every number an int64 field can hold, so a number that reaches an int64 field
  // here is a fraction, has an exponent or lies beyond the range; Mismatch words that case.
  bool NonInteger(double v) {
    return Scalar("number", [&](const detail::Field& f) { return Set(f, detail::Type::kDouble, v); });
  }

  bool Mismatch(Slot s, const detail::Field* f, const char* what) {
    std::string text = "cannot decode ";
    text.append(what);
    switch (s) {
      case kField:
        text.append(" into ").append(TypeName(f->type)).append(" field \"").append(f->key).append("\"");
        if (f->type == detail::Type::kInt64 && std::string_view(what) == "number") {
          text.append(": not an integer within the int64 range");
        }
        break;
      case kElement:
        if (f->key.empty()) {
          text.append(" into an array element");
        } else {
          text.append(" into an element of array field \"").append(f->key).append("\"");
        }
        break;
      default:
        text.append(f->type == detail::Type::kArray ? " into an array" : " into an object");
        break;
    }
    error_ = Error::New(std::move(text));
    return false;
  }

  detail::Field root_;
  std::vector<Frame> frames_;
  size_t depth_ = 0;  // frames in use
  size_t skip_ = 0;   // open containers inside a skipped value
  std::string scratch_;
  Status error_;
};

const char* Reason(rapidjson::ParseErrorCode code) {
  using namespace rapidjson;
  switch (code) {
    case kParseErrorValueInvalid:
      return "not the start of a value";
    case kParseErrorObjectMissName:
      return "expected a string for an object key";
    case kParseErrorObjectMissColon:
      return "expected a colon after an object key";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected a comma or a closing brace after an object member";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return "expected a comma or a closing bracket after an array element";
    case kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid hexadecimal digits in a \\u escape";
    case kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid surrogate pair in a \\u escape";
    case kParseErrorStringEscapeInvalid:
      return "invalid escape in a string";
    case kParseErrorStringMissQuotationMark:
      return "string not closed";
    case kParseErrorNumberMissFraction:
      return "expected a digit after the decimal point";
    case kParseErrorNumberMissExponent:
      return "expected a digit in the exponent";
    default:
      return "not valid JSON";
  }
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Runs the parser and turns its outcome into our error, if any.
Status Run(Stream& is, Input& in, const Target& dest) {
  Decoder decoder(dest);
  Reader reader;
  rapidjson::ParseResult r = reader.Parse<kFlags>(is, decoder);
  if (in.read_error) return Error::Wrap("read input", *in.read_error);
  if (!r) {
    if (r.Code() == rapidjson::kParseErrorTermination && !decoder.status().ok()) return decoder.status();
    const size_t off = r.Offset();
    if (in.eof && off == is.Tell() && is.AtEnd()) {
      if (in.limit_reached) {
        return Error::New("unexpected end of JSON input at the read limit of " + std::to_string(off) +
                          " bytes");
      }
      return Error::New("unexpected end of JSON input");
    }
    if (r.Code() == rapidjson::kParseErrorNumberTooBig) {
      return Error::New("number at offset " + std::to_string(off) + " is too large for a double");
    }
    const char* reason = Reason(r.Code());
    // RapidJSON words a raw control character in a string like a bad escape; the parser stops
    // on the control character itself, but before an escape's backslash.
    if (r.Code() == rapidjson::kParseErrorStringEscapeInvalid && off == is.Tell() && !is.AtEnd() &&
        static_cast<unsigned char>(is.Peek()) < 0x20) {
      reason = "control character in a string";
    }
    return Error::New("invalid character at offset " + std::to_string(off) + ": " + reason);
  }
  return Status::Ok();
}

}  // namespace

Status DecodeDocument(std::string_view text, const Target& dest) {
  Input in;
  in.start = text.data();
  in.length = text.size();
  Stream is(&in);
  if (Status st = Run(is, in, dest); !st.ok()) return st;
  for (size_t i = is.Tell(); i < text.size(); ++i) {
    if (!IsJSONSpace(text[i])) {
      return Error::New("invalid character after top-level value at offset " + std::to_string(i));
    }
  }
  return Status::Ok();
}

Status DecodeFirst(ByteSource& source, size_t limit, const Target& dest) {
  char small[kSmallBufferSize];  // no need to zero it
  Input in;
  in.source = &source;
  in.buf = small;
  in.buf_size = sizeof small;
  in.remaining = limit;
  in.start = small;
  Stream is(&in);
  return Run(is, in, dest);
}

}  // namespace platform::json
