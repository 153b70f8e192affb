#include "core/v2/warp/account.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>

namespace core::v2::warp {
namespace {

TEST(WarpKeysTest, PublicKeyIsTheX25519BasePointProduct) {
  // RFC 7748, section 6.1: Alice's key pair.
  auto pub = PublicKeyOf("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_EQ(*pub, "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  EXPECT_FALSE(PublicKeyOf("").ok());
  EXPECT_FALSE(PublicKeyOf("AAAA").ok());

  auto a = GenerateKeyPair();
  auto b = GenerateKeyPair();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_EQ(*PublicKeyOf(a->private_key), a->public_key);
}

TEST(WarpEndpointsTest, RandomEndpointsLieInsideTheServiceNetworks) {
  ClientOptions options;
  options.ipv4_networks = {"10.9.8.0"};
  options.ipv6_networks = {"2001:db8:5::"};
  options.ports = {7, 9};
  auto client = NewAccountClient(options);
  std::set<uint16_t> ports;
  for (int i = 0; i < 50; ++i) {
    std::string v4 = client->RandomEndpoint(false);
    EXPECT_TRUE(v4.starts_with("10.9.8.")) << v4;
    EXPECT_NE(v4, "10.9.8.0");
    in6_addr a6{};
    std::string v6 = client->RandomEndpoint(true);
    ASSERT_EQ(inet_pton(AF_INET6, v6.c_str(), &a6), 1) << v6;
    EXPECT_EQ(a6.s6_addr[0], 0x20);
    EXPECT_EQ(a6.s6_addr[5], 0x05);
    ports.insert(client->RandomPort());
  }
  EXPECT_EQ(ports, (std::set<uint16_t>{7, 9}));
}

}  // namespace
}  // namespace core::v2::warp
