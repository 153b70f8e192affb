#pragma once

// Conversion between the text form of names and their uncompressed wire form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarvex/common/error.h"

namespace tarvex::dns::message::internal {

// The wire form of a name: length-prefixed labels and the final zero byte.
Result<std::string> NameToWire(std::string_view text);

// Appends the text of one label (escaped) to `out`, without the dot after it.
void AppendLabelText(std::string& out, const uint8_t* label, size_t len);

}  // namespace tarvex::dns::message::internal
