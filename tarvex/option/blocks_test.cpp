/*
 * Checks how a server text and port become a destination, and how dialer options read from JSON
 * are written back.
 */
#include <gtest/gtest.h>

#include "tarvex/option/dialer.h"
#include "tarvex/option/server.h"

namespace tarvex::option {
namespace {

TEST(ServerOptionsTest, Build) {
  // Brackets are accepted around an IPv6 address; around other text they stay part of the host, so
  // "[]" gives "[]:443" and is no IP.
  struct Case {
    const char* server;
    const char* destination;
    bool is_ip;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4:443", true},
      {"[2001:db8::1]", "[2001:db8::1]:443", true},
      {"2001:db8::1", "[2001:db8::1]:443", true},
      {"example.com", "example.com:443", false},
      {"[]", "[]:443", false},
      {"[example.com]", "[example.com]:443", false},
  };
  for (const auto& c : cases) {
    Destination d = ServerOptions{c.server, 443}.Build();
    EXPECT_EQ(d.ToString(), c.destination) << c.server;
    EXPECT_EQ(d.IsIP(), c.is_ip) << c.server;
  }
}

TEST(DialerOptionsTest, WrittenAloneCarriesFragmentBlock) {
  DialerOptions d;
  EXPECT_EQ(*WriteJsonText(d), R"({"tls_fragment":{}})");
  ASSERT_TRUE(ReadJsonText(R"({"udp_fragment":false,"inet4_bind_address":"10.0.0.1",)"
                           R"("connect_timeout":"5s","domain_strategy":"prefer_ipv4"})",
                           d)
                  .ok());
  // False given in the text must stay apart from an absent value, or it would not be written back.
  ASSERT_TRUE(d.udp_fragment.has_value());
  EXPECT_EQ(*WriteJsonText(d),
            R"({"inet4_bind_address":"10.0.0.1","connect_timeout":"5s","udp_fragment":false,)"
            R"("domain_strategy":"prefer_ipv4","tls_fragment":{}})");
}

}  // namespace
}  // namespace tarvex::option
