#pragma once

// Test support for the proxy protocol clients (header-only; tests only): a dialer straight to
// loopback peers, a dialer that hands out pipe ends to a scripted server, an nginx peer serving
// a file, and HTTP/1.0 downloads over an engine stream.

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <map>
#include <random>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/io.h"
#include "tarvex/adapter/pipe.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/co_return.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/bytes_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace tarvex::outbound::socks::testing {

namespace asio = boost::asio;

using tarvex::testing::Bytes;
using tarvex::testing::FreePort;
using tarvex::testing::Process;
using tarvex::testing::ReadText;
using tarvex::testing::RunTask;
using tarvex::testing::TempDir;
using tarvex::testing::WaitForPort;
using tarvex::testing::WriteText;
inline std::string Text(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

inline Destination Loopback(uint16_t port) { return Destination(IPAddr::V4(127, 0, 0, 1), port); }

// Dials loopback addresses directly: tcp with a kernel socket, udp with a socket bound to
// 127.0.0.1 and tied to the destination. Counts its dials.
class DirectDialer final : public adapter::Dialer {
 public:
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view network,
                                                          Destination destination) override {
    ++dials;
    auto ex = co_await asio::this_coro::executor;
    if (network.substr(0, 3) == "udp") {
      auto conn = adapter::ListenUdp(ex, Loopback(0));
      if (!conn.ok()) co_return conn.error();
      co_return adapter::NewBoundPacketStream(*conn, destination);
    }
    auto conn = co_await adapter::DialTcp(ex, destination);
    if (!conn.ok()) co_return conn.error();
    co_return adapter::StreamPtr(*conn);
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination) override {
    ++dials;
    auto conn = adapter::ListenUdp(co_await asio::this_coro::executor, Loopback(0));
    if (!conn.ok()) co_return conn.error();
    co_return adapter::PacketConnPtr(*conn);
  }
  int dials = 0;
};

// Hands out one end of a fresh pipe per dial and runs `server` on the other end. `fault`
// applies to every pipe (its first end is the one handed out).
class PipeDialer final : public adapter::Dialer {
 public:
  using Server = std::function<asio::awaitable<void>(adapter::StreamPtr)>;
  explicit PipeDialer(Server server) : server_(std::move(server)) {}

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view network,
                                                          Destination destination) override {
    networks.emplace_back(network);
    destinations.push_back(destination);
    auto [a, b] = adapter::MakePipe(co_await asio::this_coro::executor, fault, 1 << 16,
                                    Loopback(40000), destination);
    asio::co_spawn(b->GetExecutor(), server_(b), asio::detached);
    co_return a;
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination) override {
    co_return Error::New("no packets here");
  }
  std::vector<std::string> networks;
  std::vector<Destination> destinations;
  adapter::PipeFault fault;

 private:
  Server server_;
};

// Reads `n` bytes from `s` (empty on failure).
inline asio::awaitable<std::string> ReadN(adapter::Stream& s, size_t n) {
  std::string out(n, '\0');
  auto st = co_await adapter::ReadFull(s, std::span(reinterpret_cast<uint8_t*>(out.data()), n));
  if (!st.ok()) co_return std::string();
  co_return out;
}

using tarvex::testing::Sha256Hex;

inline std::string RandomBytes(size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// nginx on a free loopback port serving `files` (name -> content) from a temporary folder.
class Nginx {
 public:
  // `locations` goes into the server block as it is ("location = /a { return 204; }").
  explicit Nginx(const std::map<std::string, std::string>& files,
                 const std::string& locations = "") {
    for (const auto& [name, content] : files) WriteText(dir_.File(name), content);
    port_ = FreePort();
    WriteText(dir_.File("nginx.conf"),
              "daemon off; master_process off; worker_processes 1;\n"
              "pid " +
                  dir_.File("nginx.pid") +
                  ";\n"
                  "error_log " +
                  dir_.File("error.log") +
                  ";\n"
                  "events { worker_connections 64; }\n"
                  "http { access_log off; client_body_temp_path " +
                  dir_.path() +
                  ";\n"
                  "  proxy_temp_path " +
                  dir_.path() + "; fastcgi_temp_path " + dir_.path() +
                  ";\n"
                  "  uwsgi_temp_path " +
                  dir_.path() + "; scgi_temp_path " + dir_.path() +
                  ";\n"
                  "  server { listen 127.0.0.1:" +
                  std::to_string(port_) + "; root " + dir_.path() + ";\n" + locations +
                  " } }\n");
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"nginx", "-p", dir_.path(), "-c", dir_.File("nginx.conf")},
        dir_.File("nginx.out"));
    ok_ = process_->running() && WaitForPort(port_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  std::string Log() const { return ReadText(dir_.File("error.log")); }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  bool ok_ = false;
};

// Sends an HTTP/1.0 GET for `path` on `conn` and returns the body (everything after the head),
// or the failure.
inline asio::awaitable<Result<std::string>> HttpGet(adapter::StreamPtr conn, std::string host,
                                                    std::string path) {
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  TVX_CO_RETURN_IF_ERROR(co_await conn->Write(Bytes(request)));
  std::string all;
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto n = co_await conn->ReadSome(buf);
    if (!n.ok()) {
      if (n.error().Is(adapter::ErrEOF())) break;
      co_return n.error();
    }
    all.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  conn->Close();
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) co_return Error::New("no HTTP head in " + all.substr(0, 200));
  if (all.compare(0, 12, "HTTP/1.1 200") != 0) co_return Error::New(all.substr(0, all.find('\r')));
  co_return all.substr(end + 4);
}

}  // namespace tarvex::outbound::socks::testing
