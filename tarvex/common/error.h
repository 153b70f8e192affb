#pragma once

// Errors are values. An `Error` is either empty ("no error") or a failure with a text, an
// optional cause (a wrapped failure) or a list of members (a joined failure). Copies share the
// same failure, so a failure defined once (a sentinel such as "TLS required") can be compared by
// identity with `Is`, however deeply it has been wrapped or joined.
//
// `Result<T>` holds either a value or a failure. No exception crosses a package boundary.

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvex {

class Error {
 public:
  // The empty error: no failure.
  Error() = default;

  // A failure with the given text.
  static Error New(std::string text);
  // A failure that stands for an operating-system or library error code; its text is the
  // code's message.
  static Error FromCode(std::error_code code);
  static Error FromCode(std::error_code code, std::string text);

  // "prefix: cause". An empty cause gives an empty error.
  static Error Wrap(std::string_view prefix, const Error& cause);

  // Texts separated by " | ": empty members are dropped, nested joins flattened, a member whose
  // text repeats an earlier one dropped; a join of one failure is that failure, of none the
  // empty error.
  static Error Join(const std::vector<Error>& errors);
  template <class... E>
  static Error Join(const E&... errors) {
    return Join(std::vector<Error>{Error(errors)...});
  }

  // True when this is a failure.
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The text, "" for the empty error.
  const std::string& message() const;

  // The cause of a wrapped failure, or the empty error.
  Error Unwrap() const;
  // The members of a joined failure (empty for any other failure).
  std::vector<Error> Members() const;

  // Whether `target` is this failure, its cause (at any depth) or a member of a join.
  bool Is(const Error& target) const;
  // Whether this failure or any failure it wraps or joins carries the given error code.
  bool Is(std::error_code code) const;
  // The error code of the innermost failure that has one, or an empty code.
  std::error_code code() const;

  // Same failure (identity).
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A value or a failure.
template <class T>
class [[nodiscard]] Result {
 public:
  // A failure "result not set"; exists so that Asio can hold a Result before a coroutine ends.
  Result() : error_(Error::New("result not set")) {}
  Result(const T& value) : value_(value) {}        // NOLINT(google-explicit-constructor)
  Result(T&& value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : value_(std::forward<U>(value)) {}  // NOLINT(google-explicit-constructor)
  // A failure; the error must not be empty.
  Result(Error error) : error_(std::move(error)) {  // NOLINT(google-explicit-constructor)
    if (!error_) error_ = Error::New("empty error used as a failure");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }

  T value_or(T other) const& { return ok() ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error error_;
};

// Success or a failure.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

// A value made once and never destroyed. Failures defined once (sentinels) live in these:
// threads that outlive `main` (a blocking lookup still running on a worker pool when the
// process exits) may still copy or compare them after static destruction has begun.
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  NoDestructor(Args&&... args) {  // NOLINT(google-explicit-constructor)
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  operator const T&() const { return get(); }  // NOLINT(google-explicit-constructor)

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace tarvex

// Returns the failure of `expr` (a Result or Status) from the enclosing function.
#define TVX_RETURN_IF_ERROR(expr)                      \
  do {                                                 \
    auto&& tvx_status_ = (expr);                       \
    if (!tvx_status_.ok()) return tvx_status_.error(); \
  } while (0)

#define TVX_CONCAT_INNER_(a, b) a##b
#define TVX_CONCAT_(a, b) TVX_CONCAT_INNER_(a, b)

// `TVX_ASSIGN_OR_RETURN(auto x, Compute())`: declares x from the value, or returns the failure.
#define TVX_ASSIGN_OR_RETURN(lhs, expr) \
  TVX_ASSIGN_OR_RETURN_IMPL_(TVX_CONCAT_(tvx_result_, __LINE__), lhs, expr)
#define TVX_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return tmp.error();               \
  lhs = std::move(tmp).value()
