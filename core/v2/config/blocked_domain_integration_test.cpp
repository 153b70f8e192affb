// The blocked-name test against the system resolver: the test runs itself again in mount and
// network namespaces of its own, where /etc/resolv.conf names a dnsmasq on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "core/v2/config/build.h"
#include "tarvex/option/options.h"
#include "tarvex/option/outbound_records.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::config {
namespace {

using tarvex::testing::PeerInstalled;

// Set only for the inner run. It tells the two runs apart and stops the test from starting itself
// without end.
constexpr char kInside[] = "QUARN_BLOCKED_DOMAIN_NAMESPACE";
// The inner run has a network namespace of its own, so a fixed port can't clash with one in use on
// the host.
constexpr uint16_t kSilentPort = 5399;

// A UDP socket that takes queries and never answers them.
int SilentResolver() {
  // The socket has to be bound though nobody reads it: queries then wait in its buffer. With no
  // socket on the port the kernel would report it unreachable, and the look-up could fail at once
  // instead of running into the deadline. The caller keeps the descriptor open for as long as
  // silence is needed.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kSilentPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
  return fd;
}

// Builds a configuration from default options and an empty profile, and counts the probe URLs of
// the kTagAuto outbound. A failed build or a missing outbound gives 0, which matches neither
// expected count.
size_t AutoProbeCount(const std::string& test_url) {
  QuarnVPNOptions options = DefaultQuarnVPNOptions();
  options.url_test.connection_test_url = test_url;
  auto built = BuildConfig(options, tarvex::option::Options{});
  EXPECT_TRUE(built.ok());
  if (!built.ok()) return 0;
  for (const auto& outbound : built->outbounds) {
    if (outbound.tag != kTagAuto) continue;
    return outbound.Get<tarvex::option::URLTestOutboundOptions>()->urls.size();
  }
  return 0;
}

TEST(BlockedDomainIntegrationTest, SystemResolverWithSinkholeAnswersAndCache) {
  if (std::getenv(kInside) == nullptr) {
    ASSERT_TRUE(PeerInstalled("dnsmasq"));
    ASSERT_TRUE(PeerInstalled("unshare"));
    // Resolved in this process, because inside the shell command /proc/self would be the shell or
    // unshare. The filter below limits the inner run to this one test.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    ASSERT_TRUE(tarvex::testing::Shell(std::string(kInside) + "=1 unshare --mount --net " + self +
                                       " --gtest_filter=" + filter))
        << "the run inside the namespaces failed (its output is above)";
    return;
  }

  ASSERT_TRUE(tarvex::testing::Shell("ip link set lo up"));
  tarvex::testing::TempDir dir;
  tarvex::testing::WriteText(dir.File("resolv.conf"), "nameserver 127.0.0.1\n");
  // The bind mount covers the file only inside this mount namespace; the host's resolv.conf stays
  // as it was.
  ASSERT_EQ(::mount(dir.File("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND,
                    nullptr),
            0);
  int silent = SilentResolver();
  ASSERT_GE(silent, 0);
  // --no-resolv matters because resolv.conf now names this same dnsmasq, which would otherwise
  // take itself as its upstream. Two names are answered from --address, and silent.test is
  // forwarded to the silent socket.
  auto dnsmasq = std::make_unique<tarvex::testing::Process>(
      std::vector<std::string>{"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                               "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
                               "--pid-file=", "--log-facility=-",
                               "--address=/sink.test/10.9.9.9", "--address=/ok.test/192.0.2.7",
                               "--server=/silent.test/127.0.0.1#" + std::to_string(kSilentPort)},
      dir.File("dnsmasq.log"));
  // Without the wait, early look-ups would find no server and ok.test would count as blocked.
  ASSERT_TRUE(tarvex::testing::WaitForPeer(*dnsmasq, 53));

  EXPECT_TRUE(IsBlockedDomain("sink.test"));  // only a sinkhole answer
  EXPECT_FALSE(IsBlockedDomain("ok.test"));
  EXPECT_EQ(GetIPs({"ok.test"}), std::vector<std::string>{"192.0.2.7"});
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(IsBlockedDomain("silent.test"));  // no answer before the deadline
  std::cout << "unanswered name: blocked after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << " ms\n";

  // A blocked host leaves only the test URL itself. Otherwise the three default extra_probe_urls
  // join it: 1 + 3 = 4.
  EXPECT_EQ(AutoProbeCount("http://sink.test/"), 1u);
  EXPECT_EQ(AutoProbeCount("http://ok.test/"), 4u);

  // From here no look-up gets an answer. ok.test is served from the cache filled above, so those
  // look-ups must come before the stop; sink.test never had a usable address to cache.
  dnsmasq->Stop();
  EXPECT_FALSE(IsBlockedDomain("ok.test"));  // the last good answer stays
  EXPECT_TRUE(IsBlockedDomain("sink.test"));
  ::close(silent);
}

}  // namespace
}  // namespace core::v2::config
