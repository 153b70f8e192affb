// The system and mixed stacks end to end: a Linux TUN device in a network namespace of the
// test's own, curl, ping and dig inside it towards addresses routed into the device, and a
// handler that relays to a python3 HTTP server and dnsmasq on the namespace's loopback.
// Nothing leaves it.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>
#include <tuple>

#include "nimbat/linux_tun_test_support.h"
#include "nimbat/mixed.h"
#include "nimbat/namespace_lab_test_support.h"
#include "nimbat/relay_test_support.h"
#include "nimbat/system.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/netlink/netns_test_support.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/dns/testing/dns_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace nimbat {
namespace {

using tarvex::common::netlink::testing::Ip;
using tarvex::common::netlink::testing::ScopedNetns;
using testing::kRefusedPort;
using testing::NamespaceLab;
using testing::OpenNamespaceLab;
using testing::RelayHandler;
using testing::RunCommand;
using testing::Sha256Of;

constexpr char kDevice[] = "tvs1";

// A stack's name, and whether its device has the kernel's checksum and segmentation offloads
// (TCP segments of up to 64 KiB passing through the stack whole).
class KernelStackNamespaceTest : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

TEST_P(KernelStackNamespaceTest, CurlPingAndDigThroughTheDevice) {
  const std::string name = std::get<0>(GetParam());
  const bool offload = std::get<1>(GetParam());
  for (const char* peer : {"curl", "dig", "python3", "ping"}) {
    ASSERT_TRUE(tarvex::testing::PeerInstalled(peer));
  }
  NamespaceLab lab;
  ASSERT_NO_FATAL_FAILURE(OpenNamespaceLab(lab, kDevice, 151, offload));
  auto& dir = lab.dir;
  const uint16_t http_port = lab.http_port;
  auto& tun = lab.tun;
  auto& handler = lab.handler;
  auto& pool = lab.pool;
  StackSettings settings = lab.settings;
  settings.device_options.inet6_address = {*tarvex::ParsePrefix("fdfe:dcba:9876::1/126")};
  auto stack = NewStack(name, settings);
  ASSERT_TRUE(stack.ok()) << stack.error().message();
  ASSERT_TRUE((*stack)->Start().ok());

  // A download at full speed while a refused connection is reset beside it, then one whose
  // reader is throttled.
  testing::ExpectDownloadBesideARefusedReset(dir);

  auto slow = RunCommand("curl -sS --max-time 240 --limit-rate 40M -o " + dir.File("slow.bin") +
                         " http://10.99.0.3:8080/big.bin 2>&1");
  EXPECT_EQ(slow.second, 0) << slow.first;
  EXPECT_EQ(Sha256Of(dir.File("slow.bin")), Sha256Of(dir.File("big.bin")));

  // The device's own prefix reaches the handler as loopback.
  auto own = RunCommand("curl -sS --max-time 60 -o " + dir.File("own.txt") + " http://172.19.0.2:" +
                        std::to_string(http_port) + "/small.txt 2>&1");
  EXPECT_EQ(own.second, 0) << own.first;
  EXPECT_EQ(Sha256Of(dir.File("own.txt")), Sha256Of(dir.File("small.txt")));

  auto v6 = RunCommand("curl -sS --max-time 60 -o " + dir.File("small6.txt") +
                       " 'http://[fd99::1]:8080/small.txt' 2>&1");
  EXPECT_EQ(v6.second, 0) << v6.first;
  EXPECT_EQ(Sha256Of(dir.File("small6.txt")), Sha256Of(dir.File("small.txt")));

  auto ping = RunCommand("ping -n -c 1 -W 5 10.99.0.7 2>&1");
  EXPECT_EQ(ping.second, 0) << ping.first;
  EXPECT_NE(ping.first.find("1 received"), std::string::npos) << ping.first;

  auto answer = RunCommand("dig @10.99.0.53 -p 53 example.test A +short +time=5 +tries=2");
  EXPECT_EQ(answer.second, 0);
  EXPECT_EQ(answer.first, "192.0.2.10\n");

  bool saw_download = false, saw_refused = false, saw_dns = false, saw_v6 = false, saw_own = false;
  for (const auto& m : handler->Seen()) {
    EXPECT_EQ(m.source.addr.ToString(), m.source.addr.Is4() ? "172.19.0.1" : "fdfe:dcba:9876::1");
    std::string d = m.destination.ToString();
    saw_download |= d == "10.99.0.1:8080";
    saw_refused |= d == "10.99.0.2:" + std::to_string(kRefusedPort);
    saw_dns |= d == "10.99.0.53:53";
    saw_v6 |= d == "[fd99::1]:8080";
    saw_own |= d == "127.0.0.1:" + std::to_string(http_port);
  }
  EXPECT_TRUE(saw_download);
  EXPECT_TRUE(saw_refused);
  EXPECT_TRUE(saw_dns);
  EXPECT_TRUE(saw_v6);
  EXPECT_TRUE(saw_own);

  EXPECT_TRUE((*stack)->Close().ok());
  (void)tun->Close();
  pool->Stop();
}

INSTANTIATE_TEST_SUITE_P(Stacks, KernelStackNamespaceTest,
                         ::testing::Combine(::testing::Values("system", "mixed"),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "Offload" : "");
                         });

}  // namespace
}  // namespace nimbat
