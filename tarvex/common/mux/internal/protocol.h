#pragma once

// The multiplex protocol's own wire forms, around the session protocols.
//
// Session request, first on a session's connection: version (1 byte: 0, or 1 when padding is
// offered), session protocol (1 byte: 0 smux, 1 yamux, 2 h2mux); version 1 adds the padding
// switch (1 byte) and, when it is on, a big-endian 2-byte length and that many padding bytes.
//
// Stream request, first on each stream: flags (2 bytes, big-endian: 1 UDP, 2 UDP with an address
// on every packet), the destination in the SOCKS 5 address form and its big-endian port. The
// server answers with one status byte before anything else: 0 success, 1 failure followed by
// the message (a varint length and the text). UDP packets on a stream are a big-endian 2-byte
// length and the payload; with addresses each packet starts with its SOCKS 5 address and port.
//
// Padding: with padding on, each direction's first 16 writes on the session connection go out
// as data length (2 bytes), padding length (2 bytes), the data and 256 to 767 padding bytes; a
// write over 65535 bytes is cut into several such records.
//
// Bandwidth exchange (brutal): a stream to `kBrutalExchangeDomain` carries the client's receive
// rate (8 bytes, big-endian, bytes per second); the server answers with a success byte and its
// own receive rate (8 bytes), or 0 and a message.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::common::mux::internal {

namespace asio = boost::asio;

inline constexpr uint8_t kVersion0 = 0;
inline constexpr uint8_t kVersion1 = 1;
inline constexpr uint8_t kProtocolSmux = 0;
inline constexpr uint8_t kProtocolYamux = 1;
inline constexpr uint8_t kProtocolH2Mux = 2;

inline constexpr uint16_t kFlagUDP = 1;
inline constexpr uint16_t kFlagAddr = 2;
inline constexpr uint8_t kStatusSuccess = 0;
inline constexpr uint8_t kStatusError = 1;

inline constexpr std::string_view kBrutalExchangeDomain = "_BrutalBwExchange";
inline constexpr int kFirstPaddings = 16;

struct SessionRequest {
  uint8_t version = kVersion0;
  uint8_t protocol = kProtocolH2Mux;
  bool padding = false;
};

// Appends the request; `padding_length` (256..767 when not given) is used when padding is on.
void AppendSessionRequest(std::vector<uint8_t>& out, const SessionRequest& request,
                          std::optional<uint16_t> padding_length = std::nullopt);
// Failures: the stream's, "unsupported version: " and the number.
asio::awaitable<Result<SessionRequest>> ReadSessionRequest(adapter::Stream& stream);

struct StreamRequest {
  bool udp = false;
  bool packet_addr = false;
  Destination destination;
};

Status AppendStreamRequest(std::vector<uint8_t>& out, const StreamRequest& request);
asio::awaitable<Result<StreamRequest>> ReadStreamRequest(adapter::Stream& stream);

// Reads the server's status byte: success, or "remote error: " and the message.
asio::awaitable<Status> ReadStreamResponse(adapter::Stream& stream);
// Appends a failure answer with `message`.
void AppendErrorResponse(std::vector<uint8_t>& out, std::string_view message);

// Reads one varint-prefixed text of at most 64 KiB.
asio::awaitable<Result<std::string>> ReadVString(adapter::Stream& stream);

// One packet: the address and port when `with_addr`, the length and the payload. Fails for a
// payload over 65535 bytes.
Status AppendPacket(std::vector<uint8_t>& out, bool with_addr, const Destination& dest,
                    std::span<const uint8_t> payload);
// Reads one packet into `buf` (a longer one is truncated): its length and, when `with_addr`,
// its address.
asio::awaitable<Result<std::pair<size_t, Destination>>> ReadPacket(adapter::Stream& stream,
                                                                   bool with_addr,
                                                                   std::span<uint8_t> buf);

void AppendBrutalRequest(std::vector<uint8_t>& out, uint64_t receive_bps);
asio::awaitable<Result<uint64_t>> ReadBrutalRequest(adapter::Stream& stream);
void AppendBrutalResponse(std::vector<uint8_t>& out, bool ok, uint64_t receive_bps,
                          std::string_view message);
// The server's receive rate, or "brutal exchange: " and the server's message.
asio::awaitable<Result<uint64_t>> ReadBrutalResponse(adapter::Stream& stream);

// The padding layer over a session connection (owned).
adapter::StreamPtr NewPaddingStream(adapter::StreamPtr lower);

// A session connection whose first write carries `prefix` (the session request) in front.
adapter::StreamPtr NewPrefixStream(adapter::StreamPtr lower, std::vector<uint8_t> prefix);

}  // namespace tarvex::common::mux::internal
