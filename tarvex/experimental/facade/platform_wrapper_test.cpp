/*
 * Checks the adapter against a scripted host: a test sets the host's answers, calls the wrapper,
 * options view or monitor, and reads back what the host recorded. Real kernel objects stand in
 * where a double would prove little, such as a pipe, a TUN device and loopback sockets. The
 * monitor tests share a rig joining host, wrapper, router and logger, and record events under a
 * lock so that reports applied on other threads can be waited for. The last test changes a
 * facade-wide setting that the others expect to be off, and resets it at its end.
 */
#include "tarvex/experimental/facade/platform_wrapper.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <map>

#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/common/netlink/netns_test_support.h"
#include "tarvex/common/process/internal/searcher_test_support.h"
#include "tarvex/experimental/facade/facade.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/log_test_support.h"

namespace tarvex::experimental::facade {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The parse result is used unchecked, so the texts have to be valid prefixes.
std::vector<IPPrefix> Prefixes(std::initializer_list<const char*> texts) {
  std::vector<IPPrefix> out;
  for (const char* t : texts) out.push_back(*ParsePrefix(t));
  return out;
}

// Reads the iterator to its end, so a second call on the same one gives an empty list. The
// iterator must not be null.
std::vector<std::string> Drain(const std::shared_ptr<RoutePrefixIterator>& it) {
  std::vector<std::string> out;
  while (it->HasNext()) out.push_back(it->Next()->String());
  return out;
}

// Hands out copies of its entries, but their address iterators are shared with the originals.
// Reading the addresses of one listing uses them up for the next listing of the same host.
class ListInterfaces final : public NetworkInterfaceIterator {
 public:
  explicit ListInterfaces(std::vector<NetworkInterface> list) : list_(std::move(list)) {}
  bool HasNext() override { return next_ < list_.size(); }
  // Has no end check, so `HasNext` must be asked first, as the wrapper's loop does.
  NetworkInterface Next() override { return list_[next_++]; }

 private:
  std::vector<NetworkInterface> list_;
  size_t next_ = 0;
};

// A host whose answers the test sets; it records what it was asked.
class HostDouble final : public PlatformInterface {
 public:
  bool use_procfs = false;
  // On by default, so monitor tests do not depend on the interfaces of the machine they run on.
  bool use_getter = true;
  // By default the host opens no device, names uid 1000 as the owner and knows no package; tests
  // replace the answer they are about.
  Result<int32_t> open_tun = Error::New("no device");
  Result<int32_t> owner = 1000;
  Result<std::string> package = Error::New("no package");
  std::vector<NetworkInterface> interfaces;
  // Called at the start of every `GetInterfaces`.
  std::function<void()> on_get_interfaces;
  std::optional<adapter::WIFIState> wifi;

  // Kept so that a test can read the options after the call has returned, which works because the
  // view owns its data.
  std::shared_ptr<TunOptions> opened_with;
  int open_calls = 0;
  // Filled together with `owner_sources`: the same position in both belongs to the same request.
  std::vector<int32_t> owner_protocols;
  std::vector<std::string> owner_sources;
  std::vector<std::string> logs;
  // Raw: a host keeps its listener only while it runs the monitor.
  InterfaceUpdateListener* started = nullptr;
  InterfaceUpdateListener* closed = nullptr;

  Status AutoDetectInterfaceControl(int32_t) override { return Ok(); }
  void ClearDNSCache() override {}
  Status CloseDefaultInterfaceMonitor(std::shared_ptr<InterfaceUpdateListener> l) override {
    closed = l.get();
    return Ok();
  }
  Result<int32_t> FindConnectionOwner(int32_t protocol, std::string source, int32_t source_port,
                                      std::string, int32_t) override {
    owner_protocols.push_back(protocol);
    owner_sources.push_back(source + ":" + std::to_string(source_port));
    return owner;
  }
  Result<std::shared_ptr<NetworkInterfaceIterator>> GetInterfaces() override {
    // Runs before the lock is taken, so a hook that blocks one caller does not keep another from
    // getting its list. The own-task test rests on this.
    if (on_get_interfaces) on_get_interfaces();
    std::lock_guard lock(mu_);
    return std::shared_ptr<NetworkInterfaceIterator>(std::make_shared<ListInterfaces>(interfaces));
  }
  bool IncludeAllNetworks() override { return false; }
  Result<int32_t> OpenTun(std::shared_ptr<TunOptions> options) override {
    ++open_calls;
    opened_with = std::move(options);
    return open_tun;
  }
  Result<std::string> PackageNameByUid(int32_t) override { return package; }
  std::optional<adapter::WIFIState> ReadWIFIState() override { return wifi; }
  Status SendNotification(const adapter::Notification&) override { return Ok(); }
  Status StartDefaultInterfaceMonitor(std::shared_ptr<InterfaceUpdateListener> l) override {
    started = l.get();
    return Ok();
  }
  Result<int32_t> UIDByPackageName(std::string) override { return -1; }
  bool UnderNetworkExtension() override { return false; }
  bool UsePlatformAutoDetectInterfaceControl() override { return false; }
  bool UsePlatformDefaultInterfaceMonitor() override { return true; }
  bool UsePlatformInterfaceGetter() override { return use_getter; }
  bool UseProcFS() override { return use_procfs; }
  void WriteLog(std::string message) override { logs.push_back(std::move(message)); }

 private:
  // Held only while `GetInterfaces` copies the list; tests set `interfaces` without it, before any
  // task reads it.
  std::mutex mu_;
};

adapter::TunOptions Device() {
  adapter::TunOptions o;
  o.mtu = 1500;
  o.auto_route = true;
  o.inet4_address = Prefixes({"172.19.0.1/30"});
  o.inet4_route_address = Prefixes({"10.0.0.0/8"});
  return o;
}

TEST(TunOptionsViewTest, DNSServerAddressNeedsASecondIPv4Address) {
  struct Case {
    std::vector<IPPrefix> v4, v6;
    std::string answer;  // empty: fails
  };
  for (const Case& c : std::vector<Case>{
           {Prefixes({"172.19.0.1/30"}), {}, "172.19.0.2"},
           {Prefixes({"10.0.0.9/24", "172.19.0.1/30"}), {}, "10.0.0.10"},
           {Prefixes({"172.19.0.1/32", "172.19.0.5/30"}), {}, ""},
           {{}, Prefixes({"fdfe::1/126"}), ""},
       }) {
    nimbat::Options device;
    device.inet4_address = c.v4;
    device.inet6_address = c.v6;
    auto dns = NewTunOptions(device, {}, {})->GetDNSServerAddress();
    if (c.answer.empty()) {
      ASSERT_FALSE(dns.ok());
      EXPECT_EQ(dns.error().message(), "need one more IPv4 address for DNS hijacking");
    } else {
      ASSERT_TRUE(dns.ok());
      EXPECT_EQ(dns->value, c.answer);
    }
  }
}

TEST(TunOptionsViewTest, GettersShowTheDevice) {
  nimbat::Options device;
  device.mtu = 1400;
  device.auto_route = true;
  device.strict_route = true;
  device.inet4_address = Prefixes({"172.19.0.1/30"});
  device.inet6_address = Prefixes({"fdfe::1/126"});
  device.inet4_route_exclude_address = Prefixes({"10.1.0.0/16"});
  device.include_package = {"a.b", "c.d"};
  option::TunPlatformOptions platform;
  // The proxy block is optional and must be created before its fields are set.
  platform.http_proxy.emplace();
  platform.http_proxy->enabled = true;
  platform.http_proxy->server.server = "127.0.0.1";
  platform.http_proxy->server.server_port = 8080;
  platform.http_proxy->bypass_domain.push_back("local");
  auto view = NewTunOptions(device, Prefixes({"0.0.0.0/1", "fd00::/8", "128.0.0.0/1"}), platform);

  EXPECT_EQ(view->GetMTU(), 1400);
  EXPECT_TRUE(view->GetAutoRoute());
  EXPECT_TRUE(view->GetStrictRoute());
  EXPECT_EQ(Drain(view->GetInet4Address()), (std::vector<std::string>{"172.19.0.1/30"}));
  EXPECT_EQ(Drain(view->GetInet6Address()), (std::vector<std::string>{"fdfe::1/126"}));
  EXPECT_EQ(Drain(view->GetInet4RouteExcludeAddress()),
            (std::vector<std::string>{"10.1.0.0/16"}));
  EXPECT_TRUE(Drain(view->GetInet6RouteAddress()).empty());
  EXPECT_EQ(Drain(view->GetInet4RouteRange()),
            (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(Drain(view->GetInet6RouteRange()), (std::vector<std::string>{"fd00::/8"}));
  auto packages = view->GetIncludePackage();
  // `Len` counts what is left and not the original size, so it drops from 2 to 1 after one `Next`.
  EXPECT_EQ(packages->Len(), 2);
  EXPECT_EQ(packages->Next(), "a.b");
  EXPECT_EQ(packages->Len(), 1);
  EXPECT_FALSE(view->GetExcludePackage()->HasNext());
  EXPECT_TRUE(view->IsHTTPProxyEnabled());
  EXPECT_EQ(view->GetHTTPProxyServer(), "127.0.0.1");
  EXPECT_EQ(view->GetHTTPProxyServerPort(), 8080);
  EXPECT_EQ(view->GetHTTPProxyBypassDomain()->Next(), "local");
  EXPECT_FALSE(view->GetHTTPProxyMatchDomain()->HasNext());
  // Without a proxy block the answer is false, the same as for a disabled one.
  EXPECT_FALSE(NewTunOptions(device, {}, {})->IsHTTPProxyEnabled());
}

TEST(RoutePrefixTest, TextsAndMasks) {
  struct Case {
    IPPrefix prefix;
    std::string address, mask, text;
    int32_t length;
  };
  for (const Case& c : std::vector<Case>{
           {*ParsePrefix("10.0.0.0/8"), "10.0.0.0", "255.0.0.0", "10.0.0.0/8", 8},
           {*ParsePrefix("172.19.0.1/30"), "172.19.0.1", "255.255.255.252", "172.19.0.1/30", 30},
           {*ParsePrefix("0.0.0.0/0"), "0.0.0.0", "0.0.0.0", "0.0.0.0/0", 0},
           {*ParsePrefix("fd00::/64"), "fd00::", "ffff:ffff:ffff:ffff::", "fd00::/64", 64},
           {IPPrefix(*ParseAddr("10.0.0.1"), 33), "10.0.0.1", "<nil>", "10.0.0.1/-1", -1},
           {IPPrefix(*ParseAddr("fd00::1"), -2), "fd00::1", "<nil>", "fd00::1/-1", -1},
       }) {
    RoutePrefix p(c.prefix);
    EXPECT_EQ(p.Address(), c.address);
    EXPECT_EQ(p.Mask(), c.mask) << c.text;
    EXPECT_EQ(p.String(), c.text);
    EXPECT_EQ(p.Prefix(), c.length);
  }
}

TEST(IteratorTest, EmptyListsGiveNothing) {
  auto texts = NewStringIterator({});
  EXPECT_FALSE(texts->HasNext());
  EXPECT_EQ(texts->Len(), 0);
  // Reading past the end is allowed and gives an empty text here, a null prefix below.
  EXPECT_EQ(texts->Next(), "");
  auto prefixes = NewRoutePrefixIterator({});
  EXPECT_FALSE(prefixes->HasNext());
  EXPECT_EQ(prefixes->Next(), nullptr);
}

// Each variant fills one refused field and leaves the rest valid, so the error can come from that
// field alone.
TEST(WrapperOpenTunTest, AndroidOptionsAreRefusedBeforeTheHostIsAsked) {
  auto host = std::make_shared<HostDouble>();
  auto wrapper = NewPlatformInterfaceWrapper(host);
  adapter::TunOptions with_uid = Device();
  with_uid.include_uid = {{1000, 1000}};
  adapter::TunOptions with_exclude = Device();
  with_exclude.exclude_uid = {{0, 10}};
  adapter::TunOptions with_user = Device();
  with_user.include_android_user = {10};
  for (auto [options, error] : std::vector<std::pair<adapter::TunOptions, std::string>>{
           {with_uid, "android: unsupported uid options"},
           {with_exclude, "android: unsupported uid options"},
           {with_user, "android: unsupported android_user option"}}) {
    auto opened = wrapper->OpenTun(options, {});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), error);
  }
  // The error text alone would not show the order; the count proves that no refused request got as
  // far as the host.
  EXPECT_EQ(host->open_calls, 0);
}

TEST(WrapperOpenTunTest, HostFailureIsReturnedUnchangedWithTheRouteRangesShown) {
  auto host = std::make_shared<HostDouble>();
  host->open_tun = Error::New("user declined the VPN");
  auto opened = NewPlatformInterfaceWrapper(host)->OpenTun(Device(), {});
  ASSERT_FALSE(opened.ok());
  // An exact match, so a wrapper that put its own words in front of the host's error would fail
  // here.
  EXPECT_EQ(opened.error().message(), "user declined the VPN");
  ASSERT_NE(host->opened_with, nullptr);
  EXPECT_EQ(host->opened_with->GetMTU(), 1500);
  // The view is read after `OpenTun` has returned and shows ranges that were worked out before the
  // host was asked.
  EXPECT_EQ(Drain(host->opened_with->GetInet4RouteRange()),
            (std::vector<std::string>{"10.0.0.0/8"}));
}

TEST(WrapperOpenTunTest, DescriptorThatIsNoTunFailsAtTheNameQuery) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto host = std::make_shared<HostDouble>();
  // A pipe end is a valid descriptor but no TUN device, so the name request is the first step that
  // can refuse it.
  host->open_tun = pipe_fds[0];
  auto opened = NewPlatformInterfaceWrapper(host)->OpenTun(Device(), {});
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // Both ends are closed by now, because a failing `ASSERT` returns from the test at once.
  ASSERT_FALSE(opened.ok());
  EXPECT_THAT(opened.error().message(), StartsWith("query tun name: "));
  // The cause is the system's own text, so the test asks only that there is one.
  EXPECT_GT(opened.error().message().size(), std::strlen("query tun name: "));
}

TEST(WrapperOpenTunTest, RealTunDescriptorReachesTheRefusedNimbatOpen) {
  // Has to come before the device is opened, as a network device belongs to the namespace it is
  // made in.
  common::netlink::testing::ScopedNetns netns;
  ASSERT_TRUE(netns.error().ok()) << netns.error().message();
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ifreq ifr{};
  // Raw IP packets without the extra packet-information header in front.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // One byte less than the field is copied into a zeroed structure, so the name stays terminated.
  std::strncpy(ifr.ifr_name, "tvhost0", IFNAMSIZ - 1);
  // This request creates the interface and ties it to `fd`; until then there is no name to read
  // back.
  ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0) << std::strerror(errno);

  auto host = std::make_shared<HostDouble>();
  host->open_tun = fd;
  auto opened = NewPlatformInterfaceWrapper(host)->OpenTun(Device(), {});
  ASSERT_FALSE(opened.ok());
  // Failures of the name query and the duplication carry their own prefixes, so this bare text
  // shows that both steps passed and nimbat gave the refusal.
  EXPECT_EQ(opened.error().message(), "Windows TUN unavailable in system-proxy-only build");
  // The host's descriptor stays the host's, and still names its device.
  ifreq back{};
  // Would fail if the wrapper had closed the host's descriptor along with its duplicate.
  EXPECT_EQ(::ioctl(fd, TUNGETIFF, &back), 0);
  EXPECT_STREQ(back.ifr_name, "tvhost0");
  ::close(fd);
}

TEST(WrapperProcessTest, HostAnswersByProtocolNumber) {
  auto host = std::make_shared<HostDouble>();
  host->package = std::string("com.example");
  auto wrapper = NewPlatformInterfaceWrapper(host);
  Destination source = *ParseDestination("10.0.0.2:5000");
  Destination destination = *ParseDestination("1.1.1.1:443");

  // The protocol follows from the network's name alone: "tcp6" is accepted with IPv4 addresses and
  // sent on as 6.
  auto tcp6 = wrapper->FindProcessInfo({}, "tcp6", source, destination);
  ASSERT_TRUE(tcp6.ok());
  EXPECT_EQ(tcp6->user_id, 1000);
  EXPECT_EQ(tcp6->package_name, "com.example");
  // The host answers with a uid and a package name, and nothing fills the path.
  EXPECT_TRUE(tcp6->process_path.empty());
  ASSERT_TRUE(wrapper->FindProcessInfo({}, "udp4", source, destination).ok());
  EXPECT_EQ(host->owner_protocols, (std::vector<int32_t>{6, 17}));
  EXPECT_EQ(host->owner_sources[0], "10.0.0.2:5000");

  auto icmp = wrapper->FindProcessInfo({}, "icmp", source, destination);
  ASSERT_FALSE(icmp.ok());
  EXPECT_EQ(icmp.error().message(), "unknown network: icmp");
  // Still the two earlier requests, so the unknown network was turned away before the host was
  // asked.
  EXPECT_EQ(host->owner_protocols.size(), 2u);

  host->owner = Error::New("owner unknown");
  host->package = Error::New("no package");
  auto failed = wrapper->FindProcessInfo({}, "tcp", source, destination);
  ASSERT_FALSE(failed.ok());
  // The owner's failure ends the search and comes back unchanged, whereas the package's failure
  // below only leaves the name empty.
  EXPECT_EQ(failed.error().message(), "owner unknown");
  host->owner = 7;
  auto bare = wrapper->FindProcessInfo({}, "tcp", source, destination);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->user_id, 7);
  EXPECT_TRUE(bare->package_name.empty());
}

TEST(WrapperProcessTest, ProcFSFindsTheOwnerOfALoopbackConnection) {
  namespace sockets = common::process::testing;
  auto host = std::make_shared<HostDouble>();
  host->use_procfs = true;
  auto wrapper = NewPlatformInterfaceWrapper(host);
  // Port 0 lets the kernel choose a free port, so the real address has to be read back from the
  // socket.
  sockets::Fd listener = sockets::Listener(*ParseDestination("127.0.0.1:0"));
  Destination server = sockets::LocalOf(listener.get());
  // The sockets stay open until the test ends, since a closed connection would no longer be listed
  // under its owner.
  sockets::Fd client = sockets::Connected(AF_INET, server);
  Destination source = sockets::LocalOf(client.get());

  auto found = wrapper->FindProcessInfo({}, "tcp", source, server);
  ASSERT_TRUE(found.ok()) << found.error().message();
  // This process made the client socket, so the owner has to be its own effective user.
  EXPECT_EQ(found->user_id, static_cast<int32_t>(::geteuid()));
  // Nothing here is bound to port 1, so the search comes up empty and the failure text can be
  // checked.
  auto missing = wrapper->FindProcessInfo({}, "tcp", *ParseDestination("127.0.0.1:1"), server);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "procfs: not found");
  // With the process file system in use the host is not asked for an owner, not even after a
  // search that found nothing.
  EXPECT_TRUE(host->owner_protocols.empty());
}

TEST(WrapperTest, InterfacesLogWriterAndWIFI) {
  auto host = std::make_shared<HostDouble>();
  NetworkInterface eth;
  eth.index = 2;
  eth.mtu = 1500;
  eth.name = "eth0";
  eth.flags = IFF_UP | IFF_RUNNING;
  // The middle text cannot be parsed. It must cost only itself: the prefix after it still has to
  // arrive.
  eth.addresses = NewStringIterator({"192.168.1.5/24", "not a prefix", "fe80::1/64"});
  // Has no address iterator at all, which must read as an interface without addresses.
  NetworkInterface bare;
  bare.index = 3;
  bare.name = "wg0";
  host->interfaces = {eth, bare};
  auto wrapper = NewPlatformInterfaceWrapper(host);

  auto list = wrapper->Interfaces();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "eth0");
  EXPECT_EQ((*list)[0].index, 2);
  EXPECT_EQ((*list)[0].mtu, 1500);
  EXPECT_EQ((*list)[0].flags, static_cast<uint32_t>(IFF_UP | IFF_RUNNING));
  EXPECT_EQ((*list)[0].addresses, Prefixes({"192.168.1.5/24", "fe80::1/64"}));
  EXPECT_TRUE((*list)[1].addresses.empty());

  EXPECT_TRUE(wrapper->DisableColors());
  // The level passed in leaves no trace: the host gets the text exactly as given, including the
  // level word already in it.
  wrapper->WriteMessage(log::kLevelError, "INFO router: hello");
  EXPECT_EQ(host->logs, std::vector<std::string>{"INFO router: hello"});

  // The host has reported nothing yet, so the answer equals a default-made state and is no error.
  EXPECT_EQ(wrapper->ReadWIFIState(), adapter::WIFIState());
  host->wifi = adapter::WIFIState{"home", "aa:bb"};
  EXPECT_EQ(wrapper->ReadWIFIState().ssid, "home");
}

// Counts the router's interface updates.
class CountingRouter final : public common::dialer::testing::FakeRouter {
 public:
  // Atomic because the own-task test reads it while detached threads count it up.
  std::atomic<int> updates{0};
  Status UpdateInterfaces() override {
    ++updates;
    return Ok();
  }
};

// Collects events from whichever thread delivers them. `Recorder` captures this object's address,
// so it must outlive the monitor's use of the callback.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;

  std::function<void(int)> Recorder() {
    return [this](int event) {
      std::lock_guard lock(mu);
      seen.push_back(event);
      cv.notify_all();
    };
  }
  // Returns everything seen once `n` events are in, or after ten seconds whatever has come. A
  // missing event thus shows as a mismatch and not as a hang, and a surplus one already recorded
  // shows too.
  std::vector<int> WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
    return seen;
  }
};

// The members are initialised in the order written, so `host` has to stand before `wrapper`, which
// is built from it.
struct MonitorRig {
  std::shared_ptr<HostDouble> host = std::make_shared<HostDouble>();
  std::shared_ptr<PlatformInterfaceWrapper> wrapper = NewPlatformInterfaceWrapper(host);
  CountingRouter router;
  std::shared_ptr<tarvex::testing::RecordingLogger> logger =
      std::make_shared<tarvex::testing::RecordingLogger>();
  std::shared_ptr<PlatformDefaultInterfaceMonitor> monitor;

  MonitorRig() {
    // `EXPECT` and not `ASSERT`, since the latter returns a value-less result that a constructor
    // does not allow.
    EXPECT_TRUE(wrapper->Initialize({}, &router).ok());
    // The cast gets back the concrete type, because the tests also act as the host and call
    // `UpdateDefaultInterface`.
    monitor = std::static_pointer_cast<PlatformDefaultInterfaceMonitor>(
        wrapper->CreateDefaultInterfaceMonitor(logger));
  }
};

TEST(PlatformMonitorTest, EventsForNoInterfaceChangesAndRepeats) {
  MonitorRig rig;
  Events first, second;
  rig.monitor->RegisterCallback(first.Recorder());
  auto handle = rig.monitor->RegisterCallback(second.Recorder());

  // Either sign alone means no interface: here an empty name with a usable index, next a name with
  // index -1. Both send event 4, as such reports are not merged.
  rig.monitor->UpdateDefaultInterface("", 5);
  rig.monitor->UpdateDefaultInterface("wlan0", -1);
  EXPECT_EQ(first.WaitFor(2), (std::vector<int>{4, 4}));
  // Reports without an interface return before the refresh, so the router hears nothing of them.
  EXPECT_EQ(rig.router.updates, 0);

  rig.monitor->UpdateDefaultInterface("eth0", 2);
  rig.monitor->UpdateDefaultInterface("eth0", 2);
  EXPECT_EQ(first.WaitFor(3), (std::vector<int>{4, 4, 1}));
  // Both identical reports refresh the router, although only the first sent an event.
  EXPECT_EQ(rig.router.updates, 2);
  EXPECT_EQ(rig.monitor->DefaultInterface(*ParseAddr("1.1.1.1")),
            (std::pair<std::string, int>{"eth0", 2}));

  // A foreign handle removes nothing; the own one removes its callback.
  rig.monitor->UnregisterCallback({&rig, handle.id});
  rig.monitor->UnregisterCallback(handle);
  rig.monitor->UpdateDefaultInterface("eth1", 3);
  EXPECT_EQ(first.WaitFor(4), (std::vector<int>{4, 4, 1, 1}));
  // The fourth report ran on this thread, so its event would already be in the list had the
  // callback still been registered.
  EXPECT_EQ(second.WaitFor(3), (std::vector<int>{4, 4, 1}));
  // An empty address lies in no prefix, so the lookup gives the reported default.
  EXPECT_EQ(rig.monitor->DefaultInterfaceName({}), "eth1");
  EXPECT_EQ(rig.monitor->DefaultInterfaceIndex({}), 3);
}

TEST(PlatformMonitorTest, SystemListAnswersLookupsByDestination) {
  MonitorRig rig;
  // Switches to the machine's own list, the one that carries addresses and so lets a lookup go by
  // destination.
  rig.host->use_getter = false;
  // The interface need not exist: name and index are stored as reported, without a look at the
  // system list.
  rig.monitor->UpdateDefaultInterface("eth9", 99);
  EXPECT_EQ(rig.monitor->DefaultInterfaceName(*ParseAddr("127.0.0.1")), "lo");
  EXPECT_EQ(rig.monitor->DefaultInterfaceName(*ParseAddr("203.0.113.1")), "eth9");
  EXPECT_EQ(rig.monitor->DefaultInterfaceIndex(*ParseAddr("203.0.113.1")), 99);
  EXPECT_EQ(rig.router.updates, 1);
}

TEST(PlatformMonitorTest, FailedRefreshIsLoggedAndTheUpdateGoesOn) {
  MonitorRig rig;
  Events events;
  rig.monitor->RegisterCallback(events.Recorder());
  // The router refuses to take the refreshed list.
  class FailingRouter final : public common::dialer::testing::FakeRouter {
   public:
    Status UpdateInterfaces() override { return Error::New("table locked"); }
  } router;
  // A second `Initialize` replaces the rig's counting router with the failing one.
  ASSERT_TRUE(rig.wrapper->Initialize({}, &router).ok());
  rig.monitor->UpdateDefaultInterface("eth0", 2);
  // The failure is logged and goes no further: the new default is still stored and announced.
  EXPECT_EQ(events.WaitFor(1), (std::vector<int>{1}));
  EXPECT_EQ(rig.logger->Count("update interfaces: table locked"), 1u);
  EXPECT_EQ(rig.monitor->DefaultInterfaceName({}), "eth0");
}

TEST(PlatformMonitorTest, StartAndCloseGoToTheHostWithTheMonitor) {
  MonitorRig rig;
  EXPECT_TRUE(rig.monitor->Start().ok());
  // Compares identity: the host has to be given this very monitor as its listener, both at start
  // and at close.
  EXPECT_EQ(rig.host->started, rig.monitor.get());
  EXPECT_TRUE(rig.monitor->Close().ok());
  EXPECT_EQ(rig.host->closed, rig.monitor.get());
  EXPECT_FALSE(rig.monitor->OverrideAndroidVPN());
  EXPECT_FALSE(rig.monitor->AndroidVPNEnabled());
}

// Under the start-on-own-task setting an update returns at once; an older update that finishes
// after a newer one leaves the newer state in place.
TEST(PlatformMonitorTest, OwnTaskUpdatesLetTheLaterReportWin) {
  tarvex::testing::TempDir dir;
  SetupSettings setup;
  setup.base_folder = dir.path();
  setup.working_folder = dir.path();
  setup.temp_folder = dir.path();
  // Read anew at every report, so it has to be set before the first `UpdateDefaultInterface`
  // below.
  setup.start_on_own_task = true;
  ASSERT_TRUE(facade::Setup(setup).ok());

  MonitorRig rig;
  Events events;
  rig.monitor->RegisterCallback(events.Recorder());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_inside;
  std::atomic<int> calls{0};
  // Installed before any report, as the tasks read the hook without a lock.
  rig.host->on_get_interfaces = [&] {
    // Parks the first listing alone; the second must pass freely so that the newer report can
    // overtake.
    if (calls.fetch_add(1) == 0) {
      first_inside.set_value();
      released.wait();
    }
  };

  rig.monitor->UpdateDefaultInterface("old0", 1);
  // Makes sure the older report is the one parked. Without this wait the newer task could reach
  // the hook first, and the roles would be swapped.
  first_inside.get_future().wait();
  rig.monitor->UpdateDefaultInterface("new0", 2);
  // The older report is still held, so this event can only come from the newer one.
  EXPECT_EQ(events.WaitFor(1), (std::vector<int>{1}));
  EXPECT_EQ(rig.monitor->DefaultInterfaceName({}), "new0");
  release.set_value();
  // The old report is dropped once it finishes: no second event, the new state stays.
  for (int i = 0; i < 100 && rig.router.updates < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The older report counts as well: it is found stale only after its refresh.
  EXPECT_EQ(rig.router.updates, 2);
  // Its last step follows the router's update; give it that moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rig.monitor->DefaultInterfaceName({}), "new0");
  EXPECT_EQ(rig.monitor->DefaultInterfaceIndex({}), 2);
  // The wait is already satisfied and returns the full list, so a wrongly sent second event would
  // show as {1, 1}.
  EXPECT_EQ(events.WaitFor(1), (std::vector<int>{1}));

  // The setting is shared by the whole process, and the other monitor tests rely on a report being
  // applied before the call returns.
  setup.start_on_own_task = false;
  ASSERT_TRUE(facade::Setup(setup).ok());
}

}  // namespace
}  // namespace tarvex::experimental::facade
