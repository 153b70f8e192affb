#pragma once

// The JSON editor's text functions: the text form of values, the value input rule, the text
// editor's own layout, the copied form and the strict decoding of what users type or paste.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarvex/common/error.h"

namespace app::features::profile::details::json_editor {

using Json = nlohmann::ordered_json;

// Documents nested deeper than this are refused when decoded, so that every walk over a document
// stays within a bounded depth.
inline constexpr std::size_t kMaxDepth = 512;

// The text form of a scalar: a text as it is, integers in decimal, reals as the shortest text that
// reads back the same (always with a point or an exponent; exponent form from 1e21 and below
// 1e-6), "true", "false", "null". Objects and arrays get their one-line form.
std::string TextForm(const Json& value);

// The one-line form: {name: value, ...} and [a, b], names and texts without quotes.
std::string OneLineText(const Json& value);

// The value input rule for a trimmed value text: a decimal integer that fits in 64 bits or a "0x"
// hexadecimal integer gives an integer, a decimal real a real, any other text stays text.
Json ReadValueInput(std::string_view text);

// Strips leading and trailing white space.
std::string_view Trim(std::string_view text);

// The text editor's layout of a document (two blanks a level; an object or an array brings its
// own indent, also after a member's colon). No line break at the end.
std::string StringifyData(const Json& document);

// The form the Copy button puts on the clipboard: JSON indented by one blank a level.
std::string CopyText(const Json& document);

// Strict decoding: no comments, no trailing commas, valid UTF-8, at most kMaxDepth levels.
// Unsigned integers beyond the signed 64-bit range become reals.
tarvex::Result<Json> DecodeStrict(std::string_view text);

}  // namespace app::features::profile::details::json_editor
