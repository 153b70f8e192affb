#pragma once

// The host contract: what a host application that embeds the engine and owns the TUN device,
// the interface list, process lookup and notifications implements, and the records and
// iterators that cross between it and the engine. `NewPlatformInterfaceWrapper`
// (platform_wrapper.h) turns a host into the engine's platform.
//
// Thread safety: a host is called from the engine's start task, from connection tasks and from
// monitor updates, and must be safe for that. Iterators belong to one caller.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvex/adapter/platform.h"
#include "tarvex/adapter/router.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::experimental::facade {

// Texts consumed from the front.
class StringIterator {
 public:
  virtual ~StringIterator() = default;
  // How many are left.
  virtual int32_t Len() = 0;
  virtual bool HasNext() = 0;
  // The first text left, taken off the list; empty when none is left.
  virtual std::string Next() = 0;
};

// One prefix as the host reads it. A prefix made from an invalid one has length -1.
class RoutePrefix {
 public:
  explicit RoutePrefix(const IPPrefix& prefix);

  // The address text.
  std::string Address() const;
  int32_t Prefix() const { return prefix_; }
  // The mask of the length as an address text of the prefix's family (255.0.0.0 for /8);
  // "<nil>" for a length outside the family's range.
  std::string Mask() const;
  // Address, "/", length.
  std::string String() const;

 private:
  IPAddr address_;
  int32_t prefix_ = -1;
};

class RoutePrefixIterator {
 public:
  virtual ~RoutePrefixIterator() = default;
  virtual bool HasNext() = 0;
  // The first prefix left, taken off the list; null when none is left.
  virtual std::shared_ptr<RoutePrefix> Next() = 0;
};

struct StringBox {
  std::string value;
};

// The TUN device a host opens, as the host reads it.
class TunOptions {
 public:
  virtual ~TunOptions() = default;

  virtual std::shared_ptr<RoutePrefixIterator> GetInet4Address() = 0;
  virtual std::shared_ptr<RoutePrefixIterator> GetInet6Address() = 0;
  // The address after the first IPv4 device address, for the host's DNS hijacking. Fails with
  // "need one more IPv4 address for DNS hijacking" without an IPv4 address or when the first
  // is a single address (/32).
  virtual Result<StringBox> GetDNSServerAddress() = 0;
  virtual int32_t GetMTU() = 0;
  virtual bool GetAutoRoute() = 0;
  virtual bool GetStrictRoute() = 0;
  virtual std::shared_ptr<RoutePrefixIterator> GetInet4RouteAddress() = 0;
  virtual std::shared_ptr<RoutePrefixIterator> GetInet6RouteAddress() = 0;
  virtual std::shared_ptr<RoutePrefixIterator> GetInet4RouteExcludeAddress() = 0;
  virtual std::shared_ptr<RoutePrefixIterator> GetInet6RouteExcludeAddress() = 0;
  // The prefixes the device's automatic routes take in, by family.
  virtual std::shared_ptr<RoutePrefixIterator> GetInet4RouteRange() = 0;
  virtual std::shared_ptr<RoutePrefixIterator> GetInet6RouteRange() = 0;
  virtual std::shared_ptr<StringIterator> GetIncludePackage() = 0;
  virtual std::shared_ptr<StringIterator> GetExcludePackage() = 0;
  // The HTTP proxy getters below are meant to be read only when this is true.
  virtual bool IsHTTPProxyEnabled() = 0;
  virtual std::string GetHTTPProxyServer() = 0;
  virtual int32_t GetHTTPProxyServerPort() = 0;
  virtual std::shared_ptr<StringIterator> GetHTTPProxyBypassDomain() = 0;
  virtual std::shared_ptr<StringIterator> GetHTTPProxyMatchDomain() = 0;
};

// Receives the host's default-interface reports: an empty name or index -1 when there is none.
class InterfaceUpdateListener {
 public:
  virtual ~InterfaceUpdateListener() = default;
  virtual void UpdateDefaultInterface(std::string interface_name, int32_t interface_index) = 0;
};

struct NetworkInterface {
  int32_t index = 0;
  int32_t mtu = 0;
  std::string name;
  // Address/length texts.
  std::shared_ptr<StringIterator> addresses;
  // The link's IFF_* bits.
  int32_t flags = 0;
  int32_t type = 0;
  std::shared_ptr<StringIterator> dns_server;
  bool metered = false;
};

class NetworkInterfaceIterator {
 public:
  virtual ~NetworkInterfaceIterator() = default;
  virtual bool HasNext() = 0;
  virtual NetworkInterface Next() = 0;
};

// The host, slot by slot.
class PlatformInterface {
 public:
  virtual ~PlatformInterface() = default;

  virtual Status AutoDetectInterfaceControl(int32_t fd) = 0;
  virtual void ClearDNSCache() = 0;
  virtual Status CloseDefaultInterfaceMonitor(std::shared_ptr<InterfaceUpdateListener> listener) = 0;
  // The user id owning the connection of IP protocol `ip_protocol` (6 TCP, 17 UDP).
  virtual Result<int32_t> FindConnectionOwner(int32_t ip_protocol, std::string source_address,
                                              int32_t source_port, std::string destination_address,
                                              int32_t destination_port) = 0;
  // Null for no interfaces.
  virtual Result<std::shared_ptr<NetworkInterfaceIterator>> GetInterfaces() = 0;
  virtual bool IncludeAllNetworks() = 0;
  // The descriptor of the device the host opened; the engine takes a duplicate of it.
  virtual Result<int32_t> OpenTun(std::shared_ptr<TunOptions> options) = 0;
  virtual Result<std::string> PackageNameByUid(int32_t uid) = 0;
  virtual std::optional<adapter::WIFIState> ReadWIFIState() = 0;
  virtual Status SendNotification(const adapter::Notification& notification) = 0;
  virtual Status StartDefaultInterfaceMonitor(std::shared_ptr<InterfaceUpdateListener> listener) = 0;
  virtual Result<int32_t> UIDByPackageName(std::string package_name) = 0;
  virtual bool UnderNetworkExtension() = 0;
  virtual bool UsePlatformAutoDetectInterfaceControl() = 0;
  virtual bool UsePlatformDefaultInterfaceMonitor() = 0;
  virtual bool UsePlatformInterfaceGetter() = 0;
  // Connection owners come from the Linux process file system instead of the host.
  virtual bool UseProcFS() = 0;
  virtual void WriteLog(std::string message) = 0;
};

}  // namespace tarvex::experimental::facade
