#include "tarvex/common/sniff/sniff.h"

#include <system_error>
#include <vector>

#include "tarvex/common/sniff/internal/qtls/qtls.h"
#include "tarvex/common/sniff/quicinitial/quic_initial.h"

namespace tarvex::sniff {

const Error& ErrInvalidArgument() {
  static const Error e = Error::FromCode(std::make_error_code(std::errc::invalid_argument));
  return e;
}

// One end-of-data failure for the whole package: the QUIC reader's.
const Error& ErrEOF() { return qtls::ErrEOF(); }

const Error& ErrNeedMorePacket() { return quicinitial::ErrNeedMorePacket(); }

Status PeekPacket(const Context& ctx, adapter::InboundContext& metadata,
                  std::span<const uint8_t> packet, std::span<const PacketSniffer> sniffers) {
  std::vector<Error> errors;
  errors.reserve(sniffers.size());
  for (const PacketSniffer& sniffer : sniffers) {
    Status s = sniffer(ctx, metadata, packet);
    if (s.ok()) return Ok();
    errors.push_back(s.error());
  }
  return Error::Join(errors);
}

}  // namespace tarvex::sniff
