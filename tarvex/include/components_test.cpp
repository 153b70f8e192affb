/*
 * Checks which network monitors the default components build when the host platform takes over
 * part of the work. A fake host either lists the interfaces or watches the default interface, as
 * each test sets it, and passes the remaining requests to the do-nothing platform. The flags must
 * be set before the monitors are built, since that is when the choice is made. Afterwards test and
 * monitors share the same host object, so a test can change its list, make it fail or fire a
 * stored callback and see the effect on the other side.
 */
#include "tarvex/include/components.h"

#include <gtest/gtest.h>

#include "tarvex/adapter/network.h"
#include "tarvex/adapter/platform.h"
#include "tarvex/experimental/platform.h"

namespace tarvex::include {
namespace {

adapter::NetworkInterface Interface(int index, std::string name, const char* prefix) {
  adapter::NetworkInterface i;
  i.index = index;
  i.mtu = 1500;
  i.name = std::move(name);
  i.addresses.push_back(*ParsePrefix(prefix));
  return i;
}

// Answers with fixed values, host0 and index 7, and records how it is used: it counts starts and
// closes and keeps the callbacks so that a test can call them itself.
class HostMonitor final : public adapter::DefaultInterfaceMonitor {
 public:
  bool AndroidVPNEnabled() override { return false; }
  Status Close() override {
    ++closes;
    return Ok();
  }
  std::pair<std::string, int> DefaultInterface(const IPAddr&) override { return {"host0", 7}; }
  int DefaultInterfaceIndex(const IPAddr&) override { return 7; }
  std::string DefaultInterfaceName(const IPAddr&) override { return "host0"; }
  bool OverrideAndroidVPN() override { return false; }
  adapter::CallbackHandle RegisterCallback(std::function<void(int)> callback) override {
    callbacks.push_back(std::move(callback));
    // The id is the size after the push, so the first callback gets 1 and no handle carries 0.
    return {this, callbacks.size()};
  }
  Status Start() override {
    ++starts;
    return Ok();
  }
  void UnregisterCallback(adapter::CallbackHandle) override {}

  std::vector<std::function<void(int)>> callbacks;
  int starts = 0;
  int closes = 0;
};

// A host that lists the interfaces and watches the default interface itself, as configured; it
// leaves the other slots to the do-nothing platform.
class Host final : public adapter::PlatformInterface {
 public:
  Status Initialize(const Context& ctx, adapter::Router* router) override {
    return rest_->Initialize(ctx, router);
  }
  bool UsePlatformDefaultInterfaceMonitor() override { return watches; }
  std::shared_ptr<adapter::DefaultInterfaceMonitor> CreateDefaultInterfaceMonitor(
      std::shared_ptr<log::ContextLogger>) override {
    return monitor;
  }
  bool UnderNetworkExtension() override { return rest_->UnderNetworkExtension(); }
  bool IncludeAllNetworks() override { return rest_->IncludeAllNetworks(); }
  bool UsePlatformInterfaceGetter() override { return lists; }
  Result<std::vector<adapter::NetworkInterface>> Interfaces() override {
    // A set error wins over the list, so one assignment to `failure` turns later reads into
    // failures.
    if (failure) return failure;
    return interfaces;
  }
  bool UsePlatformAutoDetectInterfaceControl() override {
    return rest_->UsePlatformAutoDetectInterfaceControl();
  }
  Status AutoDetectInterfaceControl(int fd) override {
    return rest_->AutoDetectInterfaceControl(fd);
  }
  Result<std::shared_ptr<adapter::TunDevice>> OpenTun(
      const adapter::TunOptions& options,
      const option::TunPlatformOptions& platform_options) override {
    return rest_->OpenTun(options, platform_options);
  }
  void ClearDNSCache() override { rest_->ClearDNSCache(); }
  adapter::WIFIState ReadWIFIState() override { return rest_->ReadWIFIState(); }
  Status SendNotification(const adapter::Notification& n) override {
    return rest_->SendNotification(n);
  }
  Result<adapter::ProcessInfo> FindProcessInfo(const Context& ctx, std::string_view network,
                                               const Destination& source,
                                               const Destination& destination) override {
    return rest_->FindProcessInfo(ctx, network, source, destination);
  }

  bool lists = false;
  bool watches = false;
  std::vector<adapter::NetworkInterface> interfaces;
  Error failure;
  // Made together with the host, so a test can compare it by pointer with what the components
  // return and read its counters.
  std::shared_ptr<HostMonitor> monitor = std::make_shared<HostMonitor>();

 private:
  const std::shared_ptr<adapter::PlatformInterface> rest_ =
      experimental::NewPlatformInterfaceStub();
};

// Builds the monitors for `host`. The handler keeps the bare `events` pointer, so the vector must
// outlive any callback that may still run. On failure the test is marked failed and empty monitors
// come back, which the callers' ASSERT lines then stop on.
route::NetworkMonitors Monitors(std::shared_ptr<Host> host, std::vector<int>* events = nullptr) {
  route::MonitorArgs args;
  args.platform = std::move(host);
  if (events != nullptr) args.on_interface_event = [events](int e) { events->push_back(e); };
  auto monitors = DefaultComponents().new_monitors(args);
  EXPECT_TRUE(monitors.ok()) << monitors.error().message();
  return monitors.ok() ? std::move(*monitors) : route::NetworkMonitors();
}

TEST(NetworkMonitorsTest, AHostThatListsTheInterfacesGivesTheWholeList) {
  auto host = std::make_shared<Host>();
  host->lists = true;
  host->interfaces = {Interface(3, "wifi", "192.168.7.2/24"), Interface(9, "vpn", "10.9.0.2/16")};
  auto m = Monitors(host);
  ASSERT_TRUE(m.interface_finder);
  // Read at construction already.
  EXPECT_EQ(m.interface_finder->Interfaces(), host->interfaces);
  EXPECT_EQ(m.interface_finder->ByAddress(*ParseAddr("10.9.1.1"))->name, "vpn");

  host->interfaces = {Interface(4, "eth", "172.16.0.2/12")};
  ASSERT_TRUE(m.update_interfaces().ok());
  EXPECT_EQ(m.interface_finder->Interfaces(), host->interfaces);

  // A failing host keeps the list as it was.
  const auto kept = host->interfaces;
  // Emptied as well as failing, so that a finder that took the list despite the error would differ
  // from `kept`.
  host->interfaces.clear();
  host->failure = Error::New("host has no list");
  Status failed = m.update_interfaces();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "host has no list");
  EXPECT_EQ(m.interface_finder->Interfaces(), kept);
}

TEST(NetworkMonitorsTest, AHostThatWatchesTheDefaultInterfaceGivesItsMonitor) {
  auto host = std::make_shared<Host>();
  host->watches = true;
  std::vector<int> events;
  auto m = Monitors(host, &events);
  // Compares pointers: the host's own object must come back, not a wrapper around it.
  ASSERT_EQ(m.interface_monitor, host->monitor);
  // The system's route watch is not made beside it.
  EXPECT_FALSE(m.network_monitor);
  ASSERT_TRUE(m.interface_monitor_service);
  // Starting and closing the service must reach the host's monitor once each, which the counters
  // below show.
  ASSERT_TRUE(m.interface_monitor_service->Start().ok());
  ASSERT_TRUE(m.interface_monitor_service->Close().ok());
  EXPECT_EQ(host->monitor->starts, 1);
  EXPECT_EQ(host->monitor->closes, 1);
  // The host's events reach the router's handler.
  ASSERT_EQ(host->monitor->callbacks.size(), 1u);
  // Plays the host announcing a change; the value 1 must arrive unchanged and only once.
  host->monitor->callbacks[0](1);
  EXPECT_EQ(events, std::vector<int>{1});
  ASSERT_TRUE(m.default_interface);
  EXPECT_EQ(m.default_interface(), (std::pair<std::string, int>{"host0", 7}));
  EXPECT_TRUE(m.auto_detect_control);
}

}  // namespace
}  // namespace tarvex::include
