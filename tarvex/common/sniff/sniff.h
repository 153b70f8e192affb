#pragma once

// Protocol sniffing: recognises the application protocol of a connection from its first bytes
// (streams) or its first packet (packet connections) and fills in the `protocol`, `domain` and
// `client` fields of the connection's `InboundContext`.
//
// Every sniffer is a plain function over bytes. It returns success when it recognised its
// protocol and has set its fields; on failure it leaves the record unchanged (QUICClientHello
// excepted, see below) and returns:
//   - ErrSniffMismatch() for bytes of another protocol;
//   - ErrSniffEOF() when the bytes end before the sniffer could decide;
//   - the error of the parser it uses (TLS, HTTP, DNS), whose texts are its own.
// A stream sniffer sees every byte received so far, from the first; it is called again with more
// bytes after a failure, so an incomplete message simply fails (usually with ErrSniffEOF()).
//
// The drivers `PeekStream` and `PeekPacket` run a list of sniffers in order; the first success
// wins, and when every sniffer fails they return the joined errors (see Error::Join).
//
// Nothing is kept between calls except what QUICClientHello stores in the record's
// `sniff_context`. All functions may run on any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "tarvex/adapter/inbound_context.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"

namespace tarvex::common::sniff {

// Protocol names written to `InboundContext::protocol`.
inline constexpr char kProtocolTLS[] = "tls";
inline constexpr char kProtocolHTTP[] = "http";
inline constexpr char kProtocolDNS[] = "dns";
inline constexpr char kProtocolSSH[] = "ssh";
inline constexpr char kProtocolBitTorrent[] = "bittorrent";
inline constexpr char kProtocolSTUN[] = "stun";
inline constexpr char kProtocolDTLS[] = "dtls";
inline constexpr char kProtocolQUIC[] = "quic";

// Client names written to `InboundContext::client` by QUICClientHello.
inline constexpr char kClientChromium[] = "chromium";
inline constexpr char kClientSafari[] = "safari";
inline constexpr char kClientFirefox[] = "firefox";
inline constexpr char kClientQuicGo[] = "quic-go";
inline constexpr char kClientUnknown[] = "unknown";

// The sniffers' failures: ErrSniffMismatch() ("Invalid argument") for bytes of another
// protocol, ErrSniffEOF() ("EOF") when the bytes end before the sniffer could decide, and
// ErrNeedMorePacket() when the first packet's ClientHello is incomplete (the caller reads one
// more packet of the flow and calls QUICClientHello again with the same record).
using ::tarvex::ErrNeedMorePacket;
using ::tarvex::ErrSniffEOF;
using ::tarvex::ErrSniffMismatch;

// (context, record, every byte received so far) → success or failure.
using StreamSniffer =
    std::function<Status(const Context&, adapter::InboundContext&, std::span<const uint8_t>)>;
// (context, record, one packet) → success or failure.
using PacketSniffer =
    std::function<Status(const Context&, adapter::InboundContext&, std::span<const uint8_t>)>;

// The read timeout PeekStream uses when given a timeout of zero.
inline constexpr std::chrono::milliseconds kDefaultPeekTimeout{300};

// Reads from `conn` into `buffer` and runs `sniffers` after each read, until one succeeds.
// `length` holds how many bytes at the front of `buffer` are already filled (normally 0) and is
// advanced by every read: whatever happens, `buffer[0, length)` holds every byte read, for the
// caller to replay.
//
// Each pass sets `conn`'s read deadline to the call's deadline (now + `timeout`, 300 ms for a
// zero timeout), reads once into the free space, clears the deadline and runs every sniffer
// over all buffered bytes. Failures:
//   - "set read deadline: " + cause when `conn` cannot keep read deadlines (wrap it with
//     adapter::WithReadDeadline first);
//   - "read payload: " + cause when the first read fails (adapter::ErrTimeout() when the client
//     sends nothing in time, adapter::ErrEOF() when it closed);
//   - the joined errors of the last pass's sniffers when a later read fails: the deadline
//     passed, the peer closed, or the buffer is full.
// `ctx` is handed to the sniffers; the deadline, not `ctx`, bounds the wait.
boost::asio::awaitable<Status> PeekStream(Context ctx, adapter::InboundContext& metadata,
                                          adapter::Stream& conn, std::span<uint8_t> buffer,
                                          size_t& length, std::chrono::nanoseconds timeout,
                                          std::span<const StreamSniffer> sniffers);

// Runs `sniffers` in order on `packet`; the first success ends the call. When all fail, their
// joined errors.
Status PeekPacket(const Context& ctx, adapter::InboundContext& metadata,
                  std::span<const uint8_t> packet, std::span<const PacketSniffer> sniffers);

// Stream sniffers.

// A TLS ClientHello (RFC 8446 §4.1.2) in handshake records (RFC 8446 §5.1), which may be split
// over several records: `protocol` "tls", `domain` the server_name host name (RFC 6066; empty
// when absent). Failures: ErrSniffEOF() while the hello is incomplete; "tls: ..." texts for records
// that are not a ClientHello (carrying std::errc::invalid_argument) or a hello that does not
// parse.
Status TLSClientHello(const Context& ctx, adapter::InboundContext& metadata,
                      std::span<const uint8_t> data);

// An HTTP/1.x request head (RFC 9112: request line and field lines up to the empty line):
// `protocol` "http", `domain` the host of an absolute request target (or the authority of a
// CONNECT request), else of the Host field, without its port; an IP address in its canonical
// text (IPv6 without brackets). The head may use all of `data`. Failures: ErrSniffEOF() while the
// head is incomplete; "http: ..." texts for a malformed head (carrying
// std::errc::invalid_argument).
Status HTTPHost(const Context& ctx, adapter::InboundContext& metadata,
                std::span<const uint8_t> data);

// DNS over a stream (RFC 1035 §4.2.2): a 16-bit length, then one message that
// DomainNameQuery recognises: `protocol` "dns". A length of 0 is ErrSniffMismatch(); a
// message cut short ErrSniffEOF().
Status StreamDomainNameQuery(const Context& ctx, adapter::InboundContext& metadata,
                             std::span<const uint8_t> data);

// An SSH identification line (RFC 4253 §4.2) "SSH-2.0-...": `protocol` "ssh", `client` the text
// after "SSH-2.0-" up to the end of the line (a last line without line feed counts; a carriage
// return before the line feed is dropped).
Status SSH(const Context& ctx, adapter::InboundContext& metadata, std::span<const uint8_t> data);

// A BitTorrent peer handshake (BEP 3), byte 19 then "BitTorrent protocol": `protocol`
// "bittorrent".
Status BitTorrent(const Context& ctx, adapter::InboundContext& metadata,
                  std::span<const uint8_t> data);

// Packet sniffers.

// A DNS message (RFC 1035) whose first question is of class IN and names a valid domain name:
// `protocol` "dns". The query name is not copied into `domain`.
Status DomainNameQuery(const Context& ctx, adapter::InboundContext& metadata,
                       std::span<const uint8_t> packet);

// A QUIC client Initial: `protocol` "quic", `domain` the ClientHello's server name, `client`
// the guessed implementation. A hello that needs a second packet fails with
// ErrNeedMorePacket() and sets `protocol` "quic", `client` "chromium" and `sniff_context`; the
// next call with the same record joins both packets.
Status QUICClientHello(const Context& ctx, adapter::InboundContext& metadata,
                       std::span<const uint8_t> packet);

// A STUN message header (RFC 5389 §6): `protocol` "stun".
Status STUNMessage(const Context& ctx, adapter::InboundContext& metadata,
                   std::span<const uint8_t> packet);

// A uTP packet (BEP 29): `protocol` "bittorrent". A WireGuard handshake initiation (148 bytes
// beginning 01 00 00 00), which has the shape of a uTP data packet, is not taken as uTP.
Status UTP(const Context& ctx, adapter::InboundContext& metadata, std::span<const uint8_t> packet);

// A UDP tracker connect request (BEP 15): `protocol` "bittorrent".
Status UDPTracker(const Context& ctx, adapter::InboundContext& metadata,
                  std::span<const uint8_t> packet);

// A DTLS 1.0 or 1.2 record header (RFC 6347 §4.1): `protocol` "dtls".
Status DTLSRecord(const Context& ctx, adapter::InboundContext& metadata,
                  std::span<const uint8_t> packet);

}  // namespace tarvex::common::sniff
