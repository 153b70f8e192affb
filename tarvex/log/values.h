#pragma once

// Joining the values of a logging call into one message text, without separators: texts as they
// are, integers in decimal, booleans "true"/"false", errors by their message, values with a
// `ToString()` or `String()` member by that text, anything else that fmt can format by fmt's
// default form, and an absent value (null pointer, empty optional, empty error) as "nil".

#include <charconv>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <fmt/core.h>

#include "tarvex/common/error.h"

namespace tarvex::log {
namespace internal {

template <class T>
concept HasToString = requires(const T& v) {
  { v.ToString() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPointer : std::false_type {};
template <class T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
void AppendNumber(std::string& out, T value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

template <class T>
void AppendValue(std::string& out, const T& value);

template <class T>
void AppendPointee(std::string& out, const T* p) {
  if (p == nullptr) {
    out.append("nil");
  } else if constexpr (std::is_void_v<T>) {
    out.append(fmt::format("{}", static_cast<const void*>(p)));
  } else {
    AppendValue(out, *p);
  }
}

template <class T>
void AppendValue(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, char>) {
    out.push_back(value);
  } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
    AppendNumber(out, value);
  } else if constexpr (std::is_enum_v<T>) {
    AppendNumber(out, static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out.append("nil");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<T>) {
      if (static_cast<const char*>(value) == nullptr) {
        out.append("nil");
        return;
      }
    }
    out.append(std::string_view(value));
  } else if constexpr (std::is_same_v<T, tarvex::Error>) {
    out.append(value ? std::string_view(value.message()) : std::string_view("nil"));
  } else if constexpr (std::is_same_v<T, std::error_code>) {
    out.append(value.message());
  } else if constexpr (std::is_pointer_v<T>) {
    AppendPointee(out, static_cast<const std::remove_pointer_t<T>*>(value));
  } else if constexpr (IsSmartPointer<T>::value) {
    AppendPointee(out, static_cast<const typename T::element_type*>(value.get()));
  } else if constexpr (IsOptional<T>::value) {
    if (value.has_value()) {
      AppendValue(out, *value);
    } else {
      out.append("nil");
    }
  } else if constexpr (HasToString<T>) {
    out.append(std::string_view(value.ToString()));
  } else if constexpr (HasString<T>) {
    out.append(std::string_view(value.String()));
  } else {
    static_assert(fmt::is_formattable<T>::value, "this value has no text form for a log message");
    out.append(fmt::format("{}", value));
  }
}

}  // namespace internal

// The values joined into one text.
template <class... Args>
std::string JoinValues(const Args&... args) {
  std::string out;
  (internal::AppendValue(out, args), ...);
  return out;
}

}  // namespace tarvex::log
