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
using testing::RelayHandler;
using testing::RunCommand;
using testing::Sha256Of;

constexpr char kDevice[] = "tvs0";
TEST(GVisorNamespaceTest, CurlAndDigThroughTheDevice) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("curl"));
  ASSERT_TRUE(tarvex::testing::PeerInstalled("dig"));
  ASSERT_TRUE(tarvex::testing::PeerInstalled("python3"));
  ScopedNetns netns;
  ASSERT_TRUE(netns.error().ok()) << netns.error().message();

  // The engine's loops, made inside the namespace so that the relays' sockets are in it.
  auto pool = std::make_shared<tarvex::common::IoPool>(2);
  auto registry = std::make_shared<tarvex::ServiceRegistry>();
  registry->Register<tarvex::common::IoPool>(pool);
  tarvex::Context ctx = tarvex::WithRegistry(tarvex::Context::Background(), registry);

  tarvex::testing::TempDir dir;
  testing::WriteDownloads(dir.path(), 150);
  uint16_t http_port = tarvex::testing::FreePort();
  tarvex::testing::Process http({"/usr/bin/python3", "-m", "http.server", std::to_string(http_port),
                                 "--bind", "127.0.0.1", "--directory", dir.path()},
                                dir.File("http.log"));
  ASSERT_TRUE(tarvex::testing::WaitForPort(http_port));
  auto dnsmasq = tarvex::dns::testing::Dnsmasq::Start({"address=/example.test/192.0.2.10"}, {});
  ASSERT_TRUE(dnsmasq.ok()) << dnsmasq.error().message();

  auto tun = testing::LinuxTunDevice::Open(kDevice, 1500);
  ASSERT_TRUE(tun.ok()) << tun.error().message();
  for (std::string args :
       {"addr add 172.19.0.1/30 dev tvs0", "-6 addr add fdfe:dcba:9876::1/126 dev tvs0 nodad",
        "link set tvs0 mtu 1500 up", "route add 10.99.0.0/16 dev tvs0",
        "-6 route add fd99::/64 dev tvs0"}) {
    auto r = Ip(args);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  auto handler = std::make_shared<RelayHandler>(http_port, (*dnsmasq)->port());
  StackSettings settings;
  settings.context = ctx;
  settings.tun = *tun;
  settings.handler = handler;
  settings.udp_timeout = 30;
  settings.device_options.name = kDevice;
  settings.device_options.mtu = 1500;
  settings.device_options.inet4_address = {*tarvex::ParsePrefix("172.19.0.1/30")};
  auto stack = NewStack("gvisor", settings);
  ASSERT_TRUE(stack.ok()) << stack.error().message();
  ASSERT_TRUE((*stack)->Start().ok());

  // The download runs while a refused connection is reset beside it.
  std::pair<std::string, int> download;
  std::thread downloader([&] {
    download = RunCommand("curl -sS --max-time 240 -o " + dir.File("got.bin") +
                          " -w '%{http_code}' http://10.99.0.1:8080/big.bin 2>&1");
  });
  auto refused = RunCommand(
      "curl -sS --max-time 20 http://10.99.0.2:" + std::to_string(kRefusedPort) + "/ 2>&1");
  downloader.join();
  EXPECT_NE(refused.second, 0);
  EXPECT_NE(refused.first.find("reset"), std::string::npos) << refused.first;
  EXPECT_EQ(download.second, 0) << download.first;
  EXPECT_EQ(download.first, "200");
  EXPECT_EQ(Sha256Of(dir.File("got.bin")), Sha256Of(dir.File("big.bin")));

  auto v6 = RunCommand("curl -sS --max-time 60 -o " + dir.File("small6.txt") +
                       " 'http://[fd99::1]:8080/small.txt' 2>&1");
  EXPECT_EQ(v6.second, 0) << v6.first;
  EXPECT_EQ(Sha256Of(dir.File("small6.txt")), Sha256Of(dir.File("small.txt")));

  auto answer = RunCommand("dig @10.99.0.53 -p 53 example.test A +short +time=5 +tries=2");
  EXPECT_EQ(answer.second, 0);
  EXPECT_EQ(answer.first, "192.0.2.10\n");

  bool saw_download = false, saw_refused = false, saw_dns = false, saw_v6 = false;
  for (const auto& m : handler->Seen()) {
    EXPECT_EQ(m.source.addr.ToString(), m.source.addr.Is4() ? "172.19.0.1" : "fdfe:dcba:9876::1");
    std::string d = m.destination.ToString();
    saw_download |= d == "10.99.0.1:8080";
    saw_refused |= d == "10.99.0.2:" + std::to_string(kRefusedPort);
    saw_dns |= d == "10.99.0.53:53";
    saw_v6 |= d == "[fd99::1]:8080";
  }
  EXPECT_TRUE(saw_download && saw_refused && saw_dns && saw_v6);

  EXPECT_TRUE((*stack)->Close().ok());
  (*tun)->Close();
  pool->Stop();
}

}  // namespace
}  // namespace nimbat
