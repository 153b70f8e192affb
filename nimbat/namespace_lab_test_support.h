#pragma once

// The stacks' end-to-end set-up: a network namespace of the test's own with the engine's loops
// made inside it (so that the relays' sockets are in it), a python3 HTTP server serving the test
// downloads and dnsmasq on its loopback, a Linux TUN device with 172.19.0.1/30 and
// fdfe:dcba:9876::1/126 routing 10.99.0.0/16 and fd99::/64, and the settings of a stack over it
// whose handler relays to those servers. Nothing leaves the namespace.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "nimbat/linux_tun_test_support.h"
#include "nimbat/relay_test_support.h"
#include "nimbat/stack.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/netlink/netns_test_support.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/dns/testing/dns_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace nimbat::testing {

struct NamespaceLab {
  tarvex::common::netlink::testing::ScopedNetns netns;
  std::shared_ptr<tarvex::common::IoPool> pool;
  tarvex::testing::TempDir dir;
  uint16_t http_port = 0;
  std::unique_ptr<tarvex::testing::Process> http;
  std::unique_ptr<tarvex::dns::testing::Dnsmasq> dnsmasq;
  std::shared_ptr<Tun> tun;
  std::shared_ptr<RelayHandler> handler;
  // IPv4 only; a test that wants IPv6 on the device adds it.
  StackSettings settings;
};

// Makes everything of `lab` (the downloads from `seed`) on the device `device`, one with the
// kernel's offloads (and GSO in the settings) where `offload` says so; a part that cannot be
// made fails the test.
inline void OpenNamespaceLab(NamespaceLab& lab, const std::string& device, uint64_t seed,
                             bool offload = false) {
  ASSERT_TRUE(lab.netns.error().ok()) << lab.netns.error().message();
  lab.pool = std::make_shared<tarvex::common::IoPool>(2);
  auto registry = std::make_shared<tarvex::ServiceRegistry>();
  registry->Register<tarvex::common::IoPool>(lab.pool);
  tarvex::Context ctx = tarvex::WithRegistry(tarvex::Context::Background(), registry);

  WriteDownloads(lab.dir.path(), seed);
  lab.http_port = tarvex::testing::FreePort();
  lab.http = std::make_unique<tarvex::testing::Process>(
      std::vector<std::string>{"/usr/bin/python3", "-m", "http.server",
                               std::to_string(lab.http_port), "--bind", "127.0.0.1",
                               "--directory", lab.dir.path()},
      lab.dir.File("http.log"));
  ASSERT_TRUE(tarvex::testing::WaitForPort(lab.http_port));
  auto dnsmasq = tarvex::dns::testing::Dnsmasq::Start({"address=/example.test/192.0.2.10"}, {});
  ASSERT_TRUE(dnsmasq.ok()) << dnsmasq.error().message();
  lab.dnsmasq = std::move(*dnsmasq);

  if (offload) {
    auto tun = LinuxOffloadTunDevice::Open(device.c_str(), 8);
    ASSERT_TRUE(tun.ok()) << tun.error().message();
    lab.tun = *tun;
  } else {
    auto tun = LinuxTunDevice::Open(device.c_str(), 1500);
    ASSERT_TRUE(tun.ok()) << tun.error().message();
    lab.tun = *tun;
  }
  for (std::string args :
       {"addr add 172.19.0.1/30 dev " + device,
        "-6 addr add fdfe:dcba:9876::1/126 dev " + device + " nodad",
        "link set " + device + " mtu 1500 up", "route add 10.99.0.0/16 dev " + device,
        "-6 route add fd99::/64 dev " + device}) {
    auto r = tarvex::common::netlink::testing::Ip(args);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  lab.handler = std::make_shared<RelayHandler>(lab.http_port, lab.dnsmasq->port());
  lab.settings.context = ctx;
  lab.settings.tun = lab.tun;
  lab.settings.handler = lab.handler;
  lab.settings.udp_timeout = 30;
  lab.settings.device_options.name = device;
  lab.settings.device_options.mtu = 1500;
  lab.settings.device_options.gso = offload;
  lab.settings.device_options.inet4_address = {*tarvex::ParsePrefix("172.19.0.1/30")};
}

// A 100 MiB download through the stack (10.99.0.1:8080/big.bin into `dir`'s got.bin, checked
// by sha256) while a connection to 10.99.0.2:kRefusedPort, which the handler refuses, is reset
// beside it. The handler's failure resets the finished handshake: curl reports the reset as
// such (while sending or receiving), or as a failed connect where the reset comes before curl has looked at the handshake;
// never as an empty reply (a normal close) or a time-out.
inline void ExpectDownloadBesideARefusedReset(const tarvex::testing::TempDir& dir) {
  std::pair<std::string, int> download;
  std::thread downloader([&] {
    download = RunCommand("curl -sS --max-time 240 -o " + dir.File("got.bin") +
                          " -w '%{http_code}' http://10.99.0.1:8080/big.bin 2>&1");
  });
  auto refused = RunCommand(
      "curl -sS --max-time 20 http://10.99.0.2:" + std::to_string(kRefusedPort) + "/ 2>&1");
  downloader.join();
  // 56: the reset on receiving, 55: on sending the request, 7: before the connect completed.
  EXPECT_TRUE(refused.second == 56 || refused.second == 55 || refused.second == 7)
      << refused.second << refused.first;
  EXPECT_TRUE(refused.first.find("reset") != std::string::npos ||
              refused.first.find("Couldn't connect") != std::string::npos)
      << refused.first;
  EXPECT_EQ(download.second, 0) << download.first;
  EXPECT_EQ(download.first, "200");
  EXPECT_EQ(Sha256Of(dir.File("got.bin")), Sha256Of(dir.File("big.bin")));
}

}  // namespace nimbat::testing
