#include "tarvex/outbound/vless/vless.h"

#include <gtest/gtest.h>

#include "tarvex/outbound/trojan/v2ray_test_support.h"

namespace tarvex::outbound {
namespace {

using namespace testing;  // NOLINT

constexpr char kUser[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(VLESSProtocol, UUIDRequestAndResponse) {
  auto user = vless::ParseUUID(kUser);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user.value()[0], 0xb8);
  EXPECT_EQ(user.value()[15], 0x11);
  EXPECT_TRUE(vless::ParseUUID("b831381d63244d53ad4f8cda48b30811").ok());
  EXPECT_FALSE(vless::ParseUUID("b831381d-6324-4d53-ad4f-8cda48b3081g").ok());
  EXPECT_FALSE(vless::ParseUUID("short").ok());

  uint8_t v4[4] = {1, 2, 3, 4};
  std::vector<uint8_t> payload = {'x'};
  auto request = vless::EncodeRequest(user.value(), vless::kCommandTCP,
                                      Destination(IPAddr::FromBytes(v4, 4), 443), payload);
  ASSERT_TRUE(request.ok());
  std::vector<uint8_t> expected = {0};
  expected.insert(expected.end(), user.value().begin(), user.value().end());
  expected.insert(expected.end(), {0, 1, 0x01, 0xbb, 1, 1, 2, 3, 4, 'x'});
  EXPECT_EQ(request.value(), expected);

  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<size_t> size;
    std::string error;
  } cases[] = {
      {{}, std::nullopt, ""},
      {{0}, std::nullopt, ""},
      {{0, 0}, 2, ""},
      {{0, 2, 9}, std::nullopt, ""},
      {{0, 2, 9, 9, 'p'}, 4, ""},
      {{1, 0}, std::nullopt, "unexpected response version: 1"},
  };
  for (const auto& c : cases) {
    auto r = vless::ParseResponseHeader(c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), c.size);
  }
}

TEST(VLESSOutbound, ConstructionErrors) {
  struct Case {
    std::string flow;
    std::optional<std::string> encoding;
    std::string uuid;
    std::string error;
  } cases[] = {
      {"", "bogus", kUser, "unknown packet encoding: bogus"},
      {"", std::nullopt, "nope", "invalid uuid: nope"},
      {"xtls-rprx-direct", std::nullopt, kUser, "unsupported flow: xtls-rprx-direct"},
      {"xtls-rprx-vision", std::nullopt, kUser,
       "vless flow xtls-rprx-vision is not included in this build"},
  };
  for (const auto& c : cases) {
    option::VLESSOutboundOptions options;
    options.server.server = "127.0.0.1";
    options.server.server_port = 1;
    options.uuid = c.uuid;
    options.flow = c.flow;
    options.packet_encoding = c.encoding;
    auto outbound = NewVLESS(Context(), nullptr, nullptr, "v", options);
    ASSERT_FALSE(outbound.ok()) << c.error;
    EXPECT_EQ(outbound.error().message(), c.error);
  }
  option::VLESSOutboundOptions options;
  options.uuid = kUser;
  auto outbound = NewVLESS(Context(), nullptr, nullptr, "v", options);
  ASSERT_TRUE(outbound.ok());
  EXPECT_EQ(outbound.value()->packet_encoding(), VLESS::PacketEncoding::kXUDP);
  options.packet_encoding = "";
  EXPECT_EQ(NewVLESS(Context(), nullptr, nullptr, "v", options).value()->packet_encoding(),
            VLESS::PacketEncoding::kNone);
}

class VLESSV2Ray : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!V2RayServer::Available()) GTEST_SKIP() << "v2ray is not installed";
    ASSERT_TRUE(pki_.ok());
    port_ = FreePort();
    std::string stream = "{\"network\":\"tcp\"}";
    if (GetParam()) {
      stream =
          "{\"network\":\"tcp\",\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{"
          "\"certificateFile\":\"" +
          pki_.cert_path() + "\",\"keyFile\":\"" + pki_.key_path() + "\"}]}}";
    }
    server_ = std::make_unique<V2RayServer>(
        "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(port_) +
        ",\"protocol\":\"vless\",\"settings\":{\"clients\":[{\"id\":\"" + kUser +
        "\"}],\"decryption\":\"none\"},\"streamSettings\":" + stream + "}");
    ASSERT_TRUE(WaitForPort(port_)) << server_->Output();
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

  TestPKI pki_;
  uint16_t port_ = 0;
  std::unique_ptr<V2RayServer> server_;
};

TEST_P(VLESSV2Ray, DownloadMatchesAndWrongUUIDFails) {
  DataServer data(3 << 20);
  asio::io_context io;
  auto good = Make(kUser);
  ASSERT_TRUE(good);
  auto digest = RunTask(io, Download(*good, Destination("localhost", data.port())));
  ASSERT_TRUE(digest.ok()) << digest.error().message() << "\n" << server_->Output();
  EXPECT_EQ(digest.value(), data.digest());

  auto bad = Make("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(bad);
  auto refused =
      RunTask(io, Download(*bad, Destination("localhost", data.port()), std::chrono::seconds(3)));
  EXPECT_FALSE(refused.ok() && refused.value() == data.digest());
}

TEST_P(VLESSV2Ray, DatagramsEcho) {
  UdpEcho echo;
  asio::io_context io;
  auto outbound = Make(kUser);
  ASSERT_TRUE(outbound);
  uint8_t v4[4] = {127, 0, 0, 1};
  auto replies =
      RunTask(io, EchoThrough(*outbound, Destination(IPAddr::FromBytes(v4, 4), echo.port())));
  ASSERT_TRUE(replies.ok()) << replies.error().message() << "\n" << server_->Output();
  EXPECT_EQ(replies.value(), "one;two;three;");
}

INSTANTIATE_TEST_SUITE_P(Transport, VLESSV2Ray, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "TCP"; });

}  // namespace
}  // namespace tarvex::outbound
