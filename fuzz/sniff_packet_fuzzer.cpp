// Feeds arbitrary bytes to every packet sniffer through the packet driver, then again with the
// record of the first call, as the router does with the second packet of a QUIC flow; checks
// that a failure of every sniffer leaves the record as it was.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tarvex/common/sniff/sniff.h"

namespace sniff = tarvex::common::sniff;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

const sniff::PacketSniffer kSniffers[] = {sniff::DomainNameQuery, sniff::QUICClientHello,
                                          sniff::STUNMessage,     sniff::UTP,
                                          sniff::UDPTracker,      sniff::DTLSRecord};

bool Known(const std::string& protocol) {
  return protocol == "dns" || protocol == "quic" || protocol == "stun" ||
         protocol == "bittorrent" || protocol == "dtls";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  tarvex::adapter::InboundContext md;
  tarvex::Status s = sniff::PeekPacket(tarvex::Context(), md, in, kSniffers);
  if (s.ok()) {
    Check(Known(md.protocol));
  } else if (s.error().Is(sniff::ErrNeedMorePacket())) {
    Check(md.protocol == "quic" && md.client == "chromium" && md.sniff_context != nullptr);
    tarvex::adapter::InboundContext second = md;
    const sniff::PacketSniffer quic_only[] = {sniff::QUICClientHello};
    (void)sniff::PeekPacket(tarvex::Context(), second, in, quic_only);
    Check(second.protocol == "quic" && second.client == "chromium");
  } else {
    Check(md.protocol.empty() && md.domain.empty() && md.client.empty() &&
          md.sniff_context == nullptr);
  }
  return 0;
}
