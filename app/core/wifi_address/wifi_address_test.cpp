// The Wi-Fi address chosen from interface lists, and the platform source over the real
// interfaces with a kernel listing of the test's own.

#include "app/core/wifi_address/wifi_address.h"

#include <QDir>
#include <QNetworkInterface>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace app::core::wifi_address {
namespace {

NetworkInterfaceInfo Iface(const char* name, bool wifi, std::vector<const char*> addresses,
                           bool up = true) {
  NetworkInterfaceInfo info;
  info.name = name;
  info.wifi = wifi;
  info.up = up;
  for (const char* address : addresses) info.addresses.emplace_back(QString(address));
  return info;
}

TEST(WifiIpv4AddressOfTest, TheFirstReachableIpv4OfAWifiInterfaceThatIsUp) {
  struct Case {
    const char* name;
    std::vector<NetworkInterfaceInfo> interfaces;
    std::optional<QString> address;
  };
  const Case cases[] = {
      {"no interface", {}, std::nullopt},
      {"wired only", {Iface("eth0", false, {"192.168.1.9"})}, std::nullopt},
      {"Wi-Fi without IPv4", {Iface("wlan0", true, {"fe80::1", "2001:db8::5"})}, std::nullopt},
      {"Wi-Fi beside a wired one",
       {Iface("eth0", false, {"10.0.0.2"}), Iface("wlan0", true, {"fe80::1", "192.168.1.5"})},
       "192.168.1.5"},
      {"several Wi-Fi interfaces, in name order",
       {Iface("wlp3s0", true, {"10.1.0.7"}), Iface("wlan0", true, {"192.168.1.5"})},
       "192.168.1.5"},
      {"a Wi-Fi interface that is down",
       {Iface("wlan0", true, {"192.168.1.5"}, /*up=*/false), Iface("wlan1", true, {"10.2.0.3"})},
       "10.2.0.3"},
      {"link-local only", {Iface("wlan0", true, {"169.254.3.4"})}, std::nullopt},
      {"link-local first", {Iface("wlan0", true, {"169.254.3.4", "172.20.0.8"})}, "172.20.0.8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WifiIpv4AddressOf(c.interfaces), c.address);
    EXPECT_EQ(FixedWifiAddressSource(c.interfaces).WifiIpv4Address(), c.address);
  }
}

// The first interface of this computer that is up and has an IPv4 address other than loopback.
std::optional<std::pair<QString, QString>> WiredInterface() {
  for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
    const auto flags = iface.flags();
    if (flags.testFlag(QNetworkInterface::IsLoopBack) || !flags.testFlag(QNetworkInterface::IsUp) ||
        !flags.testFlag(QNetworkInterface::IsRunning)) {
      continue;
    }
    for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
      const QHostAddress ip = entry.ip();
      if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLinkLocal()) {
        return std::make_pair(iface.name(), ip.toString());
      }
    }
  }
  return std::nullopt;
}

TEST(SystemWifiAddressSourceTest, TheKernelListingMakesAnInterfaceWifi) {
  QTemporaryDir sysfs;
  ASSERT_TRUE(sysfs.isValid());
  const SystemWifiAddressSource source(sysfs.path());
  // Nothing listed as wireless: no address, whatever the wired interfaces hold.
  EXPECT_EQ(source.WifiIpv4Address(), std::nullopt);

  const auto wired = WiredInterface();
  ASSERT_TRUE(wired) << "this computer has no interface with an IPv4 address";
  for (const char* entry : {"wireless", "phy80211"}) {
    SCOPED_TRACE(entry);
    QDir(sysfs.path()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(sysfs.path() + "/" + wired->first + "/" + entry));
    EXPECT_TRUE(source.IsWireless(wired->first));
    EXPECT_EQ(source.WifiIpv4Address(), wired->second);
  }
  // The loopback interface listed as wireless still gives no address.
  QDir(sysfs.path()).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(sysfs.path() + "/lo/wireless"));
  EXPECT_EQ(source.WifiIpv4Address(), std::nullopt);
  // Names that would leave the listing are never looked up.
  ASSERT_TRUE(QDir().mkpath(sysfs.path() + "/wireless"));
  EXPECT_FALSE(source.IsWireless(".."));
  EXPECT_FALSE(source.IsWireless(""));
}

}  // namespace
}  // namespace app::core::wifi_address
