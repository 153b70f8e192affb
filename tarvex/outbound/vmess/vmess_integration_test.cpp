#include "tarvex/outbound/vmess/vmess.h"

#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "tarvex/adapter/pipe.h"
#include "tarvex/option/transport.h"
#include "tarvex/outbound/proxy/v2ray_test_support.h"
#include "tarvex/outbound/vless/protocol.h"
#include "tarvex/outbound/vmess/internal/shake.h"
#include "tarvex/outbound/vmess/legacy_body.h"

namespace tarvex::outbound::vmess {
namespace {

using namespace proxy::testing;  // NOLINT

constexpr char kUser[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct Param {
  const char* name;
  std::string security;
  bool tls;
  bool global_padding = false;
  bool authenticated_length = false;
  int alter_id = 0;
  bool websocket = false;
  bool unmasked = false;
};

void PrintTo(const Param& p, std::ostream* os) { *os << p.name; }

class VMessV2Ray : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tarvex::testing::PeerInstalled("v2ray"));
    ASSERT_TRUE(pki_.ok());
    port_ = proxy::testing::FreePort();
    std::string stream = "{\"network\":\"tcp\"}";
    if (GetParam().websocket) {
      stream = "{\"network\":\"ws\",\"wsSettings\":{\"path\":\"/ws\"}}";
    }
    if (GetParam().tls) {
      stream =
          "{\"network\":\"tcp\",\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{"
          "\"certificateFile\":\"" +
          pki_.cert_path() + "\",\"keyFile\":\"" + pki_.key_path() + "\"}]}}";
    }
    server_ = std::make_unique<proxy::testing::V2RayServer>(
        "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(port_) +
        ",\"protocol\":\"vmess\",\"settings\":{\"clients\":[{\"id\":\"" + kUser +
        "\",\"alterId\":" + std::to_string(GetParam().alter_id) +
        "}]},\"streamSettings\":" + stream + "}");
    ASSERT_TRUE(proxy::testing::WaitForPort(port_)) << server_->Output();
  }

  std::shared_ptr<VMess> Make(const std::string& uuid) {
    option::VMessOutboundOptions options;
    options.server.server = "127.0.0.1";
    options.server.server_port = port_;
    options.uuid = uuid;
    options.security = GetParam().security;
    if (GetParam().tls) options.tls = pki_.ClientOptions();
    options.global_padding = GetParam().global_padding;
    options.authenticated_length = GetParam().authenticated_length;
    options.alter_id = GetParam().alter_id;
    if (GetParam().websocket) {
      options.transport.emplace();
      options.transport->type = "ws";
      options.transport->Mutable<option::V2RayWebsocketOptions>().path = "/ws";
    }
    auto outbound = NewVMess(Context(), nullptr, nullptr, "m", options);
    EXPECT_TRUE(outbound.ok()) << outbound.error().message();
    if (outbound.ok() && GetParam().unmasked) {
      const_cast<vmess::ClientOptions&>(outbound.value()->client_options()).chunk_masking = false;
    }
    return outbound.ok() ? outbound.value() : nullptr;
  }

  proxy::testing::TestPKI pki_;
  uint16_t port_ = 0;
  std::unique_ptr<proxy::testing::V2RayServer> server_;
};

TEST_P(VMessV2Ray, DownloadMatchesAndWrongUUIDFails) {
  auto good = Make(kUser);
  auto bad = Make("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(good && bad);
  proxy::testing::ExpectDownloadAndRefusal(*good, *bad, *server_);
}

TEST_P(VMessV2Ray, DatagramsEcho) {
  auto outbound = Make(kUser);
  ASSERT_TRUE(outbound);
  proxy::testing::ExpectDatagramEcho(*outbound, *server_);
}

INSTANTIATE_TEST_SUITE_P(
    Security, VMessV2Ray,
    ::testing::Values(
        Param{"AES128GCM", "aes-128-gcm", false},
        Param{"Chacha20Poly1305", "chacha20-poly1305", false}, Param{"None", "none", false},
        Param{"Zero", "zero", false}, Param{"AutoOverTLS", "", true},
        Param{"GlobalPadding", "aes-128-gcm", false, true},
        Param{"LegacyHeader", "aes-128-gcm", false, true, false, 4},
        Param{"LegacyHeaderNone", "none", false, false, false, 2},
        Param{"AES128CFB", "aes-128-cfb", false},
        Param{"AES128CFBGlobalPadding", "aes-128-cfb", false, true},
        // Lengths stay masked only: the legacy body has no cipher to seal them.
        Param{"AES128CFBAuthenticatedLength", "aes-128-cfb", false, false, true},
        Param{"LegacyHeaderAES128CFB", "aes-128-cfb", false, false, false, 3},
        Param{"LegacyHeaderAES128CFBPadding", "aes-128-cfb", false, true, false, 1},
        Param{"AES128CFBUnmasked", "aes-128-cfb", false, false, false, 0, false, true},
        Param{"LegacyHeaderAES128CFBUnmasked", "aes-128-cfb", false, false, false, 2, false, true},
        Param{"WebSocket", "aes-128-gcm", false, false, false, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvex::outbound::vmess
