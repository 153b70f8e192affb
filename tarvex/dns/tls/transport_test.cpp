// DNS over TLS: the server addresses a transport accepts.

#include "tarvex/dns/tls/transport.h"

#include <gtest/gtest.h>

#include "tarvex/dns/internal/encrypted_test_support.h"

namespace tarvex::dns::tls {
namespace {

using dns::testing::DirectDialer;

TEST(DoTAddressTest, BadAddressesAreRefused) {
  RegisterTransport();
  auto dialer = std::make_shared<DirectDialer>();
  // One case per check: an empty host, a host that is no valid domain name, and a port above
  // 65535. All are refused while the transport is built, before anything is dialed.
  for (const char* address : {"tls://", "tls://bad_host!", "tls://1.2.3.4:99999"}) {
    auto transport =
        CreateTransport(TransportOptions{.name = "dot", .dialer = dialer, .address = address});
    ASSERT_FALSE(transport.ok()) << address;
    EXPECT_EQ(transport.error().message(), "invalid server address") << address;
  }
  EXPECT_TRUE(CreateTransport(
                  TransportOptions{.name = "dot", .dialer = dialer, .address = "tls://dns.test"})
                  .ok());
  // The address is the one accepted just above, so only the absent dialer can make this fail.
  EXPECT_FALSE(CreateTransport(TransportOptions{.name = "dot", .address = "tls://dns.test"}).ok());
}

}  // namespace
}  // namespace tarvex::dns::tls
