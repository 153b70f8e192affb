#pragma once

// The dns outbound: it answers the DNS queries of the connections routed to it through the
// engine's DNS router (`Router::Exchange`) instead of forwarding them. It opens no connections
// of its own.
//
// Streams carry DNS over TCP framing (a 2-byte big-endian length before each message). Each
// query is resolved on a task of its own, so answers may come in another order than the
// queries; each answer is one write. An answer that does not fit the 16382 bytes of a frame
// buffer is truncated (records dropped, TC set). A zero length ends the stream with "format
// error"; a read or unpack failure ends it with that failure; a failed exchange or write loses
// only that query's answer. When the client ends its sending side, the answers still being
// resolved are written first (for up to 10 seconds), then the stream ends with ErrEOF().
//
// At most 64 queries of one connection are resolved at a time; the reader waits for one to
// finish before it reads the next.
//
// Packet connections answer each datagram with one datagram to its source, truncated (TC set)
// to 512 bytes or the query's larger EDNS0 payload size. Datagrams that a wrapper already
// holds (sniffed) are served first. A read or unpack failure, or a failed exchange or write of
// any query, ends the packet connection with that failure; 10 seconds without a datagram or an
// answer end it with `ErrDeadlineExceeded()`.
//
// Every query is resolved with a private copy of the connection's metadata in its context,
// with `destination` cleared.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tarvex/adapter/router.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/dns/message/message.h"
#include "tarvex/outbound/outbound.h"

namespace tarvex::outbound::dns {

// A packet connection layer that counts the bytes read through it can offer its counters:
// the dns outbound feeds each datagram's length to every counter of every layer it finds.
class PacketReadCounting {
 public:
  virtual ~PacketReadCounting() = default;
  virtual std::vector<std::function<void(int64_t)>> ReadCounters() = 0;
};

class DNS final : public OutboundAdapter {
 public:
  static constexpr size_t kStreamBufferSize = 16384;
  static constexpr size_t kMaxStreamMessage = kStreamBufferSize - 2;
  static constexpr size_t kPacketBufferSize = 16384;
  static constexpr size_t kMinUdpSize = 512;
  // Room left in front of an answer datagram for the headers of connection wrappers.
  static constexpr size_t kPacketFrontHeadroom = 1024;
  static constexpr std::chrono::seconds kDefaultIdleTimeout{10};

  DNS(adapter::Router* router, std::string tag);

  // Dialer implementation: both fail with "invalid argument".
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;

  // Outbound implementation; see the file comment. Both close the connection before returning.
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override;
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::InboundContext metadata) override;

  // For tests: the idle time-out of packet connections.
  void set_idle_timeout(std::chrono::steady_clock::duration timeout) { idle_timeout_ = timeout; }

 private:
  std::chrono::steady_clock::duration idle_timeout_ = kDefaultIdleTimeout;
};

// The size limit of a UDP answer to `query`: its EDNS0 payload size when larger than 512,
// else 512.
size_t UdpAnswerLimit(const tarvex::dns::message::Message& query);

// Packs `msg`; when the result is longer than `limit`, drops records from the end (additional
// records first, then authority, then answer; the OPT record is kept) until it fits and sets
// TC. Fails when the message cannot be packed, or does not fit even without records.
Result<std::vector<uint8_t>> PackTruncated(tarvex::dns::message::Message msg, size_t limit);

// Registers the "dns" constructor in the outbound registry. Thread-safe, idempotent.
void RegisterDNS();

}  // namespace tarvex::outbound::dns
