// Building servers from address texts.

#include "tarvex/dns/transport.h"

#include <gtest/gtest.h>

#include "tarvex/dns/testing/dns_test_support.h"
#include "tarvex/dns/transports.h"

namespace tarvex::dns {
namespace {

using testing::DirectDialer;
using testing::RunTask;

// Each case lists every part expected from one text, so a part that should stay empty is checked
// as well.
TEST(ParseServerAddressTest, Forms) {
  struct Case {
    std::string text;
    std::string scheme, host;
    uint16_t port;
    std::string path, authority;
  };
  // The less obvious cases: an upper-case scheme comes back in lower case, the query string stays
  // in the path, "user@" vanishes from the authority, and brackets stay in the authority but not
  // in the host. A bare "2001:db8::1" has several colons, so none of them starts a port.
  for (const Case& c : {
           Case{"8.8.8.8", "", "8.8.8.8", 0, "", "8.8.8.8"},
           Case{"dns.test:5353", "", "dns.test", 5353, "", "dns.test:5353"},
           Case{"2001:db8::1", "", "2001:db8::1", 0, "", "2001:db8::1"},
           Case{"[2001:db8::1]:53", "", "2001:db8::1", 53, "", "[2001:db8::1]:53"},
           Case{"udp://127.0.0.1:5300", "udp", "127.0.0.1", 5300, "", "127.0.0.1:5300"},
           Case{"TCP://dns.test", "tcp", "dns.test", 0, "", "dns.test"},
           Case{"https://dns.test/dns-query?x=1", "https", "dns.test", 0, "/dns-query?x=1",
                "dns.test"},
           Case{"tls://user@dns.test:853", "tls", "dns.test", 853, "", "dns.test:853"},
           Case{"rcode://refused", "rcode", "refused", 0, "", "refused"},
       }) {
    auto got = ParseServerAddress(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->scheme, c.scheme) << c.text;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
    EXPECT_EQ(got->path, c.path) << c.text;
    EXPECT_EQ(got->authority, c.authority) << c.text;
  }
  // In order: port zero, a port above 65535, a port that is not a number, a bracket that never
  // closes, and text after the bracket that does not start with a colon.
  for (const char* bad : {"udp://dns.test:0", "udp://dns.test:70000", "dns.test:x53",
                          "udp://[2001:db8::1", "udp://[::1]x"}) {
    EXPECT_EQ(ParseServerAddress(bad).error().message(), "invalid server address") << bad;
  }
}

TEST(CreateTransportTest, AddressForms) {
  auto dialer = std::make_shared<DirectDialer>();
  auto make = [&](const std::string& address) {
    return CreateTransport(TransportOptions{.name = "t", .dialer = dialer, .address = address});
  };
  struct Case {
    std::string address;
    bool raw;
  };
  // `raw` tells which servers take whole DNS messages. Only "local" does not, and that flag also
  // decides whether a client subnet is applied.
  for (const Case& c :
       {Case{"local", false}, Case{"8.8.8.8", true}, Case{"dns.test:5353", true},
        Case{"udp://[::1]", true}, Case{"tcp://127.0.0.1", true}, Case{"rcode://success", true}}) {
    auto got = make(c.address);
    ASSERT_TRUE(got.ok()) << c.address << ": " << got.error().message();
    EXPECT_EQ((*got)->Raw(), c.raw) << c.address;
    EXPECT_EQ((*got)->Name(), "t");
  }

  struct Failure {
    std::string address, error;
  };
  for (const Failure& f : {
           Failure{"foo://dns.test", "unknown DNS server format: foo://dns.test"},
           // Not in this build yet.
           Failure{"tls://dns.test", "unknown DNS server format: tls://dns.test"},
           Failure{"dhcp://auto",
                   "DHCP is not included in this build, rebuild with -tags with_dhcp"},
           Failure{"rcode://nope", "unknown rcode: t"},
           Failure{"udp://bad_host!", "invalid server address"},
           Failure{"not a host", "invalid server address"},
           Failure{"tcp://", "invalid server address"},
       }) {
    EXPECT_EQ(make(f.address).error().message(), f.error) << f.address;
  }
}

TEST(CreateTransportTest, RcodeServersAnswerWithTheirCode) {
  asio::io_context io;
  for (auto [name, code] : {std::pair{"success", message::kRcodeSuccess},
                            std::pair{"format_error", message::kRcodeFormatError},
                            std::pair{"server_failure", message::kRcodeServerFailure},
                            std::pair{"name_error", message::kRcodeNameError},
                            std::pair{"not_implemented", message::kRcodeNotImplemented},
                            std::pair{"refused", message::kRcodeRefused}}) {
    // No dialer is given: these servers build their answer themselves and open no connection.
    auto transport =
        CreateTransport(TransportOptions{.name = "r", .address = std::string("rcode://") + name})
            .value();
    auto query =
        std::make_shared<message::Message>(message::NewQuery(11, "x.test", message::kTypeA));
    auto reply = RunTask(io, transport->Exchange(Context(), query));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ((*reply)->rcode, code) << name;
    // The query was made with id 11, and the reply has to carry the same id for a client to match
    // the two.
    EXPECT_EQ((*reply)->id, 11);
  }
}

TEST(CreateTransportTest, RegisteredFormsComeFirst) {
  int built = 0;
  // The constructor calls CreateTransport again while the outer call is still running. This works
  // because the registry lock is only held during the lookup, not while a constructor runs.
  RegisterTransport("custom", [&](const TransportOptions& options) {
    ++built;
    return CreateTransport(TransportOptions{.name = options.name, .address = "rcode://refused"});
  });
  EXPECT_TRUE(CreateTransport(TransportOptions{.name = "c", .address = "custom"}).ok());
  EXPECT_TRUE(CreateTransport(TransportOptions{.name = "c", .address = "custom://x"}).ok());
  EXPECT_EQ(built, 2);
}

}  // namespace
}  // namespace tarvex::dns
