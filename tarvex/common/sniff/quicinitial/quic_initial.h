#pragma once

// Recognises the first packet of a QUIC connection: removes the Initial packet protection
// that every client applies with keys derived from the packet's own Destination Connection ID
// (RFC 9001 §5 for version 1, RFC 9369 for version 2, draft-ietf-quic-tls-29), collects the
// CRYPTO frames, joins them into the TLS ClientHello, reads its server name and guesses which
// QUIC implementation sent it. Pure functions over bytes: no I/O, no state of their own.
//
// A ClientHello that does not fit into one packet ends the first call with
// ErrNeedMorePacket(); the caller reads one more packet of the flow and calls again with the
// same `Metadata`, whose `sniff_context` carries the first packet's fragments.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/ja3/client_hello.h"

namespace tarvex::common::sniff::quicinitial {

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr uint32_t kVersion2 = 0x6b3343cf;
inline constexpr uint32_t kVersionDraft29 = 0xff00001d;

inline constexpr uint8_t kFramePadding = 0x00;
inline constexpr uint8_t kFramePing = 0x01;
inline constexpr uint8_t kFrameAck = 0x02;
inline constexpr uint8_t kFrameAckECN = 0x03;
inline constexpr uint8_t kFrameCrypto = 0x06;
inline constexpr uint8_t kFrameConnectionClose = 0x1c;

// One CRYPTO frame: its stream offset, its stated length and its data.
struct CryptoFragment {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::vector<uint8_t> payload;
};

// What the sniffer keeps between two packets of one flow.
struct SniffContext {
  std::vector<CryptoFragment> fragments;
};

// The fields of a connection's metadata that the sniffer reads and writes.
struct Metadata {
  std::string protocol;  // "quic" once a packet decrypted and its frames parsed
  std::string domain;    // the ClientHello's server name (may be empty)
  std::string client;    // "chromium", "safari", "firefox", "quic-go" or "unknown"
  // Fragments of an earlier packet whose hello was incomplete; consumed by the next call.
  std::shared_ptr<const SniffContext> sniff_context;
};

// The fragmented-hello failure.
using ::tarvex::ErrNeedMorePacket;

// Sniffs one packet. On success `protocol` is "quic", `domain` the server name and `client`
// set (kept when an earlier call of the flow already set it). On ErrNeedMorePacket()
// `protocol` is "quic", `client` "chromium" and `sniff_context` holds every fragment so far.
// On any other failure `metadata` is unchanged: qtls::ErrSniffEOF() for a field cut short, the
// invalid-argument error for a length beyond the packet, an unknown frame or CRYPTO data past
// the plaintext, "bad type byte", "bad version", "bad packet type", "bad destination
// connection id length", or the AEAD's failure when the packet does not authenticate.
Status QUICClientHello(std::span<const uint8_t> packet, Metadata& metadata);

// The pieces, in the order the sniffer uses them.

// Client Initial keys for `version` (one of the three above) and the Destination Connection ID.
struct InitialKeys {
  std::array<uint8_t, 16> hp{};
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 12> iv{};
};
Result<InitialKeys> DeriveClientInitialKeys(uint32_t version, std::span<const uint8_t> dcid);

// A client Initial with header and payload protection removed.
struct InitialPacket {
  uint32_t version = 0;
  uint64_t packet_number = 0;
  // The unprotected header (packet number included), then the plaintext, then the 16 bytes
  // that held the tag.
  std::vector<uint8_t> buffer;
  size_t header_length = 0;
  size_t plaintext_length = 0;

  std::span<const uint8_t> Header() const { return {buffer.data(), header_length}; }
  std::span<const uint8_t> Plaintext() const {
    return {buffer.data() + header_length, plaintext_length};
  }
};
// Parses the long header, removes header protection and decrypts the payload. Bytes after
// the packet (coalesced packets) are ignored.
Result<InitialPacket> OpenInitial(std::span<const uint8_t> packet);

// A CRYPTO frame whose data is a view into the plaintext it was read from.
struct FragmentView {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::span<const uint8_t> data;
};
// The frames of a plaintext: every frame's type byte in order (each PADDING byte counts as a
// frame) and the CRYPTO frames in order.
struct Frames {
  std::vector<uint8_t> types;
  std::vector<FragmentView> crypto;
};
Result<Frames> ParseFrames(std::span<const uint8_t> plaintext);

// One TLS handshake record for the ClientHello parser: type 22, version 0x0303, the low 16
// bits of the sum of all fragment lengths, then the data of the fragments in stream order
// from offset 0 (at each offset the first fragment in list order with data). A gap or an
// overlap ends the chain.
std::vector<uint8_t> JoinClientHello(std::span<const FragmentView> fragments);

// The hello that the quic-go library sends, extension types in ascending order.
const ja3::ClientHello& QuicGoFingerprint();

// The client kind from this packet's frame types and its parsed hello.
std::string GuessClient(std::span<const uint8_t> frame_types, const ja3::ClientHello& hello);

// Builds a protected client Initial, for tests, benchmarks and fuzz seeds.
struct InitialSpec {
  uint32_t version = kVersion1;
  std::vector<uint8_t> dcid;
  std::vector<uint8_t> scid;
  std::vector<uint8_t> token;
  uint64_t packet_number = 0;    // must fit in packet_number_length bytes
  int packet_number_length = 4;  // 1 to 4
  std::vector<uint8_t> payload;  // the frames
};
Result<std::vector<uint8_t>> SealInitial(const InitialSpec& spec);

}  // namespace tarvex::common::sniff::quicinitial
