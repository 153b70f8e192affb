#pragma once

// Domain names in text form.
//
// This package keeps every name as text in presentation form, always fully qualified: labels
// separated by dots and a final dot ("example.com.", the root is "."). Label bytes that would be
// ambiguous or unprintable are escaped: "\." and "\\" for a dot or a backslash inside a label,
// a backslash before any of " ( ) ; @ $, and "\DDD" (three decimal digits) for bytes outside
// 0x21-0x7E. Letter case is kept as it came. Names read from the wire are always in this form;
// names handed to Pack may omit the final dot and use any escape.

#include <cstdint>
#include <string>
#include <string_view>

#include "tarvex/common/error.h"

namespace tarvex::dns::message {

// The longest name on the wire, including the length bytes and the final zero.
inline constexpr size_t kMaxNameWireLength = 255;
inline constexpr size_t kMaxLabelLength = 63;

// Whether `name` ends with a dot that is not escaped ("." counts, "a\." does not).
bool IsFqdn(std::string_view name);
// `name` with a final dot added when it has none; "" gives ".".
std::string Fqdn(std::string_view name);
// `name` without its final dot ("example.com." gives "example.com", "." gives ""). An escaped
// final dot stays.
std::string TrimFinalDot(std::string_view name);

// Checks `name` and writes it in the form described above (final dot added, escapes in their
// shortest form). Fails with "dns: empty label in name", "dns: label too long",
// "dns: name too long" or "dns: bad escape in name".
Result<std::string> CanonicalName(std::string_view name);

}  // namespace tarvex::dns::message
