#pragma once

// Test support for the gRPC tunnel transports (tests only): running a coroutine on an
// io_context that other work (shared HTTP/2 sessions) keeps busy, a dialer that counts its
// connections, and the python3-grpcio peer.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarvex/common/tls/client.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/option/transport.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/bytes_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/loopback_test_support.h"
#include "tarvex/testing/process_test_support.h"
#include "tarvex/transport/v2ray/v2ray_test_support.h"

namespace tarvex::transport::v2raygrpc::testing {

namespace asio = boost::asio;
using tarvex::testing::SilentServer;

using tarvex::testing::RunUntilDone;

// Lets the work left on `io` wind down (after the transports were closed).
inline void Drain(asio::io_context& io) {
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
}

// Dials a stream through `client` and reads from it under a context of `limit`; the error the
// read ends with.
inline std::string ReadError(asio::io_context& io, adapter::V2RayClientTransport& client,
                             std::chrono::milliseconds limit) {
  return RunUntilDone(io, [&]() -> asio::awaitable<std::string> {
    auto [ctx, cancel] = WithTimeout(Context(), limit);
    auto conn = co_await client.DialContext(ctx);
    if (!conn.ok()) co_return conn.error().message();
    uint8_t buf[16];
    auto n = co_await (*conn)->ReadSome(buf);
    (*conn)->Close();
    co_return n.ok() ? std::string("read ok") : n.error().message();
  }());
}

// With `idle_timeout` and `ping_timeout` of 300 ms, a client that `make` builds finds a silent
// server by its keep-alive pings ("ping timeout"); without keep-alive only the dial's context
// (3 s) ends the read.
inline void ExpectKeepAliveFindsSilence(
    const std::function<std::shared_ptr<adapter::V2RayClientTransport>(
        option::V2RayGRPCOptions options, Destination server)>& make) {
  for (bool keep_alive : {true, false}) {
    asio::io_context io;
    SilentServer silent;
    option::V2RayGRPCOptions options;
    options.service_name = "svc";
    if (keep_alive) {
      options.idle_timeout = std::chrono::milliseconds(300);
      options.ping_timeout = std::chrono::milliseconds(300);
    }
    auto client = make(options, Destination(IPAddr::V4(127, 0, 0, 1), silent.port()));
    std::string error = ReadError(io, *client, std::chrono::seconds(3));
    EXPECT_EQ(error.find("ping timeout") != std::string::npos, keep_alive) << error;
    (void)client->Close();
    Drain(io);
  }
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
  v2ray::testing::TcpDialer inner_;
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

using tarvex::testing::Sha256Hex;

inline bool WaitForOutput(const tarvex::testing::Process& p, const std::string& needle,
                          std::chrono::seconds wait = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (p.Output().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Sends `data` in pieces while reading the echo, then half-closes and reads to the end.
inline asio::awaitable<Result<std::vector<uint8_t>>> EchoThrough(adapter::Stream& s,
                                                                 const std::vector<uint8_t>& data) {
  auto writer = [&s, &data]() -> asio::awaitable<Status> {
    for (size_t pos = 0; pos < data.size(); pos += 50000) {
      size_t n = std::min<size_t>(50000, data.size() - pos);
      if (auto st = co_await s.Write(std::span(data.data() + pos, n)); !st.ok()) co_return st;
      if (pos == 0) {
        // An empty write in between: an empty message on the wire.
        if (auto st = co_await s.Write({}); !st.ok()) co_return st;
      }
    }
    co_return co_await s.CloseWrite();
  };
  auto ex = co_await asio::this_coro::executor;
  auto written = std::make_shared<std::optional<Status>>();
  asio::co_spawn(ex, writer(), [written](std::exception_ptr, Status st) { *written = st; });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  while (true) {
    auto n = co_await s.ReadSome(buf);
    if (!n.ok()) {
      if (!n.error().Is(adapter::ErrEOF())) co_return n.error();
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  if (!written->has_value()) co_return Error::New("the writer has not finished");
  if (!(*written)->ok()) co_return (*written)->error();
  co_return got;
}

// The value of "name=value" in a line of the peer's output, or "".
inline std::string PeerField(const std::string& out, const std::string& name) {
  size_t at = out.find(name + "=");
  if (at == std::string::npos) return std::string();
  at += name.size() + 1;
  return out.substr(at, out.find_first_of(" \n", at) - at);
}

using MakeClient = std::function<std::shared_ptr<adapter::V2RayClientTransport>(
    common::tls::ConfigPtr tls, Destination server)>;

// Runs the peer's server for "example.Tunnel" (plain, then TLS with a test PKI) and moves 3 MiB
// through a client that `make` builds, checking the SHA-256 on both sides.
inline void EchoThroughGrpcioServer(const std::string& peer, const MakeClient& make) {
  ASSERT_TRUE(HavePeer())
      << "python3-grpcio and python3-protobuf are missing: run scripts/install-deps.sh";
  common::tls::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  for (bool use_tls : {false, true}) {
    asio::io_context io;
    uint16_t port = tarvex::testing::FreePort();
    tarvex::testing::TempDir dir;
    std::vector<std::string> argv = {"/usr/bin/python3", peer, "server", std::to_string(port),
                                     "example.Tunnel"};
    if (use_tls) {
      argv.push_back(pki.cert_path());
      argv.push_back(pki.key_path());
    }
    tarvex::testing::Process server(argv, dir.File("server.log"));
    ASSERT_TRUE(WaitForOutput(server, "listening")) << server.Output();

    common::tls::ConfigPtr client_tls;
    if (use_tls) {
      auto c = common::tls::NewClient(Context(), "127.0.0.1", pki.ClientOptions());
      ASSERT_TRUE(c.ok()) << c.error().message();
      client_tls = *c;
    }
    auto client = make(client_tls, Destination(*ParseAddr("127.0.0.1"), port));
    auto data = v2ray::testing::Pattern(3 << 20);
    auto got = RunUntilDone(io, [&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
      auto conn = co_await client->DialContext(Context());
      if (!conn.ok()) co_return conn.error();
      auto r = co_await EchoThrough(**conn, data);
      (*conn)->Close();
      co_return r;
    }());
    ASSERT_TRUE(got.ok()) << "tls " << use_tls << ": " << got.error().message() << "\n"
                          << server.Output();
    EXPECT_EQ(Sha256Hex(*got), Sha256Hex(data)) << "tls " << use_tls;
    ASSERT_TRUE(WaitForOutput(server, "end bytes=")) << server.Output();
    EXPECT_NE(server.Output().find("end bytes=" + std::to_string(data.size()) +
                                   " sha256=" + Sha256Hex(data)),
              std::string::npos)
        << server.Output();
    (void)client->Close();
    Drain(io);
  }
}

}  // namespace tarvex::transport::v2raygrpc::testing
