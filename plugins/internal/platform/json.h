// The JSON text form this system writes, and the rules by which it reads.
//
// Writing: compact; texts escaped with "<", ">", "&", U+2028 and U+2029 as \u escapes, the
// short escapes \b \f \n \r \t, other controls as \u00hh, and every invalid UTF-8 byte as
// \ufffd; integers in decimal; floats in the shortest form that reads back to the same double,
// plain when 0 or 1e-6 <= |x| < 1e21, else with an exponent (1e-7, 1e+21); a non-finite number
// fails the encoding.
//
// Reading (over RapidJSON's SAX reader): keys match fields exactly, else under simple case
// folding; unknown keys are skipped whole; the last repeated key wins; null leaves a field as
// it was (a null at the top leaves the whole destination, a null array element is a zero
// value); a JSON array replaces a vector's contents; a wrong JSON type (a fraction, an exponent
// or an out-of-range number for an integer field included) fails the whole document; invalid
// UTF-8 inside strings becomes U+FFFD. Errors are short lower-case sentences that never quote
// the input ("unexpected end of JSON input", "invalid character at offset 17: ...",
// "cannot decode string into int64 field \"time_ms\"").
//
// A record type T takes part by providing, in its own namespace (found by ADL):
//   void WriteJSON(platform::json::Writer& w, const T& v);     // to be written
//   void DescribeJSON(platform::json::Fields& f, T& v);        // to be read
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::json {

// Appends `s` as a JSON string (quotes included) to `out`.
void AppendString(std::string& out, std::string_view s);
// Appends the number; returns false (appending nothing) when it is not finite.
bool AppendDouble(std::string& out, double v);

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);
  void String(std::string_view s);
  void Int(int64_t v);
  void Double(double v);  // a non-finite value sets the error
  void Bool(bool v);
  void Null();

  // The first failure, if any ("json: unsupported value: NaN").
  const Status& status() const { return error_; }
  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
  Status error_;
};

// Encodes any value with a WriteJSON overload.
template <class T>
Result<std::string> Marshal(const T& value) {
  Writer w;
  WriteJSON(w, value);
  if (!w.status().ok()) return w.status().error();
  return w.Take();
}

// The description of one record's fields while it is read. Internals are the decoder's.
class Fields {
 public:
  void String(std::string_view key, std::string& field) { Add({key, Type::kString, &field}); }
  void Int64(std::string_view key, int64_t& field) { Add({key, Type::kInt64, &field}); }
  void Double(std::string_view key, double& field) { Add({key, Type::kDouble, &field}); }
  void Bool(std::string_view key, bool& field) { Add({key, Type::kBool, &field}); }
  template <class T>
  void Object(std::string_view key, T& field);
  template <class T>
  void Array(std::string_view key, std::vector<T>& field);

  // --- decoder internals below; record code uses only the calls above ---
  enum class Type { kString, kInt64, kDouble, kBool, kObject, kArray };
  using DescribeFn = void (*)(Fields&, void*);
  using AppendFn = void* (*)(void*);  // appends a fresh element, returns it
  using ClearFn = void (*)(void*);
  struct Field {
    std::string_view key;
    Type type;
    void* target;
    DescribeFn describe = nullptr;  // kObject: the record; kArray: the element record
    AppendFn append = nullptr;      // kArray
    ClearFn clear = nullptr;        // kArray
  };
  static constexpr size_t kMaxFields = 16;
  Field fields[kMaxFields];
  size_t count = 0;

 private:
  // The table is sized for the records of this system; a record with more fields is a
  // programming error that must not pass silently.
  void Add(const Field& f) {
    if (count == kMaxFields) std::abort();
    fields[count++] = f;
  }
};

template <class T>
void DescribeAny(Fields& f, void* v) {
  DescribeJSON(f, *static_cast<T*>(v));
}

template <class T>
void Fields::Object(std::string_view key, T& field) {
  Add({key, Type::kObject, &field, &DescribeAny<T>, nullptr, nullptr});
}

// A pull source of bytes (an HTTP body). Read returns as soon as some bytes are there, 0 at the
// end; its error becomes the cause of the decode error, so a cancellation stays recognisable.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// The top-level destination of a decode: one record, or an array of records.
struct Target {
  Fields::Type type;  // kObject or kArray
  void* target;
  Fields::DescribeFn describe;
  Fields::AppendFn append = nullptr;
  Fields::ClearFn clear = nullptr;
};
template <class T>
Target TargetOf(T& record) {
  return {Fields::Type::kObject, &record, &DescribeAny<T>};
}
// A list of records (a vector or a deque) as the decoder fills it.
template <class List>
Target ListTarget(List& list) {
  return {Fields::Type::kArray, &list, &DescribeAny<typename List::value_type>,
          [](void* v) -> void* { return &static_cast<List*>(v)->emplace_back(); },
          [](void* v) { static_cast<List*>(v)->clear(); }};
}
template <class T>
Target TargetOf(std::vector<T>& list) {
  return ListTarget(list);
}
// A deque grows in fixed blocks without moving what it holds: a page of many thousand records
// never needs room for two copies of itself, as a growing vector does.
template <class T>
Target TargetOf(std::deque<T>& list) {
  return ListTarget(list);
}

template <class T>
void Fields::Array(std::string_view key, std::vector<T>& field) {
  const Target list = ListTarget(field);
  Add({key, Type::kArray, &field, list.describe, list.append, list.clear});
}

// Decodes a whole document: one value, surrounded by nothing but white space.
Status DecodeDocument(std::string_view text, const Target& dest);
// Decodes the first value of a stream, reading at most `limit` bytes (the stream is treated as
// ending there); what follows the value is never parsed. Reads go through a 64 KiB buffer, so
// up to that much beyond the value may be taken from the source (never past `limit`).
Status DecodeFirst(ByteSource& source, size_t limit, const Target& dest);

template <class T>
Status Unmarshal(std::string_view text, T& dest) {
  return DecodeDocument(text, TargetOf(dest));
}

}  // namespace platform::json
