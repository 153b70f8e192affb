#include "tarvex/outbound/trojan/trojan.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarvex/adapter/handlers.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/bufio/copy.h"
#include "tarvex/common/mux/mux.h"
#include "tarvex/outbound/proxy/v2ray_test_support.h"
#include "tarvex/testing/process_test_support.h"
#include "tarvex/transport/trojan/service.h"

namespace tarvex::outbound::trojan {
namespace {

using namespace proxy::testing;  // NOLINT

class TrojanV2Ray : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tarvex::testing::PeerInstalled("v2ray"));
    ASSERT_TRUE(pki_.ok());
    port_ = proxy::testing::FreePort();
    server_ = std::make_unique<proxy::testing::V2RayServer>(
        "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(port_) +
        ",\"protocol\":\"trojan\",\"settings\":{\"clients\":[{\"password\":\"secret\"}]},"
        "\"streamSettings\":{\"network\":\"tcp\",\"security\":\"tls\",\"tlsSettings\":{"
        "\"certificates\":[{\"certificateFile\":\"" +
        pki_.cert_path() + "\",\"keyFile\":\"" + pki_.key_path() + "\"}]}}}");
    ASSERT_TRUE(proxy::testing::WaitForPort(port_)) << server_->Output();
  }

  std::shared_ptr<Trojan> Make(const std::string& password) {
    option::TrojanOutboundOptions options;
    options.server.server = "127.0.0.1";
    options.server.server_port = port_;
    options.password = password;
    options.tls = pki_.ClientOptions();
    auto outbound = NewTrojan(Context(), nullptr, nullptr, "t", options);
    EXPECT_TRUE(outbound.ok()) << outbound.error().message();
    return outbound.ok() ? outbound.value() : nullptr;
  }

  proxy::testing::TestPKI pki_;
  uint16_t port_ = 0;
  std::unique_ptr<proxy::testing::V2RayServer> server_;
};

TEST_F(TrojanV2Ray, DownloadMatchesAndWrongPasswordFails) {
  proxy::testing::DataServer data(3 << 20);
  asio::io_context io;
  Destination target(IPAddr::FromBytes(std::array<uint8_t, 4>{127, 0, 0, 1}.data(), 4),
                     data.port());

  auto good = Make("secret");
  ASSERT_TRUE(good);
  auto digest = proxy::testing::RunTask(io, proxy::testing::Download(*good, target));
  ASSERT_TRUE(digest.ok()) << digest.error().message() << "\n" << server_->Output();
  EXPECT_EQ(digest.value(), data.digest());

  // A domain destination travels as a name.
  auto by_name = proxy::testing::RunTask(
      io, proxy::testing::Download(*good, Destination("localhost", data.port())));
  ASSERT_TRUE(by_name.ok()) << by_name.error().message();
  EXPECT_EQ(by_name.value(), data.digest());

  auto bad = Make("wrong");
  ASSERT_TRUE(bad);
  auto refused =
      proxy::testing::RunTask(io, proxy::testing::Download(*bad, target, std::chrono::seconds(3)));
  EXPECT_FALSE(refused.ok() && refused.value() == data.digest());
}

TEST_F(TrojanV2Ray, DatagramsEcho) {
  proxy::testing::UdpEcho echo;
  asio::io_context io;
  auto outbound = Make("secret");
  ASSERT_TRUE(outbound);
  uint8_t v4[4] = {127, 0, 0, 1};
  auto replies = proxy::testing::RunTask(
      io,
      proxy::testing::EchoThrough(*outbound, Destination(IPAddr::FromBytes(v4, 4), echo.port())));
  ASSERT_TRUE(replies.ok()) << replies.error().message() << "\n" << server_->Output();
  EXPECT_EQ(replies.value(), "one;two;three;");
}

// The trojan program as the server.
TEST(TrojanProgramServer, DownloadMatches) {
  ASSERT_TRUE(tarvex::testing::Shell("command -v trojan >/dev/null 2>&1"))
      << "the trojan program is missing: run scripts/install-deps.sh";
  proxy::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  proxy::testing::TempDir dir;
  uint16_t port = proxy::testing::FreePort();
  proxy::testing::WriteText(
      dir.File("server.json"),
      "{\"run_type\":\"server\",\"local_addr\":\"127.0.0.1\",\"local_port\":" +
          std::to_string(port) + ",\"remote_addr\":\"127.0.0.1\",\"remote_port\":" +
          std::to_string(proxy::testing::FreePort()) +
          ",\"password\":[\"secret\"],\"log_level\":1,\"ssl\":{\"cert\":\"" + pki.cert_path() +
          "\",\"key\":\"" + pki.key_path() +
          "\",\"alpn\":[\"http/1.1\"],\"session_ticket\":false},"
          "\"tcp\":{\"no_delay\":true,\"reuse_port\":false,\"fast_open\":false}}");
  proxy::testing::Process server({"trojan", "-c", dir.File("server.json")}, dir.File("trojan.log"));
  ASSERT_TRUE(proxy::testing::WaitForPort(port)) << server.Output();

  option::TrojanOutboundOptions options;
  options.server.server = "127.0.0.1";
  options.server.server_port = port;
  options.password = "secret";
  options.tls = pki.ClientOptions();
  auto outbound = NewTrojan(Context(), nullptr, nullptr, "t", options);
  ASSERT_TRUE(outbound.ok()) << outbound.error().message();
  proxy::testing::DataServer data(3 << 20);
  asio::io_context io;
  auto digest = proxy::testing::RunTask(
      io, proxy::testing::Download(*outbound.value(),
                                   Destination(IPAddr::V4(127, 0, 0, 1), data.port())));
  ASSERT_TRUE(digest.ok()) << digest.error().message() << "\n" << server.Output();
  EXPECT_EQ(digest.value(), data.digest());
}

}  // namespace
}  // namespace tarvex::outbound::trojan
