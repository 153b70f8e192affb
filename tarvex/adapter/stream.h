#pragma once

// The engine's two connection abstractions: a byte stream and a packet connection. Every
// layer (TLS, transports, proxy protocols, sniff replay, counters) is itself a Stream or a
// PacketConn that owns the one below it, so any stack composes.
//
// Operations are coroutines on the connection's executor: one coroutine per direction may be
// pending at a time (one reader and one writer). `Close` may be called from any thread, is
// idempotent, and makes pending and later operations end with ErrClosed(); the object stays
// valid while shared owners hold it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/netip.h"

namespace tarvex::adapter {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The stream errors of the catalogue (tarvex/common/errors.h): the clean end of a stream, an
// operation on a connection closed locally, a read or write past its deadline.
using ::tarvex::ErrClosed;
using ::tarvex::ErrEOF;
using ::tarvex::ErrTimeout;

class Stream {
 public:
  virtual ~Stream() = default;

  virtual Executor GetExecutor() = 0;

  // Reads at least one byte into `buf` (which must not be empty). Returns ErrEOF() when the
  // peer has finished sending; never returns 0 bytes on success.
  virtual asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) = 0;
  // Writes every byte of `buf`.
  virtual asio::awaitable<Status> Write(std::span<const uint8_t> buf) = 0;
  // Ends the sending direction (half-close); reads keep working. The default closes.
  virtual asio::awaitable<Status> CloseWrite();
  // Idempotent; thread-safe; cancels pending operations.
  virtual void Close() = 0;

  virtual Destination LocalAddr() const { return {}; }
  virtual Destination RemoteAddr() const { return {}; }

  // Sets the deadline for reads (none: no deadline). Returns false when this stream cannot
  // keep deadlines; wrap it (see deadline.h) to get them.
  virtual bool SetReadDeadline(Deadline deadline) { return false; }

  // The layer below, or nullptr for the lowest one.
  virtual Stream* Lower() { return nullptr; }
  // The socket descriptor of a plain kernel socket at this layer, or -1. Relays use it for
  // splice(2) when both ends are plain sockets. A layer that only watches the bytes (counts
  // them) may pass its lower socket on and take the spliced bytes in `AddSplicedBytes`.
  virtual int NativeHandle() const { return -1; }
  // Bytes a relay moved on `NativeHandle()` past this stream's own reads and writes: `read`
  // taken from it, `written` given to it. Layers that count traffic count them here.
  virtual void AddSplicedBytes(size_t read, size_t written) {}
};

using StreamPtr = std::shared_ptr<Stream>;

// The lowest layer of a stack.
Stream* LowestLayer(Stream* s);

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  virtual Executor GetExecutor() = 0;

  // Reads one packet into `buf`, returning its length and its source (for a client-side
  // connection: the remote that sent it). A packet longer than `buf` is truncated.
  virtual asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) = 0;
  // Sends one packet to `dest`.
  virtual asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                          const Destination& dest) = 0;
  // Idempotent; thread-safe; cancels pending operations.
  virtual void Close() = 0;

  virtual Destination LocalAddr() const { return {}; }
  virtual bool SetReadDeadline(Deadline deadline) { return false; }
  virtual PacketConn* Lower() { return nullptr; }
  virtual int NativeHandle() const { return -1; }
};

using PacketConnPtr = std::shared_ptr<PacketConn>;

// A source of accepted stream connections.
class Listener {
 public:
  virtual ~Listener() = default;

  virtual Executor GetExecutor() = 0;
  // The next accepted connection; ErrClosed() once the listener is closed.
  virtual asio::awaitable<Result<StreamPtr>> Accept() = 0;
  // Idempotent; thread-safe; ends a pending `Accept`.
  virtual void Close() = 0;
  virtual Destination LocalAddr() const = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace tarvex::adapter
