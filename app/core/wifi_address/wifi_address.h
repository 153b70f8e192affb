#pragma once

// The computer's Wi-Fi IPv4 address, which the local-network sharing link names. On Linux an
// interface is Wi-Fi when Qt reports it so or when the kernel lists it as wireless (a
// "wireless" or "phy80211" entry under /sys/class/net/<name>). The address comes from the
// interface list the platform source gives; tests inject their own list.

#include <QHostAddress>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace app::core::wifi_address {

struct NetworkInterfaceInfo {
  QString name;
  bool wifi = false;
  bool up = false;       // up and running
  bool loopback = false;
  std::vector<QHostAddress> addresses;
};

// The address of the interface list: the first IPv4 address, neither loopback nor link-local
// (169.254/16, which no other computer of the network can reach), of the first Wi-Fi interface
// that is up, interfaces taken in name order; none when there is none.
std::optional<QString> WifiIpv4AddressOf(std::vector<NetworkInterfaceInfo> interfaces);

class WifiAddressSource {
 public:
  virtual ~WifiAddressSource() = default;
  virtual std::vector<NetworkInterfaceInfo> Interfaces() const = 0;
  std::optional<QString> WifiIpv4Address() const { return WifiIpv4AddressOf(Interfaces()); }
};

// The platform's interfaces (QNetworkInterface), Wi-Fi by Qt's type or by the kernel's entries
// under `sysfs_net`.
class SystemWifiAddressSource : public WifiAddressSource {
 public:
  explicit SystemWifiAddressSource(QString sysfs_net = "/sys/class/net")
      : sysfs_net_(std::move(sysfs_net)) {}
  std::vector<NetworkInterfaceInfo> Interfaces() const override;
  // Whether the kernel lists `name` as a wireless interface.
  bool IsWireless(const QString& name) const;

 private:
  QString sysfs_net_;
};

// A fixed list, for tests and for computers the platform cannot ask.
class FixedWifiAddressSource : public WifiAddressSource {
 public:
  explicit FixedWifiAddressSource(std::vector<NetworkInterfaceInfo> interfaces = {})
      : interfaces_(std::move(interfaces)) {}
  std::vector<NetworkInterfaceInfo> Interfaces() const override { return interfaces_; }
  void Set(std::vector<NetworkInterfaceInfo> interfaces) { interfaces_ = std::move(interfaces); }

 private:
  std::vector<NetworkInterfaceInfo> interfaces_;
};

}  // namespace app::core::wifi_address
