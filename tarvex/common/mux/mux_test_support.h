#pragma once

// Test support for the multiplex and UDP-over-TCP layers (header-only; tests and benchmarks
// only): a logger that keeps its lines, an echo router that records what it was handed, a
// loopback TCP server that hands every connection to a router, and a threaded runner.

#include <atomic>
#include <future>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/adapter/conn.h"
#include "tarvex/adapter/context.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/mux/mux.h"
#include "tarvex/log/logger.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/bytes_test_support.h"

namespace tarvex::common::mux::testing {

namespace asio = boost::asio;

// Bytes given as numbers, as a string.
inline std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}
using tarvex::testing::Bytes;
inline std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
inline std::string Text(std::span<const uint8_t> v, size_t n) {
  return std::string(v.begin(), v.begin() + static_cast<ptrdiff_t>(n));
}

inline Destination Loopback(uint16_t port) { return Destination(IPAddr::V4(127, 0, 0, 1), port); }

class CaptureLogger final : public log::ContextLogger {
 public:
  CaptureLogger() : ContextLogger(&gate_) {}
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(const std::string& line) {
    std::lock_guard lock(mu_);
    for (auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

 protected:
  void Write(const Context*, log::Level, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(message));
  }

 private:
  inline static std::atomic<int> gate_{log::kLevelTrace};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Echoes streams until their end and packets back to their source; records every hand-over.
// Streams to the host "refuse.test" are refused with "refused" through the handshake report.
class EchoRouter final : public adapter::ConnectionRouter {
 public:
  asio::awaitable<Status> RouteConnection(Context ctx, adapter::StreamPtr conn,
                                          adapter::InboundContext metadata) override {
    Record(ctx, metadata);
    if (metadata.destination.fqdn == "refuse.test") {
      co_return co_await adapter::ReportHandshakeFailure(conn.get(), Error::New("refused"));
    }
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
      auto n = co_await conn->ReadSome(buf);
      if (!n.ok()) break;
      auto st = co_await conn->Write(std::span<const uint8_t>(buf.data(), *n));
      if (!st.ok()) break;
    }
    (void)co_await conn->CloseWrite();
    co_return Ok();
  }
  asio::awaitable<Status> RoutePacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                                adapter::InboundContext metadata) override {
    Record(ctx, metadata, true);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto got = co_await conn->ReadFrom(buf);
      if (!got.ok()) break;
      auto st =
          co_await conn->WriteTo(std::span<const uint8_t>(buf.data(), got->first), got->second);
      if (!st.ok()) break;
    }
    conn->Close();
    co_return Ok();
  }

  struct Seen {
    adapter::InboundContext metadata;
    std::shared_ptr<adapter::InboundContext> held;  // the record the context holds
    bool packet = false;
  };
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Record(const Context& ctx, const adapter::InboundContext& metadata, bool packet = false) {
    std::lock_guard lock(mu_);
    seen_.push_back({metadata, adapter::ContextFrom(ctx), packet});
  }
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Accepts loopback TCP connections and routes each through `router` as a connection to
// `destination`. Counts them; the last routing failure is kept.
class LoopbackServer {
 public:
  LoopbackServer(asio::io_context& io, std::shared_ptr<adapter::ConnectionRouter> router,
                 Destination destination = SessionDestination())
      : state_(std::make_shared<State>()) {
    state_->router = std::move(router);
    state_->destination = std::move(destination);
    auto listener = adapter::TcpListener::Listen(io.get_executor(), Loopback(0));
    state_->listener = std::move(listener).value();
    port_ = state_->listener->LocalAddr().port;
    asio::co_spawn(io, AcceptLoop(state_), asio::detached);
  }
  ~LoopbackServer() { state_->listener->Close(); }

  uint16_t port() const { return port_; }
  int connections() const { return state_->connections.load(); }
  std::string last_error() {
    std::lock_guard lock(state_->mu);
    return state_->last_error;
  }

 private:
  struct State {
    std::shared_ptr<adapter::ConnectionRouter> router;
    Destination destination;
    std::shared_ptr<adapter::TcpListener> listener;
    std::atomic<int> connections{0};
    std::mutex mu;
    std::string last_error;
  };
  static asio::awaitable<void> Serve(std::shared_ptr<State> state, adapter::StreamPtr conn) {
    adapter::InboundContext metadata;
    metadata.source = conn->RemoteAddr();
    metadata.destination = state->destination;
    auto st = co_await state->router->RouteConnection(Context(), conn, metadata);
    conn->Close();
    if (!st.ok()) {
      std::lock_guard lock(state->mu);
      state->last_error = st.error().message();
    }
  }
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<State> state) {
    for (;;) {
      auto conn = co_await state->listener->Accept();
      if (!conn.ok()) co_return;
      ++state->connections;
      auto ex = (*conn)->GetExecutor();
      asio::co_spawn(ex, Serve(state, std::move(conn).value()), asio::detached);
    }
  }
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

// Dials 127.0.0.1:`port` whatever the destination.
inline DialFunc TcpDialFunc(uint16_t port) {
  return [port](Context, std::string_view,
                Destination) -> asio::awaitable<Result<adapter::StreamPtr>> {
    auto conn = co_await adapter::DialTcp(co_await asio::this_coro::executor, Loopback(port));
    if (!conn.ok()) co_return conn.error();
    co_return adapter::StreamPtr(std::move(conn).value());
  };
}

// Runs `io` on `threads` threads while the caller waits for futures; stops and joins at the
// end of its life.
class ThreadedRun {
 public:
  ThreadedRun(asio::io_context& io, int threads) : io_(io), guard_(io.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ThreadedRun() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

 private:
  asio::io_context& io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

using tarvex::testing::RunUntilDone;

}  // namespace tarvex::common::mux::testing
