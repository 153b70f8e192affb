/*
 * Gives a group's selected member tag as is, without resolving a nested group further.
 */
#include "tarvex/adapter/outbound.h"

namespace tarvex::adapter {

std::string OutboundTag(const Outbound& outbound) {
  if (const auto* group = dynamic_cast<const OutboundGroup*>(&outbound)) return group->Now();
  return outbound.Tag();
}

}  // namespace tarvex::adapter
