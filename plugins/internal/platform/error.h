// Errors as values. Every fallible call in this system returns an Error (or a Result<T>)
// instead of throwing: a text for people, plus an optional wrapped cause that callers can
// still inspect ("is there a missing file somewhere in this chain?", "was it cancelled?").
#pragma once

#include <cassert>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

class Error {
 public:
  // What a leaf error is, for the questions callers ask of a chain.
  enum class Kind { kPlain, kSystem, kCanceled, kTimeout, kRateLimited };

  // A fixed sentence without a cause.
  static Error New(std::string text) { return Error(std::move(text), Kind::kPlain, 0, nullptr); }
  // An operating-system failure; `code` is the errno value.
  static Error System(std::string text, int code) {
    return Error(std::move(text), Kind::kSystem, code, nullptr);
  }
  static Error Canceled(std::string text) { return Error(std::move(text), Kind::kCanceled, 0, nullptr); }
  static Error Timeout(std::string text) { return Error(std::move(text), Kind::kTimeout, 0, nullptr); }
  // A refusal that names how long to wait before trying again, in whole seconds (at least 1).
  static Error RateLimited(std::string text, int seconds) {
    return Error(std::move(text), Kind::kRateLimited, seconds, nullptr);
  }
  // "prefix: cause", keeping the cause inspectable.
  static Error Wrap(std::string_view prefix, Error cause);

  const std::string& text() const { return text_; }
  Kind kind() const { return kind_; }
  int code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // Questions about the whole chain, this error included.
  bool Is(Kind kind) const;
  bool HasCode(int code) const;
  bool IsNotExist() const { return HasCode(ENOENT); }
  bool IsCanceled() const { return Is(Kind::kCanceled); }
  bool IsTimeout() const { return Is(Kind::kTimeout); }
  // The wait a rate-limited refusal in the chain names, in seconds; 0 when none does.
  int RetryAfterSeconds() const;

  // The same chain with every occurrence of `secret` in every text replaced by `mark`.
  Error Redacted(std::string_view secret, std::string_view mark) const;

 private:
  Error(std::string text, Kind kind, int code, std::shared_ptr<const Error> cause)
      : text_(std::move(text)), kind_(kind), code_(code), cause_(std::move(cause)) {}

  std::string text_;
  Kind kind_;
  int code_;
  std::shared_ptr<const Error> cause_;
};

// The outcome of a call that produces nothing: success, or the Error that stopped it. Callers
// ask ok() and, only when it is false, error(); there is deliberately no conversion to bool, so
// that no call site can read a success as a failure or the other way round.
class [[nodiscard]] Status {
 public:
  Status() = default;                                // success
  Status(Error error) : error_(std::move(error)) {}  // NOLINT(implicit): failure
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  // Only valid when !ok().
  const Error& error() const {
    assert(error_.has_value());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

// Either a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(implicit)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The text of errno `code` as the C library words it ("No such file or directory").
std::string ErrnoText(int code);
// "op path: strerror", carrying `code`; the usual shape of a file-system cause.
Error SystemError(std::string_view op, std::string_view path, int code);

}  // namespace platform
