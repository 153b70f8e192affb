/*
 * Reaches the dialer and server blocks of the selected record through hooks in the type's table
 * entry, with no switch over types. Each call looks up the entry for the current `type` and hands
 * `options` to its hook.
 */
#include "tarvex/option/outbound.h"

namespace tarvex::option {

bool Outbound::TakeDialerOptions(DialerOptions* out) const {
  const TypeEntry* entry = OutboundTypes().Find(type);
  // The null tests must stay ahead of the call: an unlisted type or an empty hook ends in false.
  return entry != nullptr && entry->take_dialer != nullptr && entry->take_dialer(options, out);
}

bool Outbound::ReplaceDialerOptions(const DialerOptions& block) {
  const TypeEntry* entry = OutboundTypes().Find(type);
  return entry != nullptr && entry->replace_dialer != nullptr &&
         entry->replace_dialer(options, block);
}

bool Outbound::TakeServerOptions(ServerOptions* out) const {
  const TypeEntry* entry = OutboundTypes().Find(type);
  return entry != nullptr && entry->take_server != nullptr && entry->take_server(options, out);
}

bool Outbound::ReplaceServerOptions(const ServerOptions& block) {
  const TypeEntry* entry = OutboundTypes().Find(type);
  return entry != nullptr && entry->replace_server != nullptr &&
         entry->replace_server(options, block);
}

}  // namespace tarvex::option
