#include "tarvex/outbound/vmess/vmess.h"

#include <gtest/gtest.h>

#include "tarvex/outbound/proxy/v2ray_test_support.h"

namespace tarvex::outbound::vmess {
namespace {

constexpr char kUser[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct Param {
  const char* name;
  std::string security;
  int alter_id = 0;
};

void PrintTo(const Param& p, std::ostream* os) { *os << p.name; }

// XUDP datagram connections through v2ray's VMess inbound, which takes the multiplex command
// and its UDP frames. Its sessions keep to the first datagram's peer, so one peer is echoed
// here; several peers and the packet-address encoding (which v2ray does not know: it sends to
// the marker domain) are tested against the test-side server of vmess_test.cpp.
class VMessXUDPV2Ray : public ::testing::TestWithParam<Param> {};

TEST_P(VMessXUDPV2Ray, DatagramsEcho) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("v2ray"));
  uint16_t port = proxy::testing::FreePort();
  proxy::testing::V2RayServer server(
      "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
      ",\"protocol\":\"vmess\",\"settings\":{\"clients\":[{\"id\":\"" + kUser +
      "\",\"alterId\":" + std::to_string(GetParam().alter_id) + "}]}}");
  ASSERT_TRUE(proxy::testing::WaitForPort(port)) << server.Output();
  option::VMessOutboundOptions options;
  options.server.server = "127.0.0.1";
  options.server.server_port = port;
  options.uuid = kUser;
  options.security = GetParam().security;
  options.alter_id = GetParam().alter_id;
  options.packet_encoding = "xudp";
  auto outbound = NewVMess(Context(), nullptr, nullptr, "m", options);
  ASSERT_TRUE(outbound.ok()) << outbound.error().message();
  proxy::testing::ExpectDatagramEcho(*outbound.value(), server);
}

INSTANTIATE_TEST_SUITE_P(Security, VMessXUDPV2Ray,
                         ::testing::Values(Param{"Auto", ""}, Param{"Zero", "zero"},
                                           Param{"Chacha20Poly1305", "chacha20-poly1305"},
                                           Param{"LegacyHeaderAES128CFB", "aes-128-cfb", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvex::outbound::vmess
