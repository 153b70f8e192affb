#pragma once

// Outbound entries: `type` (always written), `tag` (left out when empty) and, at the same level,
// the keys of the record that the type selects (table in `OutboundTypes()`). "block" and "dns"
// select no record; "custom" selects a `FreeForm` object holding every other key.

#include "tarvex/option/codec.h"
#include "tarvex/option/typed_entry.h"

namespace tarvex::option {

// Type keyword -> record of every outbound type; defined in outbound_types.cpp.
const TypeTable& OutboundTypes();

inline constexpr char kOutboundKind[] = "outbound";

// Messages: "missing outbound type", "unknown outbound type: " and the type.
struct Outbound : TypeTagEntry<&OutboundTypes, kOutboundKind> {
  // Block access without knowing the record's type (the dialer and server blocks of the
  // selected record). Take gives false when the record carries no such block; Replace gives
  // false and changes nothing then.
  bool TakeDialerOptions(DialerOptions* out) const;
  bool ReplaceDialerOptions(const DialerOptions& block);
  bool TakeServerOptions(ServerOptions* out) const;
  bool ReplaceServerOptions(const ServerOptions& block);
};

}  // namespace tarvex::option
