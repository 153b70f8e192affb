#pragma once

// Plain kernel TCP and UDP connections, a TCP listener, and direct dials on loopback or known
// addresses (the engine's dialers build on these).
//
// Each connection's executor must be a strand or a single-threaded context; `DialTcp`,
// `TcpListener::Accept` and `ListenUdp` put every connection on a strand of its own.
// `Close` and `SetReadDeadline` may be called from any thread; `Close` releases the descriptor
// before it returns and does nothing the second time.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarvex/adapter/stream.h"

namespace tarvex::adapter {

namespace internal {
template <class Socket>
class SocketCore;
}  // namespace internal

class TcpStream final : public Stream, public std::enable_shared_from_this<TcpStream> {
 public:
  // Takes a connected socket.
  static std::shared_ptr<TcpStream> Create(asio::ip::tcp::socket socket);
  // What the creator of a connection already knows of it, so that taking it asks the kernel
  // nothing more: an address left invalid is read from the socket, and `no_delay` says the
  // socket has TCP_NODELAY already (an accepted socket inherits its listener's).
  struct Known {
    Destination local;
    Destination remote;
    bool no_delay = false;
  };
  static std::shared_ptr<TcpStream> Create(asio::ip::tcp::socket socket, const Known& known);
  ~TcpStream() override;

  // Stream implementation.
  Executor GetExecutor() override;
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override;
  // Shuts down the sending direction.
  asio::awaitable<Status> CloseWrite() override;
  void Close() override;
  // Unless the creator knew it, the local address is read from the socket when first asked
  // for (a dialed socket's port is the kernel's choice, and most connections are never asked);
  // asked for first once the stream is closed, it is not known.
  Destination LocalAddr() const override;
  Destination RemoteAddr() const override { return remote_; }
  bool SetReadDeadline(Deadline deadline) override;
  // The descriptor while open, then -1.
  int NativeHandle() const override;

  // Receive batching for layers that read records (a read that wakes for every small piece
  // the peer sends costs more CPU per byte than one that wakes for many at once).
  //
  // Sets the socket's receive low-water mark (SO_RCVLOWAT; values below 1 count as 1): the
  // socket reports itself readable once that many bytes are there, or at the end of the stream
  // or an error. Lowering it wakes a pending `WaitReadable` that the bytes already there now
  // satisfy. A `ReadSome` that finds bytes returns them even when they are fewer. A caller that
  // raises the mark above the bytes it needs must lower it again itself when the peer may stop
  // short of it. False when the socket is closed or refused the option.
  bool SetReadLowWater(int bytes);
  // Bytes waiting to be read now (FIONREAD); 0 when closed.
  size_t ReadableBytes();
  // Waits until the socket is readable (see SetReadLowWater), reading nothing. It is a read:
  // it keeps the read deadline, a close ends it with ErrClosed(), and it must not overlap
  // `ReadSome`.
  asio::awaitable<Status> WaitReadable();
  // As `WaitReadable`, for a caller that waits with nothing of its own suspended: starts the
  // wait and returns true; `done` then runs once on the socket's executor with the outcome.
  // Only while no read deadline is set: returns false, starting nothing, otherwise (a deadline
  // set while it waits does not apply to it).
  bool WaitReadableThen(asio::any_completion_handler<void(Status)> done);
  // Waits until the socket can take more bytes, writing nothing. It is a write: a close ends
  // it with ErrClosed(), and it must not overlap `Write`.
  asio::awaitable<Status> WaitWritable();
  // Moves up to `len` bytes between the socket and a pipe with splice(2), without blocking:
  // from the socket into `pipe_fd` (a write end) when `to_pipe`, else from `pipe_fd` (a read
  // end) into the socket. The call runs while the socket cannot be closed, so its descriptor
  // number cannot meanwhile name another file. Returns what splice(2) returns; -1 with errno
  // EBADF once the socket is closed.
  ssize_t Splice(int pipe_fd, size_t len, bool to_pipe);
  // Reads what the socket holds now into `buf`, without blocking and without a turn of the
  // event loop, under the same guard as `Splice`. Returns what recv(2) returns (-1 with errno
  // EAGAIN when nothing is there); -1 with errno EBADF once the socket is closed.
  ssize_t ReceiveNow(std::span<uint8_t> buf);

 private:
  TcpStream(asio::ip::tcp::socket socket, const Known& known);

  // Reads and writes the kernel completes at once are made in the call, without a turn of the
  // event loop; after kInlineCalls of them in a row the next one takes that turn anyway, so that
  // a connection whose peer keeps up cannot hold its loop.
  static constexpr int kInlineCalls = 16;

  std::unique_ptr<internal::SocketCore<asio::ip::tcp::socket>> core_;
  mutable std::once_flag local_once_;
  mutable Destination local_;  // set once, under local_once_, unless known from the start
  const bool local_known_;
  Destination remote_;
  // In a row so far; each used by the one reader or writer at a time.
  int inline_reads_ = 0;
  int inline_writes_ = 0;
  // Whether a write came since the last read began (the reader and the writer may run apart).
  std::atomic<bool> wrote_{false};
};

class UdpPacketConn final : public PacketConn, public std::enable_shared_from_this<UdpPacketConn> {
 public:
  // Takes an open (bound or connected) socket.
  static std::shared_ptr<UdpPacketConn> Create(asio::ip::udp::socket socket);
  ~UdpPacketConn() override;

  // PacketConn implementation.
  Executor GetExecutor() override;
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(std::span<uint8_t> buf) override;
  // `dest` must hold an address; an IPv4 address is sent as IPv4-mapped on an IPv6 socket.
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override;
  void Close() override;
  Destination LocalAddr() const override { return local_; }
  bool SetReadDeadline(Deadline deadline) override;
  int NativeHandle() const override;

 private:
  explicit UdpPacketConn(asio::ip::udp::socket socket);

  std::unique_ptr<internal::SocketCore<asio::ip::udp::socket>> core_;
  Destination local_;
  bool v6_ = false;
};

class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  // Listens on `local` (an address; port 0 picks a free port).
  static Result<std::shared_ptr<TcpListener>> Listen(Executor executor, const Destination& local);
  ~TcpListener() override;

  // Listener implementation.
  Executor GetExecutor() override;
  // Each accepted connection gets a strand of its own.
  asio::awaitable<Result<StreamPtr>> Accept() override;
  void Close() override;
  Destination LocalAddr() const override { return local_; }

 private:
  explicit TcpListener(asio::ip::tcp::acceptor acceptor);

  std::mutex mu_;
  asio::ip::tcp::acceptor acceptor_;  // guarded by mu_
  bool closed_ = false;
  Destination local_;
};

// Puts `fd` into `socket` (closed): a stream socket of `protocol` that this process just made
// with socket(2) or accept4(2), already non-blocking (SOCK_NONBLOCK). Asio is told both, as
// when it opens or accepts a socket itself, so that it neither switches the socket to
// non-blocking once more (an ioctl before its first wait) nor takes the descriptor for a
// possible duplicate (which it removes from its event set one by one before closing). On
// failure `fd` is closed.
Status AdoptNewSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol, int fd);

// Connects to `dest` (an address) on a new strand of `executor`. Failures read
// "dial tcp " + dest + ": " + the cause.
asio::awaitable<Result<std::shared_ptr<TcpStream>>> DialTcp(Executor executor, Destination dest);

// A UDP socket bound to `local` (an address; port 0 picks a free port) on a new strand.
Result<std::shared_ptr<UdpPacketConn>> ListenUdp(Executor executor, const Destination& local);

}  // namespace tarvex::adapter
