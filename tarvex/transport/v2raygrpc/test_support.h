#pragma once

// Test support for the gRPC tunnel transports (tests only): running a coroutine on an
// io_context that other work (shared HTTP/2 sessions) keeps busy, a dialer that counts its
// connections, and the python3-grpcio peer.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "tarvex/transport/v2ray/test_support.h"

namespace tarvex::transport::grpctesting {

namespace asio = boost::asio;

// Runs `task` on `io` until it has finished, however much other work `io` still has.
template <class T>
T RunUntil(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out = std::move(value);
    io.stop();
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Lets the work left on `io` wind down (after the transports were closed).
inline void Drain(asio::io_context& io) {
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
}

// Counts the connections it opens.
class CountingDialer final : public adapter::Dialer {
 public:
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination dest) override {
    ++dials;
    co_return co_await inner_.DialContext(ctx, network, dest);
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination dest) override {
    co_return co_await inner_.ListenPacket(ctx, dest);
  }
  std::atomic<int> dials{0};

 private:
  testing::TcpDialer inner_;
};

// The python3-grpcio peer (testdata/grpc_peer.py of the v2raygrpc package), relative to a test's
// working folder (its package folder).
inline std::string PeerScript(const std::string& package_dir_to_grpc = ".") {
  return package_dir_to_grpc + "/testdata/grpc_peer.py";
}

// Whether the system python has grpcio and protobuf (installed by scripts/install-deps.sh).
inline bool HavePeer() {
  return std::system("/usr/bin/python3 -c 'import grpc, google.protobuf' >/dev/null 2>&1") == 0;
}

}  // namespace tarvex::transport::grpctesting
