/*
 * Runs the VLESS outbound against a V2Ray peer, once for each of five stream kinds. SetUp starts
 * the server with one accepted user; each test then builds outbounds that point at it and hands
 * them to shared checks for download, refusal and datagram echo.
 */
#include "tarvex/outbound/vless/vless.h"

#include <gtest/gtest.h>

#include "tarvex/outbound/proxy/v2ray_test_support.h"

namespace tarvex::outbound::vless {
namespace {

using namespace proxy::testing;  // NOLINT

constexpr char kUser[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct Row {
  const char* name;
  StreamKind stream;
};

class VLESSV2Ray : public V2RayPeerTest<Row> {
 protected:
  void SetUp() override {
    StartServer("vless",
                std::string("{\"clients\":[{\"id\":\"") + kUser + "\"}],\"decryption\":\"none\"}");
  }

  // A failed build is recorded by EXPECT and comes back as null, so callers assert on the pointer
  // before they dereference it.
  std::shared_ptr<VLESS> Make(const std::string& uuid) {
    option::VLESSOutboundOptions options;
    ServerOptions(options);
    options.uuid = uuid;
    options.packet_encoding = "";  // plain UDP
    auto outbound = NewVLESS(Context(), nullptr, nullptr, "v", options);
    EXPECT_TRUE(outbound.ok()) << outbound.error().message();
    return outbound.ok() ? outbound.value() : nullptr;
  }
};

TEST_P(VLESSV2Ray, DownloadMatchesAndWrongUUIDFails) {
  auto good = Make(kUser);
  // This id is well formed, so construction succeeds and the refusal has to come from the server,
  // whose client list holds kUser alone.
  auto bad = Make("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(good && bad);
  ExpectDownloadAndRefusal(*good, *bad, *server_);
}

TEST_P(VLESSV2Ray, DatagramsEcho) {
  auto outbound = Make(kUser);
  ASSERT_TRUE(outbound);
  ExpectDatagramEcho(*outbound, *server_);
}

INSTANTIATE_TEST_SUITE_P(Transport, VLESSV2Ray,
                         ::testing::Values(Row{"TCP", StreamKind::kTcp},
                                           Row{"TLS", StreamKind::kTls},
                                           Row{"WebSocket", StreamKind::kWebSocket},
                                           Row{"WebSocketTLS", StreamKind::kWebSocketTls},
                                           Row{"HTTP2", StreamKind::kHttp2}),
                         VLESSV2Ray::RowName);

}  // namespace
}  // namespace tarvex::outbound::vless
