#pragma once

// The UDP side of a QUIC connection: an engine packet connection, or a connected UDP socket of
// our own read and written in batches (recvmmsg/sendmmsg). Used on one strand only.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::common::quic::internal {

namespace asio = boost::asio;

// Datagrams larger than this are not taken (our transport parameters ask for less).
inline constexpr size_t kMaxDatagram = 2048;
// Datagrams read or written in one batch.
inline constexpr size_t kBatch = 16;

class PacketIO {
 public:
  virtual ~PacketIO() = default;
  // Waits for at least one datagram from the server; sets `sizes` to the lengths of the ones
  // read into `bufs` (each kMaxDatagram bytes, kBatch of them).
  virtual asio::awaitable<Status> Receive(std::vector<std::vector<uint8_t>>& bufs,
                                          std::vector<size_t>& sizes) = 0;
  // Sends the datagrams, in order.
  virtual asio::awaitable<Status> Send(const std::vector<std::span<const uint8_t>>& packets) = 0;
  // Ends pending and later operations.
  virtual void Close() = 0;
  virtual Destination LocalAddr() const = 0;
  virtual Destination RemoteAddr() const = 0;
};

// Over an engine packet connection. Answers from other sources than an address `remote` are
// dropped.
std::unique_ptr<PacketIO> NewEnginePacketIO(adapter::PacketConnPtr conn, Destination remote);

// Over a UDP socket connected to `remote` (an address), on `executor`.
Result<std::unique_ptr<PacketIO>> NewSocketPacketIO(const adapter::Executor& executor,
                                                    const Destination& remote);

}  // namespace tarvex::common::quic::internal
