#pragma once

// A connected UDP socket seen as a stream: each write sends one datagram, each read returns
// one datagram (truncated to the buffer). `Close` may be called from any thread; reads and
// writes run on the socket's strand. Read deadlines are not kept (wrap it, see
// adapter/deadline.h).

#include <memory>
#include <mutex>

#include <boost/asio/ip/udp.hpp>

#include "tarvex/adapter/stream.h"

namespace tarvex::common::dialer {

class UdpStream final : public adapter::Stream, public std::enable_shared_from_this<UdpStream> {
 public:
  // Takes a connected socket.
  static std::shared_ptr<UdpStream> Create(boost::asio::ip::udp::socket socket);
  ~UdpStream() override;

  // Stream implementation.
  adapter::Executor GetExecutor() override;
  boost::asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  boost::asio::awaitable<Status> Write(std::span<const uint8_t> buf) override;
  void Close() override;
  Destination LocalAddr() const override { return local_; }
  Destination RemoteAddr() const override { return remote_; }
  // The descriptor while open, then -1.
  int NativeHandle() const override;

 private:
  explicit UdpStream(boost::asio::ip::udp::socket socket);

  mutable std::mutex mu_;
  boost::asio::ip::udp::socket socket_;  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  Destination local_, remote_;
};

}  // namespace tarvex::common::dialer
