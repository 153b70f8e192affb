#include "tarvex/outbound/vmess/vmess.h"

#include <gtest/gtest.h>

#include "tarvex/option/transport.h"
#include "tarvex/outbound/trojan/v2ray_test_support.h"
#include "tarvex/outbound/vless/protocol.h"

namespace tarvex::outbound {
namespace {

using namespace testing;  // NOLINT

constexpr char kUser[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(VMessProtocol, ResponseHeaderRoundTripAndTampering) {
  vmess::RequestKeys request;
  request.body_key.fill(7);
  request.body_iv.fill(9);
  request.response_auth = 0x42;
  auto response = vmess::ResponseKeys(request);
  // The server side of the response header, built from the same derivations.
  auto seal = [&](std::span<const uint8_t> header) {
    std::vector<uint8_t> length = {0, static_cast<uint8_t>(header.size())};
    auto lk = vmess::KDF(response.body_key, {"AEAD Resp Header Len Key"});
    auto li = vmess::KDF(response.body_iv, {"AEAD Resp Header Len IV"});
    auto hk = vmess::KDF(response.body_key, {"AEAD Resp Header Key"});
    auto hi = vmess::KDF(response.body_iv, {"AEAD Resp Header IV"});
    auto a = vmess::Seal(vmess::Security::kAES128GCM, std::span(lk).first(16),
                         std::span(li).first(12), length, {});
    auto b = vmess::Seal(vmess::Security::kAES128GCM, std::span(hk).first(16),
                         std::span(hi).first(12), header, {});
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<uint8_t> header = {0x42, 0, 0, 0};
  auto wire = seal(header);
  auto length = vmess::OpenResponseLength(response, std::span<const uint8_t, 18>(wire.data(), 18));
  ASSERT_TRUE(length.ok());
  EXPECT_EQ(length.value(), 4);
  EXPECT_TRUE(vmess::OpenResponseHeader(response, 0x42, std::span(wire).subspan(18)).ok());
  EXPECT_EQ(
      vmess::OpenResponseHeader(response, 0x43, std::span(wire).subspan(18)).error().message(),
      "unexpected response header");
  wire[20] ^= 1;
  EXPECT_EQ(
      vmess::OpenResponseHeader(response, 0x42, std::span(wire).subspan(18)).error().message(),
      "failed to decrypt response header");
  wire[0] ^= 1;
  EXPECT_EQ(vmess::OpenResponseLength(response, std::span<const uint8_t, 18>(wire.data(), 18))
                .error()
                .message(),
            "failed to decrypt response header length");
}

TEST(VMessProtocol, ChunkCipherMatchesOneShotAndRefusesTampering) {
  for (auto security : {vmess::Security::kAES128GCM, vmess::Security::kChacha20Poly1305}) {
    vmess::Bytes16 raw;
    raw.fill(5);
    auto key = vmess::BodyCipherKey(security, raw);
    vmess::ChunkCipher sealer(security, key, true);
    vmess::ChunkCipher opener(security, key, false);
    for (uint16_t counter = 0; counter < 3; ++counter) {
      auto nonce = vmess::ChunkNonce(counter, raw);
      std::vector<uint8_t> plain(100 + counter, static_cast<uint8_t>(counter));
      std::vector<uint8_t> sealed(plain.size() + 16);
      sealer.Seal(nonce, plain, sealed.data());
      EXPECT_EQ(sealed, vmess::Seal(security, key, nonce, plain, {}));
      std::vector<uint8_t> opened(plain.size());
      ASSERT_TRUE(opener.Open(nonce, sealed, opened.data()));
      EXPECT_EQ(opened, plain);
      sealed[3] ^= 1;
      EXPECT_FALSE(opener.Open(nonce, sealed, opened.data()));
    }
  }
}

TEST(VMessOutbound, SecurityChoiceAndConstructionErrors) {
  option::VMessOutboundOptions options;
  options.server.server = "127.0.0.1";
  options.server.server_port = 1;
  options.uuid = kUser;
  EXPECT_EQ(NewVMess(Context(), nullptr, nullptr, "m", options).value()->security(),
            vmess::Security::kAES128GCM);
  TestPKI pki;
  ASSERT_TRUE(pki.ok());
  options.tls = pki.ClientOptions();
  EXPECT_EQ(NewVMess(Context(), nullptr, nullptr, "m", options).value()->security(),
            vmess::Security::kZero);
  options.security = "aes-128-gcm";
  EXPECT_EQ(NewVMess(Context(), nullptr, nullptr, "m", options).value()->security(),
            vmess::Security::kAES128GCM);
  options.tls->enabled = false;
  options.security = "";
  EXPECT_EQ(NewVMess(Context(), nullptr, nullptr, "m", options).value()->security(),
            vmess::Security::kAES128GCM);

  struct Case {
    std::string security;
    int alter_id;
    std::string encoding;
    std::string error;
  } cases[] = {
      {"rc4", 0, "", "vmess: unsupported security type: rc4"},
      {"", 0, "bogus", "unknown packet encoding: bogus"},
  };
  for (const auto& c : cases) {
    options.security = c.security;
    options.alter_id = c.alter_id;
    options.packet_encoding = c.encoding;
    auto failed = NewVMess(Context(), nullptr, nullptr, "m", options);
    ASSERT_FALSE(failed.ok()) << c.error;
    EXPECT_EQ(failed.error().message(), c.error);
  }
}

struct Param {
  const char* name;
  std::string security;
  bool tls;
  bool global_padding = false;
  bool authenticated_length = false;
  int alter_id = 0;
  bool websocket = false;
};

void PrintTo(const Param& p, std::ostream* os) { *os << p.name; }

class VMessV2Ray : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (!V2RayServer::Available()) GTEST_SKIP() << "v2ray is not installed";
    ASSERT_TRUE(pki_.ok());
    port_ = FreePort();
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
    server_ = std::make_unique<V2RayServer>(
        "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(port_) +
        ",\"protocol\":\"vmess\",\"settings\":{\"clients\":[{\"id\":\"" + kUser +
        "\",\"alterId\":" + std::to_string(GetParam().alter_id) +
        "}]},\"streamSettings\":" + stream + "}");
    ASSERT_TRUE(WaitForPort(port_)) << server_->Output();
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
    return outbound.ok() ? outbound.value() : nullptr;
  }

  TestPKI pki_;
  uint16_t port_ = 0;
  std::unique_ptr<V2RayServer> server_;
};

TEST_P(VMessV2Ray, DownloadMatchesAndWrongUUIDFails) {
  auto good = Make(kUser);
  auto bad = Make("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(good && bad);
  ExpectDownloadAndRefusal(*good, *bad, *server_);
}

TEST_P(VMessV2Ray, DatagramsEcho) {
  auto outbound = Make(kUser);
  ASSERT_TRUE(outbound);
  ExpectDatagramEcho(*outbound, *server_);
}

INSTANTIATE_TEST_SUITE_P(
    Security, VMessV2Ray,
    ::testing::Values(Param{"AES128GCM", "aes-128-gcm", false},
                      Param{"Chacha20Poly1305", "chacha20-poly1305", false},
                      Param{"None", "none", false}, Param{"Zero", "zero", false},
                      Param{"AutoOverTLS", "", true},
                      Param{"GlobalPadding", "aes-128-gcm", false, true},
                      Param{"LegacyHeader", "aes-128-gcm", false, true, false, 4},
                      Param{"LegacyHeaderNone", "none", false, false, false, 2},
                      Param{"WebSocket", "aes-128-gcm", false, false, false, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvex::outbound
