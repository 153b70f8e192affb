#pragma once

// Helpers for the inbound tests: a logger that keeps its lines, running coroutines, blocking
// loopback clients, and routers that record what they are given.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/adapter/handlers.h"
#include "tarvex/adapter/relay_hand_off.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/bufio/copy.h"
#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/inbound/inbound_adapter.h"
#include "tarvex/log/factory.h"
#include "tarvex/log/logger.h"
#include "tarvex/option/inbound.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/bytes_test_support.h"
#include "tarvex/testing/loopback_test_support.h"

namespace tarvex::inbound::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using tarvex::testing::Bytes;

// Keeps every line written.
class CaptureWriter : public log::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Whether some line contains `text`, waiting up to `wait` for it.
  bool Has(std::string_view text, std::chrono::milliseconds wait = 2000ms) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  size_t Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

struct TestLog {
  std::shared_ptr<CaptureWriter> writer = std::make_shared<CaptureWriter>();
  std::shared_ptr<log::ObservableFactory> factory;
  std::shared_ptr<log::ContextLogger> logger;

  TestLog() {
    log::Formatter formatter;
    formatter.disable_colors = true;
    formatter.disable_timestamp = true;
    factory = log::NewDefaultFactory(Context(), formatter, writer, "", nullptr, false);
    factory->SetLevel(log::kLevelDebug);
    logger = factory->NewLogger("inbound/test");
  }
};

// A context whose registry carries `pool`.
inline Context ContextWithPool(common::IoPool& pool) {
  auto registry = std::make_shared<ServiceRegistry>();
  registry->Register<common::IoPool>(std::shared_ptr<common::IoPool>(&pool, [](auto*) {}));
  return WithRegistry(Context(), registry);
}

using tarvex::testing::RunTask;

inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A blocking TCP client on loopback with a receive time limit.
class Client {
 public:
  explicit Client(const Destination& server) {
    bool v6 = server.addr.Is6();
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_storage sa{};
    socklen_t len;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(server.port);
      std::memcpy(&in6->sin6_addr, server.addr.data(), 16);
      len = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&sa);
      in->sin_family = AF_INET;
      in->sin_port = htons(server.port);
      std::memcpy(&in->sin_addr, server.addr.data(), 4);
      len = sizeof *in;
    }
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  }
  ~Client() { Close(); }
  bool connected() const { return connected_; }
  void Send(std::string_view s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Exactly `n` bytes, or fewer when the peer ends or the time limit passes.
  std::string Recv(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // Until the peer ends.
  std::string RecvAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // Reads until `marker` has arrived (or the peer ends).
  std::string RecvUntil(std::string_view marker) {
    std::string out;
    char c;
    while (out.find(marker) == std::string::npos) {
      if (::recv(fd_, &c, 1, 0) != 1) break;
      out.push_back(c);
    }
    return out;
  }
  // Whether the peer closed (EOF or reset) within the time limit.
  bool PeerClosed() {
    char c;
    ssize_t r = ::recv(fd_, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t LocalPort() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A router that dials every destination directly (addresses only) and relays, recording the
// metadata and the user of the context it was given.
class DirectRouter : public common::dialer::testing::FakeRouter {
 public:
  asio::awaitable<Status> RouteConnection(Context ctx, adapter::StreamPtr conn,
                                          adapter::InboundContext metadata) override {
    Record(metadata);
    if (refuse) {
      conn->Close();
      co_return Error::New("test router refuses");
    }
    if (!metadata.destination.IsIP()) {
      conn->Close();
      co_return Error::New("test router: not an address");
    }
    auto remote =
        co_await adapter::DialTcp(co_await asio::this_coro::executor, metadata.destination);
    if (!remote.ok()) {
      conn->Close();
      co_return remote.error();
    }
    common::bufio::CopyOptions options;
    if (detach) {
      options.hand_off =
          adapter::TakeRelayHandOff(ctx, static_cast<adapter::ConnectionRouter*>(this));
    }
    Status carried = co_await common::bufio::CopyConn(ctx, conn, *remote, options);
    if (options.hand_off != nullptr && options.hand_off->Detached()) {
      options.hand_off->OnEnd([this](adapter::RelayHandOff::End&) { Count(relays_ended_); });
    }
    Count(routes_returned_);
    co_return carried;
  }

  asio::awaitable<Status> RoutePacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                                adapter::InboundContext metadata) override {
    Record(metadata);
    auto out = adapter::ListenUdp(co_await asio::this_coro::executor,
                                  Destination(IPAddr::V4(127, 0, 0, 1), 0));
    if (!out.ok()) co_return out.error();
    co_return co_await common::bufio::CopyPacketConn(ctx, conn, *out);
  }

  // Refuse every connection (after recording it).
  std::atomic<bool> refuse{false};
  // Take a relay hand-off passed to this router and let the relay run detached.
  std::atomic<bool> detach{false};

  // Waits until `n` stream routings have returned, and until `n` detached relays have ended.
  bool WaitReturned(int n, std::chrono::milliseconds wait = 3000ms) const {
    return WaitCount(routes_returned_, n, wait);
  }
  bool WaitRelaysEnded(int n, std::chrono::milliseconds wait = 3000ms) const {
    return WaitCount(relays_ended_, n, wait);
  }
  int relays_ended() const {
    std::lock_guard lock(mu_);
    return relays_ended_;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  std::vector<adapter::InboundContext> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until `n` routings were seen.
  bool WaitFor(size_t n, std::chrono::milliseconds wait = 3000ms) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return seen_.size() >= n; });
  }

 private:
  void Record(const adapter::InboundContext& m) {
    std::lock_guard lock(mu_);
    seen_.push_back(m);
    cv_.notify_all();
  }

  void Count(int& counter) {
    std::lock_guard lock(mu_);
    ++counter;
    cv_.notify_all();
  }
  bool WaitCount(const int& counter, int n, std::chrono::milliseconds wait) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return counter >= n; });
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<adapter::InboundContext> seen_;
  int routes_returned_ = 0;
  int relays_ended_ = 0;
};

// A blocking UDP echo server on 127.0.0.1 that answers "echo:" and the datagram.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
          if (stop_) return;
          continue;
        }
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) continue;
        std::string reply = "echo:" + std::string(buf, static_cast<size_t>(n));
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A blocking TCP server on 127.0.0.1 with a free port: each accepted connection is served by
// `serve` on a thread of its own (which closes it when `serve` returns).
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> serve) {
    fd_ = tarvex::testing::ListenLoopback(port_, 64);
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
          if (stop_) return;
          continue;
        }
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Connection threads may outlive the server: they own what they use.
        std::thread([c, serve] {
          serve(c);
          close(c);
        }).detach();
      }
    });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  Destination address() const { return Destination(IPAddr::V4(127, 0, 0, 1), port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An HTTP origin: answers every request head with `answer` and keeps the heads it read.
class HttpOrigin {
 public:
  explicit HttpOrigin(std::string answer)
      : server_([answer = std::move(answer), state = state_](int c) {
          std::string got;
          char buf[4096];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<size_t>(n));
            size_t end;
            while ((end = got.find("\r\n\r\n")) != std::string::npos) {
              {
                std::lock_guard lock(state->mu);
                state->heads.push_back(got.substr(0, end + 4));
              }
              got.erase(0, end + 4);
              ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
          }
        }) {}
  Destination address() const { return server_.address(); }
  std::vector<std::string> Heads() const {
    std::lock_guard lock(state_->mu);
    return state_->heads;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> heads;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  LoopbackServer server_;
};

// Sends "echo:" once, then back what it reads.
class TcpEcho {
 public:
  TcpEcho()
      : server_([](int c) {
          ::send(c, "echo:", 5, MSG_NOSIGNAL);
          char buf[4096];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
          }
        }) {}
  uint16_t port() const { return server_.port(); }
  Destination address() const { return server_.address(); }

 private:
  LoopbackServer server_;
};

// A fixture that builds inbounds through the registry with the capturing logger, a pool in
// the context and the direct test router; closes the last one at the end.
class InboundFixture : public ::testing::Test {
 protected:
  std::shared_ptr<adapter::Inbound> Build(const std::string& json) {
    option::Inbound entry;
    auto read = option::ReadJsonText(json, entry);
    EXPECT_TRUE(read.ok()) << read.error().message();
    auto built = New(ctx_, &router_, log_.logger, entry.tag, entry, nullptr);
    EXPECT_TRUE(built.ok()) << built.error().message();
    inbound_ = built.ok() ? *built : nullptr;
    return inbound_;
  }
  // Builds and starts.
  std::shared_ptr<adapter::Inbound> Start(const std::string& json) {
    Build(json);
    auto started = inbound_->Start();
    EXPECT_TRUE(started.ok()) << started.error().message();
    return inbound_;
  }
  InboundAdapter* Base() const { return dynamic_cast<InboundAdapter*>(inbound_.get()); }
  Destination Address() const { return Base()->TCPListener()->LocalAddr(); }
  void TearDown() override {
    if (inbound_) (void)inbound_->Close();
  }

  common::IoPool pool_{2};
  Context ctx_ = ContextWithPool(pool_);
  TestLog log_;
  DirectRouter router_;
  std::shared_ptr<adapter::Inbound> inbound_;
};

}  // namespace tarvex::inbound::testing
