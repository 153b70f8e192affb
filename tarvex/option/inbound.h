#pragma once

// Inbound entries: `type` (always written), `tag` (left out when empty) and, at the same level,
// the keys of the record that the type selects (table in `InboundTypes()`).

#include "tarvex/option/codec.h"
#include "tarvex/option/typed_entry.h"

namespace tarvex::option {

// Type keyword -> record of every inbound type; defined in inbound_types.cpp.
const TypeTable& InboundTypes();

inline constexpr char kInboundKind[] = "inbound";

// Messages: "missing inbound type", "unknown inbound type: " and the type.
struct Inbound : TypeTagEntry<&InboundTypes, kInboundKind> {};

}  // namespace tarvex::option
