#pragma once

// Test support for the proxy outbounds (header-only; tests only): a v2ray server process with
// one inbound, a download through an outbound with the digest of what came back (against the
// toolkit's loopback data server), and datagrams through an outbound to a UDP echo.
//
// The peer matrix: `V2RayPeerTest<Row>` starts v2ray with one inbound over the row's `stream`
// (plain TCP, TLS, WebSocket with or without TLS, or HTTP/2 over TLS) and sets the same stream
// on our outbound's options, so each protocol's cases are rows of one table.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/lifecycle.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/option/transport.h"
#include "tarvex/option/v2ray_transport.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/bytes_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/loopback_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace tarvex::outbound::proxy::testing {

namespace asio = boost::asio;
using common::tls::testing::TestPKI;
using tarvex::testing::DataServer;
using tarvex::testing::FreePort;
using tarvex::testing::Process;
using tarvex::testing::RunTask;
using tarvex::testing::RunUntilDone;
using tarvex::testing::TempDir;
using tarvex::testing::UdpEcho;
using tarvex::testing::WaitForPort;
using tarvex::testing::WriteText;

// Sends three datagrams through `dialer` to `destination` and reads them back; the joined
// replies (or the error).
inline asio::awaitable<Result<std::string>> EchoThrough(adapter::Dialer& dialer,
                                                        Destination destination) {
  auto conn = co_await dialer.ListenPacket(Context(), destination);
  if (!conn.ok()) co_return conn.error();
  std::string joined;
  for (std::string text : {"one", "two", "three"}) {
    auto status = co_await conn.value()->WriteTo(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        destination);
    if (!status.ok()) co_return status.error();
    std::vector<uint8_t> buf(2048);
    auto got = co_await conn.value()->ReadFrom(buf);
    if (!got.ok()) co_return got.error();
    joined += std::string(buf.begin(), buf.begin() + got.value().first) + ";";
  }
  conn.value()->Close();
  co_return joined;
}

// A v2ray server with one inbound (the JSON object text) and a freedom outbound.
class V2RayServer {
 public:
  static bool Available() { return tarvex::testing::HaveProgram("v2ray"); }

  explicit V2RayServer(const std::string& inbound) {
    std::string config = "{\"log\":{\"loglevel\":\"warning\"},\"inbounds\":[" + inbound +
                         "],\"outbounds\":[{\"protocol\":\"freedom\"}]}";
    WriteText(dir_.File("config.json"), config);
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"v2ray", "-config", dir_.File("config.json")},
        dir_.File("v2ray.log"));
  }
  std::string Output() const { return process_->Output(); }
  const TempDir& dir() const { return dir_; }

  // Whether v2ray reports itself started within `wait`: every inbound is then listening,
  // UDP sockets included (a TCP port accepting says nothing of those).
  bool WaitStarted(std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (Output().find(" started") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
};

// Dials `destination` through `dialer`, sends one line and reads to the end; the digest of
// what came (or the error). The connection is closed after `limit` (servers that refuse a user
// may hold the connection open and drain it).
inline asio::awaitable<Result<std::string>> Download(
    adapter::Dialer& dialer, Destination destination,
    std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto conn = co_await dialer.DialContext(Context(), "tcp", destination);
  if (!conn.ok()) co_return conn.error();
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  auto stream = conn.value();
  auto on_expiry = [stream](const boost::system::error_code& ec) {
    if (!ec) stream->Close();
  };
  timer->async_wait(on_expiry);
  std::string line = "GET\n";
  auto status = co_await conn.value()->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  if (!status.ok()) co_return status.error();
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await conn.value()->ReadSome(buf);
    if (!n.ok()) {
      if (n.error().Is(adapter::ErrEOF())) break;
      co_return n.error();
    }
    got.insert(got.end(), buf.begin(), buf.begin() + n.value());
  }
  timer->cancel();
  conn.value()->Close();
  if (got.empty()) co_return Error::New("empty download");
  co_return tarvex::testing::Sha256Hex(got);
}

// Runs `task` on `io` until it ends, then closes `dialer` when it is a service and lets `io`
// run out of work: an outbound keeps its pooled HTTP/2 sessions for later streams, and its
// `Close` must end them. Closing before `io` goes also keeps those sessions from outliving
// their event loop.
template <class T>
T RunThenClose(asio::io_context& io, adapter::Dialer& dialer, asio::awaitable<T> task) {
  T value = RunUntilDone(io, std::move(task));
  if (auto* service = dynamic_cast<adapter::Service*>(&dialer)) {
    auto status = service->Close();
    EXPECT_TRUE(status.ok()) << status.error().message();
  }
  io.restart();
  io.run();
  return value;
}

// A 3 MiB download through `good` matches its digest; one through `bad` (a user the server
// refuses, which it answers with silence or a close) does not.
inline void ExpectDownloadAndRefusal(adapter::Dialer& good, adapter::Dialer& bad,
                                     V2RayServer& server) {
  DataServer data(3 << 20);
  asio::io_context io;
  auto digest = RunThenClose(io, good, Download(good, Destination("localhost", data.port())));
  ASSERT_TRUE(digest.ok()) << digest.error().message() << "\n" << server.Output();
  EXPECT_EQ(digest.value(), data.digest());
  auto refused = RunThenClose(
      io, bad, Download(bad, Destination("localhost", data.port()), std::chrono::seconds(3)));
  EXPECT_FALSE(refused.ok() && refused.value() == data.digest());
}

// Three datagrams to a loopback UDP echo come back through `outbound`.
inline void ExpectDatagramEcho(adapter::Dialer& outbound, V2RayServer& server) {
  UdpEcho echo;
  asio::io_context io;
  auto replies = RunThenClose(
      io, outbound, EchoThrough(outbound, Destination(IPAddr::V4(127, 0, 0, 1), echo.port())));
  ASSERT_TRUE(replies.ok()) << replies.error().message() << "\n" << server.Output();
  EXPECT_EQ(replies.value(), "one;two;three;");
}

// The stream a proxy protocol runs over, on both sides.
enum class StreamKind { kTcp, kTls, kWebSocket, kWebSocketTls, kHttp2 };

inline constexpr char kWebSocketPath[] = "/ws";
inline constexpr char kHttpPath[] = "/h2";
// The name the test PKI's leaf is issued to; also the HTTP/2 host both sides insist on.
inline constexpr char kServerName[] = "example.test";

inline bool StreamHasTls(StreamKind stream) {
  return stream == StreamKind::kTls || stream == StreamKind::kWebSocketTls ||
         stream == StreamKind::kHttp2;
}

// v2ray's `streamSettings` object for `stream`, with the PKI's leaf when it has TLS.
inline std::string V2RayStreamSettings(StreamKind stream, const TestPKI& pki) {
  std::string network;
  switch (stream) {
    case StreamKind::kTcp:
    case StreamKind::kTls:
      network = "\"network\":\"tcp\"";
      break;
    case StreamKind::kWebSocket:
    case StreamKind::kWebSocketTls:
      network =
          std::string("\"network\":\"ws\",\"wsSettings\":{\"path\":\"") + kWebSocketPath + "\"}";
      break;
    case StreamKind::kHttp2:
      network = std::string("\"network\":\"http\",\"httpSettings\":{\"path\":\"") + kHttpPath +
                "\",\"host\":[\"" + kServerName + "\"]}";
      break;
  }
  if (!StreamHasTls(stream)) return "{" + network + "}";
  return "{" + network +
         ",\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{\"certificateFile\":\"" +
         pki.cert_path() + "\",\"keyFile\":\"" + pki.key_path() + "\"}]}}";
}

// Sets an outbound's options for `stream`: `tls` and `transport`, or for Shadowsocks, which
// has neither, the v2ray-plugin with its WebSocket mode (plain streams, no Mux.Cool) and its
// own TLS. v2ray-plugin has no HTTP/2 mode.
template <class Options>
void UseStream(StreamKind stream, const TestPKI& pki, Options& options) {
  bool websocket = stream == StreamKind::kWebSocket || stream == StreamKind::kWebSocketTls;
  if constexpr (requires { options.plugin_opts; }) {
    ASSERT_NE(stream, StreamKind::kTls);
    ASSERT_NE(stream, StreamKind::kHttp2);
    if (!websocket) return;
    options.plugin = "v2ray-plugin";
    options.plugin_opts = std::string("mux=0;path=") + kWebSocketPath;
    if (stream == StreamKind::kWebSocketTls) {
      options.plugin_opts += std::string(";tls;host=") + kServerName + ";cert=" + pki.ca_path();
    }
  } else {
    if (StreamHasTls(stream)) options.tls = pki.ClientOptions();
    if (websocket) {
      options.transport.emplace();
      options.transport->type = "ws";
      options.transport->template Mutable<option::V2RayWebsocketOptions>().path = kWebSocketPath;
    } else if (stream == StreamKind::kHttp2) {
      options.transport.emplace();
      options.transport->type = "http";
      auto& http = options.transport->template Mutable<option::V2RayHTTPOptions>();
      http.path = kHttpPath;
      http.host = option::Listable<std::string>{kServerName};
    }
  }
}

// One v2ray inbound object on 127.0.0.1:`port`.
inline std::string V2RayInbound(uint16_t port, const std::string& protocol,
                                const std::string& settings, const std::string& stream_settings) {
  return "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(port) + ",\"protocol\":\"" +
         protocol + "\",\"settings\":" + settings + ",\"streamSettings\":" + stream_settings + "}";
}

// The fixture of a peer matrix. `Row` is a table row with a `name` (the case's name) and a
// `stream`; a test starts the server with `StartServer` and fills its outbound's options with
// `ServerOptions`.
template <class Row>
class V2RayPeerTest : public ::testing::TestWithParam<Row> {
 public:
  static std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    return std::string(info.param.name);
  }

 protected:
  // v2ray with one `protocol` inbound (its `settings` object) over the row's stream.
  void StartServer(const std::string& protocol, const std::string& settings) {
    ASSERT_TRUE(tarvex::testing::PeerInstalled("v2ray"));
    ASSERT_TRUE(pki_.ok());
    port_ = FreePort();
    server_ = std::make_unique<V2RayServer>(V2RayInbound(
        port_, protocol, settings, V2RayStreamSettings(this->GetParam().stream, pki_)));
    ASSERT_TRUE(WaitForPort(port_)) << server_->Output();
    ASSERT_TRUE(server_->WaitStarted()) << server_->Output();
  }

  // The server address and the row's stream on an outbound's options.
  template <class Options>
  void ServerOptions(Options& options) const {
    options.server.server = "127.0.0.1";
    options.server.server_port = port_;
    UseStream(this->GetParam().stream, pki_, options);
  }

  TestPKI pki_;
  uint16_t port_ = 0;
  std::unique_ptr<V2RayServer> server_;
};

}  // namespace tarvex::outbound::proxy::testing
