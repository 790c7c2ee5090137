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
// A record takes part by listing its members once, in a constexpr function beside its
// definition in its own namespace (found by ADL). The one list drives both writing and reading,
// so the two cannot drift apart, and it is evaluated at compile time:
//
//   constexpr auto JSONMembers(const Cursor*) {
//     using platform::json::Member;
//     return platform::json::Members(Member("binding", &Cursor::Binding),
//                                    Member("from_ms", &Cursor::FromMS),
//                                    Member("after_id", &Cursor::AfterID, platform::json::kOmitEmpty));
//   }
//
// Members are written in the order listed. A member is a std::string, an int64_t, a double, a
// bool, another record, or a std::vector of records. kOmitEmpty leaves the member out of the
// written form when it holds its empty value (an empty text, 0, a record equal to a fresh one);
// reading needs no rule for it, since a missing key leaves the field empty in a fresh record.
//
// A form that is not a list of members (a mapping written in key order, a test's odd record)
// provides the hooks instead, in the same way:
//   void WriteJSON(platform::json::Writer& w, const T& v);     // to be written
//   void DescribeJSON(platform::json::Fields& f, T& v);        // to be read
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/byte_source.h"
#include "platform/error.h"
#include "platform/json_detail.h"

namespace platform::json {

// ---- a record's members ----

// Marks a member that is left out of the written form when it holds its empty value.
struct OmitEmpty {};
inline constexpr OmitEmpty kOmitEmpty{};

// One member of a record's JSON form: its key and the field that holds its value.
template <class R, class M>
struct Member {
  constexpr Member(std::string_view key, M R::*field) : key(key), field(field) {}
  constexpr Member(std::string_view key, M R::*field, OmitEmpty) requires std::equality_comparable<M>
      : key(key), field(field), omit_empty(true) {}

  std::string_view key;
  M R::*field;
  bool omit_empty = false;
};

// A record's members, in the order they are written.
template <class R, class... M>
struct Members {
  constexpr explicit Members(Member<R, M>... m) : list(m...) {}
  std::tuple<Member<R, M>...> list;
};

// ---- writing ----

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

// Writes any value that has a JSON form: a text, an int64_t, a double, a bool, a vector, a record
// with JSONMembers, or a type with a WriteJSON of its own.
template <class T>
void Write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    w.Int(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (detail::kIsVector<T>) {
    w.BeginArray();
    for (const auto& element : v) Write(w, element);
    w.EndArray();
  } else if constexpr (detail::HasMembers<T>) {
    w.BeginObject();
    detail::ForEachMember<T>([&](const auto& member) {
      const auto& value = v.*member.field;
      using M = std::remove_cvref_t<decltype(value)>;
      if constexpr (std::equality_comparable<M>) {
        if (member.omit_empty && value == M{}) return;
      }
      w.Key(member.key);
      Write(w, value);
    });
    w.EndObject();
  } else {
    WriteJSON(w, v);
  }
}

// Encodes any value that Write can write.
template <class T>
Result<std::string> Marshal(const T& value) {
  Writer w;
  Write(w, value);
  if (!w.status().ok()) return w.status().error();
  return w.Take();
}

// ---- reading ----

// The description of one record's fields while it is read, for a hand-written DescribeJSON.
// The reader makes one for each record it enters.
class Fields {
 public:
  explicit Fields(detail::FieldList& list) : list_(list) {}

  void String(std::string_view key, std::string& field) { list_.Add({key, detail::Type::kString, &field}); }
  void Int64(std::string_view key, int64_t& field) { list_.Add({key, detail::Type::kInt64, &field}); }
  void Double(std::string_view key, double& field) { list_.Add({key, detail::Type::kDouble, &field}); }
  void Bool(std::string_view key, bool& field) { list_.Add({key, detail::Type::kBool, &field}); }
  template <class T>
  void Object(std::string_view key, T& field) {
    list_.Add(detail::ObjectField(key, field));
  }
  template <class T>
  void Array(std::string_view key, std::vector<T>& field) {
    list_.Add(detail::ListField(key, field));
  }

 private:
  detail::FieldList& list_;
};

template <class T>
void detail::Describe(Fields& f, void* record) {
  T& v = *static_cast<T*>(record);
  if constexpr (HasMembers<T>) {
    ForEachMember<T>([&](const auto& member) {
      auto& field = v.*member.field;
      using M = std::remove_cvref_t<decltype(field)>;
      if constexpr (std::is_same_v<M, std::string>) {
        f.String(member.key, field);
      } else if constexpr (std::is_same_v<M, int64_t>) {
        f.Int64(member.key, field);
      } else if constexpr (std::is_same_v<M, double>) {
        f.Double(member.key, field);
      } else if constexpr (std::is_same_v<M, bool>) {
        f.Bool(member.key, field);
      } else if constexpr (kIsVector<M>) {
        f.Array(member.key, field);
      } else {
        f.Object(member.key, field);
      }
    });
  } else {
    DescribeJSON(f, v);
  }
}

// The top-level destination of a decode: one record, or a list of records.
struct Target {
  detail::Field root;
};
template <class T>
Target TargetOf(T& record) {
  return {detail::ObjectField("", record)};
}
template <class T>
Target TargetOf(std::vector<T>& list) {
  return {detail::ListField("", list)};
}
// A deque grows in fixed blocks without moving what it holds: a page of many thousand records
// never needs room for two copies of itself, as a growing vector does.
template <class T>
Target TargetOf(std::deque<T>& list) {
  return {detail::ListField("", list)};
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
