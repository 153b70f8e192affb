// The Shadowsocks outbound against v2ray's shadowsocks inbound: straight over TCP, and through
// the v2ray-plugin WebSocket mode (with and without its TLS) to the inbound's WebSocket
// stream. Datagrams always go straight to the server's UDP port.

#include "tarvex/outbound/shadowsocks/shadowsocks_outbound.h"

#include <gtest/gtest.h>

#include "tarvex/outbound/proxy/v2ray_test_support.h"

namespace tarvex::outbound::shadowsocks {
namespace {

using namespace proxy::testing;  // NOLINT

struct Row {
  const char* name;
  const char* method;
  StreamKind stream;
};

class ShadowsocksV2Ray : public V2RayPeerTest<Row> {
 protected:
  void SetUp() override {
    StartServer("shadowsocks", std::string("{\"method\":\"") + GetParam().method +
                                   "\",\"password\":\"secret\",\"network\":\"tcp,udp\"}");
  }

  std::shared_ptr<Shadowsocks> Make(const std::string& password) {
    option::ShadowsocksOutboundOptions options;
    ServerOptions(options);
    options.method = GetParam().method;
    options.password = password;
    auto outbound = NewShadowsocks(Context(), nullptr, nullptr, "s", options);
    EXPECT_TRUE(outbound.ok()) << outbound.error().message();
    return outbound.ok() ? outbound.value() : nullptr;
  }
};

TEST_P(ShadowsocksV2Ray, DownloadMatchesAndWrongPasswordFails) {
  auto good = Make("secret");
  auto bad = Make("wrong");
  ASSERT_TRUE(good && bad);
  ExpectDownloadAndRefusal(*good, *bad, *server_);
}

TEST_P(ShadowsocksV2Ray, DatagramsEcho) {
  auto outbound = Make("secret");
  ASSERT_TRUE(outbound);
  ExpectDatagramEcho(*outbound, *server_);
}

INSTANTIATE_TEST_SUITE_P(
    Method, ShadowsocksV2Ray,
    ::testing::Values(Row{"AES128GCM", "aes-128-gcm", StreamKind::kTcp},
                      Row{"Chacha20IETFPoly1305", "chacha20-ietf-poly1305", StreamKind::kTcp},
                      Row{"AES128GCMPluginWebSocket", "aes-128-gcm", StreamKind::kWebSocket},
                      Row{"Chacha20IETFPoly1305PluginWebSocketTLS", "chacha20-ietf-poly1305",
                          StreamKind::kWebSocketTls}),
    ShadowsocksV2Ray::RowName);

}  // namespace
}  // namespace tarvex::outbound::shadowsocks
