#pragma once

// Small I/O helpers for the proxy protocol clients: exact reads, tying a handshake to its
// context, and a packet connection seen as a connected datagram stream.

#include <span>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"

// Coroutine forms of TVX_RETURN_IF_ERROR and TVX_ASSIGN_OR_RETURN.
#ifndef TVX_CO_RETURN_IF_ERROR
#define TVX_CO_RETURN_IF_ERROR(expr)                            \
  do {                                                          \
    auto&& tvx_co_status_ = (expr);                             \
    if (!tvx_co_status_.ok()) co_return tvx_co_status_.error(); \
  } while (0)
#define TVX_CO_ASSIGN_OR_RETURN(lhs, expr) \
  TVX_CO_ASSIGN_OR_RETURN_IMPL_(TVX_CONCAT_(tvx_co_result_, __LINE__), lhs, expr)
#define TVX_CO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) co_return tmp.error();               \
  lhs = std::move(tmp).value()
#endif

namespace tarvex::socks {

namespace asio = boost::asio;

// The base of a layer that owns the stream below and passes down what it does not change:
// the executor, the half-close and close, the addresses, read deadlines and `Lower`.
class LayeredStream : public adapter::Stream {
 public:
  explicit LayeredStream(adapter::StreamPtr lower) : lower_(std::move(lower)) {}

  // Stream implementation (part).
  adapter::Executor GetExecutor() override { return lower_->GetExecutor(); }
  asio::awaitable<Status> CloseWrite() override { co_return co_await lower_->CloseWrite(); }
  void Close() override { lower_->Close(); }
  Destination LocalAddr() const override { return lower_->LocalAddr(); }
  Destination RemoteAddr() const override { return lower_->RemoteAddr(); }
  bool SetReadDeadline(adapter::Deadline deadline) override {
    return lower_->SetReadDeadline(deadline);
  }
  Stream* Lower() override { return lower_.get(); }

 protected:
  const adapter::StreamPtr lower_;
};

// Reads exactly `buf.size()` bytes. An end of stream before the first byte is ErrEOF(); one
// after it is "unexpected EOF". Other read failures are returned as they are.
asio::awaitable<Status> ReadFull(adapter::Stream& stream, std::span<uint8_t> buf);

// Closes `stream` when `ctx` becomes done, as long as the registration lives; used around a
// handshake so that cancelling the dial also ends the pending reads and writes.
[[nodiscard]] DoneRegistration CloseOnDone(const Context& ctx, adapter::StreamPtr stream);

// The failure to report for a handshake that ended with `error`: the context's reason when it
// is done (the handshake's own error is then only an effect of the close), else `error`.
Error HandshakeError(const Context& ctx, Error error);

// A packet connection bound to one destination, seen as a datagram stream: each write sends one
// packet to `destination`, each read returns the payload of one packet (empty packets are
// skipped; a packet longer than the buffer is truncated). Takes ownership of `conn`.
adapter::StreamPtr NewBoundPacketStream(adapter::PacketConnPtr conn, Destination destination);

// A datagram stream (one write = one packet, one read = one packet) seen as a packet
// connection that talks to the stream's one peer: writes ignore their destination; reads report
// `remote` as the source. Takes ownership of `stream`.
adapter::PacketConnPtr NewStreamPacketConn(adapter::StreamPtr stream, Destination remote);

}  // namespace tarvex::socks
