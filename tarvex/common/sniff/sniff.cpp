/*
 * Tries a list of packet sniffers in order on one packet and stops at the first success.
 */
#include "tarvex/common/sniff/sniff.h"

#include <system_error>
#include <vector>

#include "tarvex/common/errors.h"
#include "tarvex/common/sniff/internal/qtls/qtls.h"
#include "tarvex/common/sniff/quicinitial/quic_initial.h"

namespace tarvex::common::sniff {

Status PeekPacket(const Context& ctx, adapter::InboundContext& metadata,
                  std::span<const uint8_t> packet, std::span<const PacketSniffer> sniffers) {
  std::vector<Error> errors;
  errors.reserve(sniffers.size());
  for (const PacketSniffer& sniffer : sniffers) {
    // All sniffers get the same record, so what a failing one writes there is visible to the next.
    Status s = sniffer(ctx, metadata, packet);
    if (s.ok()) return Ok();
    errors.push_back(s.error());
  }
  return Error::Join(errors);
}

}  // namespace tarvex::common::sniff
