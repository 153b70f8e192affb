#include "tarvex/common/sniff/sniff.h"

#include <memory>

#include "tarvex/common/binary.h"
#include "tarvex/common/domain.h"
#include "tarvex/common/sniff/internal/qtls/qtls.h"
#include "tarvex/common/sniff/quicinitial/quic_initial.h"
#include "tarvex/dns/message/message.h"

namespace tarvex::common::sniff {

Status DomainNameQuery(const Context&, adapter::InboundContext& metadata,
                       std::span<const uint8_t> packet) {
  TVX_ASSIGN_OR_RETURN(dns::message::Message message, dns::message::Unpack(packet));
  if (message.questions.empty()) return ErrSniffMismatch();
  const dns::message::Question& question = message.questions.front();
  if (question.dns_class != dns::message::kClassIN || !IsValidDomainName(question.name)) {
    return ErrSniffMismatch();
  }
  metadata.protocol = kProtocolDNS;
  return Ok();
}

// The QUIC sniffer works on its own record type; the fields it knows are copied across.
// Only this sniffer writes `sniff_context`, so what is stored there is always its state.
Status QUICClientHello(const Context&, adapter::InboundContext& metadata,
                       std::span<const uint8_t> packet) {
  quicinitial::Metadata md;
  md.protocol = metadata.protocol;
  md.domain = metadata.domain;
  md.client = metadata.client;
  md.sniff_context =
      std::static_pointer_cast<const quicinitial::SniffContext>(metadata.sniff_context);
  Status s = quicinitial::QUICClientHello(packet, md);
  if (s.ok() || s.error().Is(quicinitial::ErrNeedMorePacket())) {
    metadata.protocol = std::move(md.protocol);
    metadata.domain = std::move(md.domain);
    metadata.client = std::move(md.client);
    metadata.sniff_context = std::const_pointer_cast<quicinitial::SniffContext>(md.sniff_context);
  }
  return s;
}

Status STUNMessage(const Context&, adapter::InboundContext& metadata,
                   std::span<const uint8_t> packet) {
  static constexpr uint32_t kMagicCookie = 0x2112A442;
  static constexpr size_t kHeader = 20;
  if (packet.size() < kHeader) return ErrSniffMismatch();
  if (common::LoadBig32(packet.data() + 4) != kMagicCookie) return ErrSniffMismatch();
  if (packet.size() < kHeader + common::LoadBig16(packet.data() + 2)) return ErrSniffMismatch();
  metadata.protocol = kProtocolSTUN;
  return Ok();
}

Status UTP(const Context&, adapter::InboundContext& metadata, std::span<const uint8_t> packet) {
  static constexpr size_t kHeader = 20;
  if (packet.size() < kHeader) return ErrSniffMismatch();
  const uint8_t version = packet[0] & 0x0f;
  const uint8_t type = packet[0] >> 4;
  if (version != 1 || type > 4) return ErrSniffMismatch();
  // A WireGuard handshake initiation (type 1, three zero bytes, 144 bytes of keys and MACs) is
  // also a well-formed uTP data packet without extensions and with connection id 0. It starts
  // every WireGuard session, so taking it as uTP would label all of them BitTorrent.
  static constexpr size_t kWireGuardInitiation = 148;
  if (packet.size() == kWireGuardInitiation && packet[0] == 0x01 && packet[1] == 0 &&
      packet[2] == 0 && packet[3] == 0) {
    return ErrSniffMismatch();
  }

  // The extension chain: (next type, length, data) after the header. Skipping past the end
  // does not fail by itself; the next read does.
  uint8_t extension = packet[1];
  size_t pos = kHeader;
  while (extension != 0) {
    if (pos >= packet.size() || packet.size() - pos < 2) return ErrSniffEOF();
    extension = packet[pos];
    pos += 2 + size_t{packet[pos + 1]};
  }
  metadata.protocol = kProtocolBitTorrent;
  return Ok();
}

Status UDPTracker(const Context&, adapter::InboundContext& metadata,
                  std::span<const uint8_t> packet) {
  static constexpr uint64_t kProtocolId = 0x41727101980;
  static constexpr uint32_t kActionConnect = 0;
  if (packet.size() < 16) return ErrSniffMismatch();
  const uint64_t id = common::LoadBig64(packet.data());
  if (id != kProtocolId || common::LoadBig32(packet.data() + 8) != kActionConnect)
    return ErrSniffMismatch();
  metadata.protocol = kProtocolBitTorrent;
  return Ok();
}

Status DTLSRecord(const Context&, adapter::InboundContext& metadata,
                  std::span<const uint8_t> packet) {
  static constexpr size_t kHeader = 13;
  if (packet.size() < kHeader) return ErrSniffMismatch();
  switch (packet[0]) {
    case 20:  // change_cipher_spec
    case 21:  // alert
    case 22:  // handshake
    case 23:  // application_data
    case 25:  // tls12_cid (RFC 9146)
      break;
    default:
      return ErrSniffMismatch();
  }
  // Version 0xFEFF is DTLS 1.0, 0xFEFD DTLS 1.2.
  if (packet[1] != 0xfe || (packet[2] != 0xff && packet[2] != 0xfd)) return ErrSniffMismatch();
  metadata.protocol = kProtocolDTLS;
  return Ok();
}

}  // namespace tarvex::common::sniff
