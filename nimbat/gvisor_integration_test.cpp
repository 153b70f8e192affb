// The user-space stack end to end: a Linux TUN device in a network namespace of the test's own,
// curl (over IPv4 and IPv6) and dig inside it towards addresses routed into the device, and a
// handler that relays to a python3 HTTP server and dnsmasq on the namespace's loopback. Nothing
// leaves it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "nimbat/gvisor.h"
#include "nimbat/internal/stack_test_support.h"
#include "nimbat/linux_tun_test_support.h"
#include "nimbat/namespace_lab_test_support.h"
#include "nimbat/relay_test_support.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/bufio/copy.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/netlink/netns_test_support.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/dns/testing/dns_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace nimbat {
namespace {

namespace asio = boost::asio;
using tarvex::Destination;
using tarvex::Error;
using tarvex::Result;
using tarvex::Status;
using tarvex::adapter::ConnectionMetadata;
using tarvex::common::netlink::testing::Ip;
using tarvex::common::netlink::testing::ScopedNetns;
using testing::kRefusedPort;
using testing::NamespaceLab;
using testing::OpenNamespaceLab;
using testing::RelayHandler;
using testing::RunCommand;
using testing::Sha256Of;

constexpr char kDevice[] = "tvs0";
TEST(GVisorNamespaceTest, CurlAndDigThroughTheDevice) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("curl"));
  ASSERT_TRUE(tarvex::testing::PeerInstalled("dig"));
  ASSERT_TRUE(tarvex::testing::PeerInstalled("python3"));
  NamespaceLab lab;
  ASSERT_NO_FATAL_FAILURE(OpenNamespaceLab(lab, kDevice, 150));
  auto& dir = lab.dir;
  const uint16_t http_port = lab.http_port;
  auto& tun = lab.tun;
  auto& handler = lab.handler;
  auto& pool = lab.pool;
  StackSettings settings = lab.settings;
  auto stack = NewStack("gvisor", settings);
  ASSERT_TRUE(stack.ok()) << stack.error().message();
  ASSERT_TRUE((*stack)->Start().ok());

  // This traffic produces the two IPv4 TCP destinations that the loop below looks for. The curl
  // and dig runs that follow add the IPv6 and the DNS ones.
  testing::ExpectDownloadBesideARefusedReset(dir);

  auto v6 = RunCommand("curl -sS --max-time 60 -o " + dir.File("small6.txt") +
                       " 'http://[fd99::1]:8080/small.txt' 2>&1");
  // The command folds stderr into its output, so a failed run prints curl's own message here.
  EXPECT_EQ(v6.second, 0) << v6.first;
  // curl also exits with 0 when the server answers with an error page, as it runs without -f. Only
  // the equal hashes show that the served file itself arrived.
  EXPECT_EQ(Sha256Of(dir.File("small6.txt")), Sha256Of(dir.File("small.txt")));

  auto answer = RunCommand("dig @10.99.0.53 -p 53 example.test A +short +time=5 +tries=2");
  EXPECT_EQ(answer.second, 0);
  // With +short dig prints just the record data, so the exact match also rules out a second record
  // or a warning line.
  EXPECT_EQ(answer.first, "192.0.2.10\n");

  // The flags are gathered with |= because neither the order nor the number of sessions is fixed:
  // dig may retry and open a second one.
  bool saw_download = false, saw_refused = false, saw_dns = false, saw_v6 = false;
  for (const auto& m : handler->Seen()) {
    // The handler must see the device's own address of the matching family as the source of each
    // session, whatever the destination.
    EXPECT_EQ(m.source.addr.ToString(), m.source.addr.Is4() ? "172.19.0.1" : "fdfe:dcba:9876::1");
    std::string d = m.destination.ToString();
    saw_download |= d == "10.99.0.1:8080";
    saw_refused |= d == "10.99.0.2:" + std::to_string(kRefusedPort);
    saw_dns |= d == "10.99.0.53:53";
    saw_v6 |= d == "[fd99::1]:8080";
  }
  EXPECT_TRUE(saw_download && saw_refused && saw_dns && saw_v6);

  // The stack goes first, while its device and the loops that run its connections still work. The
  // pool stops last.
  EXPECT_TRUE((*stack)->Close().ok());
  (void)tun->Close();
  pool->Stop();
}

}  // namespace
}  // namespace nimbat
