#pragma once

// Test support for the proxy outbounds (header-only; tests only): a v2ray server process with
// one inbound, a download through an outbound with the digest of what came back (against the
// toolkit's loopback data server), and datagrams through an outbound to a UDP echo.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarvex/adapter/dialer.h"
#include "tarvex/common/tls/tls_test_support.h"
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

// A 3 MiB download through `good` matches its digest; one through `bad` (a user the server
// refuses, which it answers with silence or a close) does not.
inline void ExpectDownloadAndRefusal(adapter::Dialer& good, adapter::Dialer& bad,
                                     V2RayServer& server) {
  DataServer data(3 << 20);
  asio::io_context io;
  auto digest = RunTask(io, Download(good, Destination("localhost", data.port())));
  ASSERT_TRUE(digest.ok()) << digest.error().message() << "\n" << server.Output();
  EXPECT_EQ(digest.value(), data.digest());
  auto refused =
      RunTask(io, Download(bad, Destination("localhost", data.port()), std::chrono::seconds(3)));
  EXPECT_FALSE(refused.ok() && refused.value() == data.digest());
}

// Three datagrams to a loopback UDP echo come back through `outbound`.
inline void ExpectDatagramEcho(adapter::Dialer& outbound, V2RayServer& server) {
  UdpEcho echo;
  asio::io_context io;
  auto replies =
      RunTask(io, EchoThrough(outbound, Destination(IPAddr::V4(127, 0, 0, 1), echo.port())));
  ASSERT_TRUE(replies.ok()) << replies.error().message() << "\n" << server.Output();
  EXPECT_EQ(replies.value(), "one;two;three;");
}

}  // namespace tarvex::outbound::proxy::testing
