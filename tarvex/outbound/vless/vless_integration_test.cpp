#include "tarvex/outbound/vless/vless.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tarvex/outbound/proxy/v2ray_test_support.h"
#include "tarvex/outbound/vless/packet.h"
#include "tarvex/outbound/vless/vision_test_support.h"

namespace tarvex::outbound::vless {
namespace {

using namespace proxy::testing;  // NOLINT

constexpr char kUser[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

class VLESSV2Ray : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tarvex::testing::PeerInstalled("v2ray"));
    ASSERT_TRUE(pki_.ok());
    port_ = proxy::testing::FreePort();
    std::string stream = "{\"network\":\"tcp\"}";
    if (GetParam()) {
      stream =
          "{\"network\":\"tcp\",\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{"
          "\"certificateFile\":\"" +
          pki_.cert_path() + "\",\"keyFile\":\"" + pki_.key_path() + "\"}]}}";
    }
    server_ = std::make_unique<proxy::testing::V2RayServer>(
        "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(port_) +
        ",\"protocol\":\"vless\",\"settings\":{\"clients\":[{\"id\":\"" + kUser +
        "\"}],\"decryption\":\"none\"},\"streamSettings\":" + stream + "}");
    ASSERT_TRUE(proxy::testing::WaitForPort(port_)) << server_->Output();
  }

  std::shared_ptr<VLESS> Make(const std::string& uuid) {
    option::VLESSOutboundOptions options;
    options.server.server = "127.0.0.1";
    options.server.server_port = port_;
    options.uuid = uuid;
    options.packet_encoding = "";  // plain UDP
    if (GetParam()) options.tls = pki_.ClientOptions();
    auto outbound = NewVLESS(Context(), nullptr, nullptr, "v", options);
    EXPECT_TRUE(outbound.ok()) << outbound.error().message();
    return outbound.ok() ? outbound.value() : nullptr;
  }

  proxy::testing::TestPKI pki_;
  uint16_t port_ = 0;
  std::unique_ptr<proxy::testing::V2RayServer> server_;
};

TEST_P(VLESSV2Ray, DownloadMatchesAndWrongUUIDFails) {
  auto good = Make(kUser);
  auto bad = Make("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(good && bad);
  proxy::testing::ExpectDownloadAndRefusal(*good, *bad, *server_);
}

TEST_P(VLESSV2Ray, DatagramsEcho) {
  auto outbound = Make(kUser);
  ASSERT_TRUE(outbound);
  proxy::testing::ExpectDatagramEcho(*outbound, *server_);
}

INSTANTIATE_TEST_SUITE_P(Transport, VLESSV2Ray, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "TCP"; });

}  // namespace
}  // namespace tarvex::outbound::vless
