#pragma once

// Test support for the HTTP client: a dialer pinned to loopback and a request builder.

#include <atomic>
#include <string>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/httpclient/client.h"

namespace tarvex::common::httpclient::testing {

namespace asio = boost::asio;

// Dials every host on 127.0.0.1 at the requested port, as a resolver pinned to loopback would.
class LoopbackDialer final : public adapter::Dialer {
 public:
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view network,
                                                          Destination destination) override {
    ++dials;
    last_network = std::string(network);
    auto executor = co_await asio::this_coro::executor;
    auto conn = co_await adapter::DialTcp(executor,
                                          Destination(IPAddr::V4(127, 0, 0, 1), destination.port));
    if (!conn.ok()) co_return conn.error();
    co_return adapter::StreamPtr(*conn);
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination) override {
    co_return Error::New("unused");
  }
  std::atomic<int> dials{0};
  std::string last_network;
};

inline Request Get(std::string url, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

}  // namespace tarvex::common::httpclient::testing
