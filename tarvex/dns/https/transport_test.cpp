// DNS over HTTPS: the server addresses a transport accepts.

#include "tarvex/dns/https/transport.h"

#include <gtest/gtest.h>

#include "tarvex/dns/internal/encrypted_test_support.h"

namespace tarvex::dns::https {
namespace {

using dns::testing::DirectDialer;

TEST(DoHAddressTest, BadAddressesAreRefused) {
  RegisterTransport();
  auto dialer = std::make_shared<DirectDialer>();
  // In order: no host at all, a host with a character that host names do not allow, and port 0.
  for (const char* address : {"https://", "https://bad_host!/dns-query", "https://1.2.3.4:0/x"}) {
    auto transport =
        CreateTransport(TransportOptions{.name = "doh", .dialer = dialer, .address = address});
    ASSERT_FALSE(transport.ok()) << address;
    EXPECT_EQ(transport.error().message(), "invalid server address") << address;
  }
  // A domain name in place of an IP address is accepted, and so is an address without a port. Only
  // creation is tested; no question is sent.
  EXPECT_TRUE(
      CreateTransport(TransportOptions{
                          .name = "doh", .dialer = dialer, .address = "https://dns.test/dns-query"})
          .ok());
}

}  // namespace
}  // namespace tarvex::dns::https
