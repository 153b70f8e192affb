#pragma once

// The redaction that every printed log text and every error text shown to the user passes.
//
// `Text` returns a value's text unchanged unless it holds a secret or an address: texts that
// hold share links, credentials, keys, configuration or subscription content (also when
// percent-, \u- or base64-encoded, or longer than 65,536 characters) become
// "[REDACTED sensitive payload]"; otherwise every http(s) address becomes "[REDACTED URL]" in the
// decoded text. Format errors never show their input. `UiText` also masks identifiers
// (8-4-4-4-12 hexadecimal digits) for texts shown to the user.
//
// Both are pure functions of their input, safe from any thread, and run in time linear in the
// input (any byte sequence is accepted; texts are read as UTF-8).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tarvex/common/error.h"

namespace app::core::logger {

// A failed parse of malformed input (JSON, a number, ...). `offset` is where the input went
// wrong, when known; `message` may quote the input, so it is never printed.
struct FormatException {
  std::string message;
  std::optional<int64_t> offset;
};

// Anything a log record carries as its error.
using ErrorValue = std::variant<std::string, tarvex::Error, FormatException>;

class SensitiveLog {
 public:
  static std::string Text(std::string_view value);
  static std::string Text(const tarvex::Error& error);
  static std::string Text(const FormatException& error);
  // The text of whichever error `error` holds.
  static std::string OfError(const ErrorValue& error);

  static std::string UiText(std::string_view text);
};

}  // namespace app::core::logger
