#pragma once

// The listening sockets of the inbounds: a TCP listener with the listen options (fast open,
// Multipath TCP, keep-alive of accepted connections, a socket step before bind) and UDP
// sockets, one of which can read the control data of each datagram.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/error.h"

namespace tarvex::inbound::internal {

namespace asio = boost::asio;

// Runs on the new socket before bind; a failure ends the listen with that failure.
using SocketControl = std::function<Status(int fd, bool v6)>;

struct TcpListenConfig {
  bool multipath = false;
  // Keep-alive idle time and interval of accepted connections; zero leaves the system's.
  std::chrono::seconds keep_alive{600};
  SocketControl control;
  // The executor of each accepted connection, a strand or a single-threaded loop (an engine
  // spreads connections over its loops); null: a new strand of the listener's executor.
  std::function<adapter::Executor()> connection_executor;
  // The port may be shared by further sockets of this listener (`JoinTcp`, SO_REUSEPORT),
  // among which the kernel spreads new connections; it is still refused when anything else
  // holds it. Not for Multipath TCP listeners.
  bool reuse_port = false;
};

// Listens on `local` (an unspecified IPv6 address takes both families). Accepted connections
// are kernel TCP streams, each on a strand or loop of its own. Failures read
// "listen tcp <address>: <step>: <cause>", or the control step's failure as it is.
Result<adapter::ListenerPtr> ListenTcp(adapter::Executor executor, const Destination& local,
                                       const TcpListenConfig& config);

// Another listening socket on the port of `first` (a listener of `ListenTcp` made with
// `reuse_port`), with its options, accepting on `executor`; its connections run on the
// executors `connection_executor` gives (null: a new strand of `executor`).
Result<adapter::ListenerPtr> JoinTcp(adapter::Listener& first, adapter::Executor executor,
                                     std::function<adapter::Executor()> connection_executor);

// A UDP socket bound to `local` on a new strand of `executor`; an unspecified IPv6 address
// takes both families. Failures as for `ListenTcp`, with "listen udp".
Result<asio::ip::udp::socket> ListenUdpSocket(adapter::Executor executor, const Destination& local,
                                              const SocketControl& control);

// A UDP connection over a bound socket that can also read a datagram's control data
// (`ReadWithOOB`). One reader and one writer at a time; `Close` from any thread.
class OOBUdpConn final : public adapter::PacketConn,
                         public std::enable_shared_from_this<OOBUdpConn> {
 public:
  static std::shared_ptr<OOBUdpConn> Create(asio::ip::udp::socket socket);
  ~OOBUdpConn() override;

  struct Datagram {
    size_t size = 0;
    size_t oob_size = 0;
    Destination source;
  };
  // Reads one datagram into `buf` and its control data into `oob` (truncated to its size).
  asio::awaitable<Result<Datagram>> ReadWithOOB(std::span<uint8_t> buf, std::span<uint8_t> oob);

  // PacketConn implementation.
  adapter::Executor GetExecutor() override;
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override;
  void Close() override;
  Destination LocalAddr() const override { return local_; }
  int NativeHandle() const override;

 private:
  explicit OOBUdpConn(asio::ip::udp::socket socket);

  mutable std::mutex mu_;
  asio::ip::udp::socket socket_;  // guarded by mu_ for open/close
  bool closed_ = false;           // guarded by mu_
  int fd_ = -1;
  bool v6_ = false;
  Destination local_;
};

// The datagram's source and destination from `sockaddr` storage.
Destination FromSockaddr(const void* sa, size_t len);

}  // namespace tarvex::inbound::internal
