/*
 * Finds the computer's Wi-Fi address in two separate steps. `Interfaces` copies what Qt and the
 * kernel listing say into plain records, and `WifiIpv4AddressOf` chooses from such records alone,
 * so its choice can be tried with any list.
 */
#include "app/core/wifi_address/wifi_address.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkInterface>

#include <algorithm>

namespace app::core::wifi_address {

std::optional<QString> WifiIpv4AddressOf(std::vector<NetworkInterfaceInfo> interfaces) {
  // Sorts its own copy, so the caller's order is untouched and the system's order does not matter:
  // wlan0 comes before wlp3s0.
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const NetworkInterfaceInfo& info : interfaces) {
    if (!info.wifi || !info.up || info.loopback) continue;
    for (const QHostAddress& address : info.addresses) {
      if (address.protocol() != QAbstractSocket::IPv4Protocol) continue;
      if (address.isLoopback() || address.isLinkLocal()) continue;
      return address.toString();
    }
  }
  return std::nullopt;
}

bool SystemWifiAddressSource::IsWireless(const QString& name) const {
  // The name becomes part of a path, and these would point outside the interface's own directory.
  if (name.isEmpty() || name.contains('/') || name == "." || name == "..") return false;
  const QDir dir(sysfs_net_ + "/" + name);
  return QFileInfo::exists(dir.filePath("wireless")) ||
         QFileInfo::exists(dir.filePath("phy80211"));
}

std::vector<NetworkInterfaceInfo> SystemWifiAddressSource::Interfaces() const {
  std::vector<NetworkInterfaceInfo> out;
  for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
    NetworkInterfaceInfo info;
    info.name = iface.name();
    const auto flags = iface.flags();
    info.up = flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning);
    info.loopback = flags.testFlag(QNetworkInterface::IsLoopBack);
    info.wifi = iface.type() == QNetworkInterface::Wifi || IsWireless(info.name);
    for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
      info.addresses.push_back(entry.ip());
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace app::core::wifi_address
