/*
 * Runs the trojan outbound against real server programs on loopback and compares downloads by
 * digest. The parameterised suite starts a V2Ray peer for each stream kind and checks downloads, a
 * refused password and datagrams. The last test starts the trojan program itself with a generated
 * configuration and a test certificate.
 */
#include "tarvex/outbound/trojan/trojan.h"

#include <gtest/gtest.h>

#include "tarvex/outbound/proxy/v2ray_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace tarvex::outbound::trojan {
namespace {

using namespace proxy::testing;  // NOLINT

// One parameter of the suite: the label for the test name and the stream kind to run over.
struct Row {
  const char* name;
  StreamKind stream;
};

class TrojanV2Ray : public V2RayPeerTest<Row> {
 protected:
  // The client password here is the one the tests pass to Make for a working outbound; "wrong"
  // must be turned away.
  void SetUp() override { StartServer("trojan", "{\"clients\":[{\"password\":\"secret\"}]}"); }

  // Returns null after recording a failure, because ASSERT cannot be used in a function that
  // returns a value. Callers have to check the pointer before using it.
  std::shared_ptr<Trojan> Make(const std::string& password) {
    option::TrojanOutboundOptions options;
    ServerOptions(options);
    options.password = password;
    auto outbound = NewTrojan(Context(), nullptr, nullptr, "t", options);
    EXPECT_TRUE(outbound.ok()) << outbound.error().message();
    return outbound.ok() ? outbound.value() : nullptr;
  }
};

TEST_P(TrojanV2Ray, DownloadMatchesAndWrongPasswordFails) {
  auto good = Make("secret");
  auto bad = Make("wrong");
  ASSERT_TRUE(good && bad);
  ExpectDownloadAndRefusal(*good, *bad, *server_);

  // An address destination travels as an address.
  DataServer data(3 << 20);
  // The download size is 3 << 20 = 3145728 bytes, enough to need many reads, so lost or reordered
  // data would change the digest.
  asio::io_context io;
  auto by_address =
      RunThenClose(io, *good, Download(*good, Destination(IPAddr::V4(127, 0, 0, 1), data.port())));
  ASSERT_TRUE(by_address.ok()) << by_address.error().message() << "\n" << server_->Output();
  EXPECT_EQ(by_address.value(), data.digest());
}

// Only the good password is used here; refusal is covered by the download test.
TEST_P(TrojanV2Ray, DatagramsEcho) {
  auto outbound = Make("secret");
  ASSERT_TRUE(outbound);
  ExpectDatagramEcho(*outbound, *server_);
}

// Every row runs both TEST_P bodies, which makes 4 * 2 = 8 tests.
INSTANTIATE_TEST_SUITE_P(Transport, TrojanV2Ray,
                         ::testing::Values(Row{"TLS", StreamKind::kTls},
                                           Row{"WebSocket", StreamKind::kWebSocket},
                                           Row{"WebSocketTLS", StreamKind::kWebSocketTls},
                                           Row{"HTTP2", StreamKind::kHttp2}),
                         TrojanV2Ray::RowName);

// The trojan program as the server.
TEST(TrojanProgramServer, DownloadMatches) {
  // A missing program fails the test rather than skipping it.
  ASSERT_TRUE(tarvex::testing::Shell("command -v trojan >/dev/null 2>&1"))
      << "the trojan program is missing: run scripts/install-deps.sh";
  proxy::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  // Declared before the server process, so it is destroyed after it and the configuration and log
  // outlive the program.
  proxy::testing::TempDir dir;
  uint16_t port = proxy::testing::FreePort();
  // `local_port` is where the outbound connects. `remote_port` gets a separate free port on which
  // this test starts nothing.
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
  // The program needs time to start listening; dialing earlier could be refused.
  ASSERT_TRUE(proxy::testing::WaitForPort(port)) << server.Output();

  option::TrojanOutboundOptions options;
  options.server.server = "127.0.0.1";
  options.server.server_port = port;
  options.password = "secret";
  // The client options come from the same PKI as the server's certificate and key, so the two
  // sides match.
  options.tls = pki.ClientOptions();
  auto outbound = NewTrojan(Context(), nullptr, nullptr, "t", options);
  ASSERT_TRUE(outbound.ok()) << outbound.error().message();
  proxy::testing::DataServer data(3 << 20);
  asio::io_context io;
  auto digest = proxy::testing::RunTask(
      io, proxy::testing::Download(*outbound.value(),
                                   Destination(IPAddr::V4(127, 0, 0, 1), data.port())));
  // The server's output is added to the message, since the cause of a failed download may only be
  // visible there.
  ASSERT_TRUE(digest.ok()) << digest.error().message() << "\n" << server.Output();
  EXPECT_EQ(digest.value(), data.digest());
}

}  // namespace
}  // namespace tarvex::outbound::trojan
