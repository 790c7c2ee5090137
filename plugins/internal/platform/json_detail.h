// What the templates of json.h need and record code never uses: the walk over a record's member
// list, and the JSON reader's own view of a record. The reader sees a record as a short table
// of type-erased fields that it fills as keys arrive, so a page of thousands of records is
// decoded without building a document tree.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <tuple>
#include <vector>

namespace platform::json {

class Fields;

namespace detail {

// ---- member lists (JSONMembers, see json.h) ----

template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

template <class T>
concept HasMembers = requires(const T* record) {
  JSONMembers(record);
};

// The record's members, computed once at compile time.
template <class T>
inline constexpr auto kMembersOf = JSONMembers(static_cast<const T*>(nullptr));

// Calls `each` with every member of T, in order.
template <class T, class F>
void ForEachMember(F&& each) {
  std::apply([&](const auto&... m) { (each(m), ...); }, kMembersOf<T>.list);
}

// ---- the reader's field table ----

enum class Type { kString, kInt64, kDouble, kBool, kObject, kArray };
using DescribeFn = void (*)(Fields&, void*);
using AppendFn = void* (*)(void*);  // appends a fresh element, returns it
using ClearFn = void (*)(void*);

// One place a value can go: a field of a record, or the top of a decode (with an empty key).
struct Field {
  std::string_view key;
  Type type;
  void* target;
  DescribeFn describe = nullptr;  // kObject: the record; kArray: the element record
  AppendFn append = nullptr;      // kArray
  ClearFn clear = nullptr;        // kArray
};

// The fields of the record being read, in the order the record described them.
struct FieldList {
  // Sized for the records of this system; a record with more fields is a programming error
  // that must not pass silently.
  static constexpr size_t kMax = 16;
  Field items[kMax];
  size_t count = 0;

  void Add(const Field& f) {
    if (count == kMax) std::abort();
    items[count++] = f;
  }
};

// Lists the fields of the T at `record` (defined in json.h, where Fields is complete).
template <class T>
void Describe(Fields& f, void* record);

template <class T>
Field ObjectField(std::string_view key, T& record) {
  return {key, Type::kObject, &record, &Describe<T>};
}

// A list of records (a vector or a deque) as the reader fills it: an array replaces what the
// list held, each element is appended fresh.
template <class List>
Field ListField(std::string_view key, List& list) {
  return {key,
          Type::kArray,
          &list,
          &Describe<typename List::value_type>,
          [](void* v) -> void* { return &static_cast<List*>(v)->emplace_back(); },
          [](void* v) { static_cast<List*>(v)->clear(); }};
}

}  // namespace detail
}  // namespace platform::json
