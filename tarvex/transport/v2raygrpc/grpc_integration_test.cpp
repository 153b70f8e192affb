// The gRPC transport against python3-grpcio, an independent gRPC library, in both directions.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>

#include "tarvex/common/tls/client.h"
#include "tarvex/transport/v2raygrpc/grpc.h"
#include "tarvex/transport/v2raygrpc/test_support.h"

namespace tarvex::transport::v2raygrpc {
namespace {

using grpctesting::Drain;
using grpctesting::RunUntil;
using tls::testing::Process;

std::string Sha256Hex(const std::vector<uint8_t>& data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool WaitForOutput(const Process& p, const std::string& needle,
                   std::chrono::seconds wait = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (p.Output().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Sends `data` in pieces while reading the echo, then half-closes and reads to the end.
asio::awaitable<Result<std::vector<uint8_t>>> EchoThrough(adapter::Stream& s,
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

TEST(GRPCPeerTest, OurClientAgainstGrpcioServer) {
  ASSERT_TRUE(grpctesting::HavePeer())
      << "python3-grpcio and python3-protobuf are missing: run scripts/install-deps.sh";
  tls::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  for (bool use_tls : {false, true}) {
    asio::io_context io;
    uint16_t port = tls::testing::FreePort();
    tls::testing::TempDir dir;
    std::vector<std::string> argv = {"/usr/bin/python3", grpctesting::PeerScript(), "server",
                                     std::to_string(port), "example.Tunnel"};
    if (use_tls) {
      argv.push_back(pki.cert_path());
      argv.push_back(pki.key_path());
    }
    Process server(argv, dir.File("server.log"));
    ASSERT_TRUE(WaitForOutput(server, "listening")) << server.Output();

    tls::ConfigPtr client_tls;
    if (use_tls) {
      auto c = tls::NewClient(Context(), "127.0.0.1", pki.ClientOptions());
      ASSERT_TRUE(c.ok()) << c.error().message();
      client_tls = *c;
    }
    option::V2RayGRPCOptions options;
    options.service_name = "example.Tunnel";
    auto client = NewClient(Context(), std::make_shared<testing::TcpDialer>(), client_tls,
                            Destination(*ParseAddr("127.0.0.1"), port), options);
    auto data = testing::Pattern(3 << 20);
    auto got = RunUntil(io, [&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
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

TEST(GRPCPeerTest, GrpcioClientAgainstOurServer) {
  ASSERT_TRUE(grpctesting::HavePeer())
      << "python3-grpcio and python3-protobuf are missing: run scripts/install-deps.sh";
  auto handler = std::make_shared<testing::EchoHandler>();
  testing::Served served(NewServer(Context(), "example.Tunnel", {}, {}, nullptr, handler));
  tls::testing::TempDir dir;
  Process client({"/usr/bin/python3", grpctesting::PeerScript(), "client",
                  std::to_string(served.port()), "example.Tunnel", "3000000", "10.0.0.9"},
                 dir.File("client.log"));
  ASSERT_TRUE(WaitForOutput(client, "status=")) << client.Output();
  std::string out = client.Output();
  auto field = [&out](const std::string& name) {
    size_t at = out.find(name + "=");
    if (at == std::string::npos) return std::string();
    at += name.size() + 1;
    return out.substr(at, out.find_first_of(" \n", at) - at);
  };
  EXPECT_EQ(field("status"), "OK") << out;
  EXPECT_EQ(field("bytes"), "3000000") << out;
  EXPECT_EQ(field("sent"), field("received")) << out;
  ASSERT_EQ(handler->sources().size(), 1u);
  EXPECT_EQ(handler->sources()[0].ToString(), "10.0.0.9:0");
}

}  // namespace
}  // namespace tarvex::transport::v2raygrpc
