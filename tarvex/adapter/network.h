#pragma once

// The contracts of the network watchers: the interface list, the monitor of the system's route
// and interface changes, and the monitor of the default interface. The router builds them,
// starts them in its pre-start and closes them in its close; dialers and rules read them from
// many tasks at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::adapter {

// One network interface of the system.
struct NetworkInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  // The interface's addresses with their on-link prefix lengths.
  std::vector<IPPrefix> addresses;
  std::vector<uint8_t> hardware_addr;
  // The IFF_* flags of the link.
  uint32_t flags = 0;

  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

// A cached list of the system's interfaces. Thread-safe; the list is replaced as a whole, so a
// reader sees either the old or the new list.
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;

  // The current list, in the system's order.
  virtual std::vector<NetworkInterface> Interfaces() = 0;
  // Reads the list from the system; on failure the old list stays.
  virtual Status Update() = 0;
  // Replaces the list with `interfaces` (a host platform's own list).
  virtual void UpdateInterfaces(std::vector<NetworkInterface> interfaces) = 0;

  virtual std::optional<NetworkInterface> ByName(std::string_view name) = 0;
  virtual std::optional<NetworkInterface> ByIndex(int index) = 0;
  // The first interface with an address prefix that holds `address`.
  virtual std::optional<NetworkInterface> ByAddress(const IPAddr& address) = 0;
};

// Names one registered callback of a monitor; a handle of another monitor is ignored there.
struct CallbackHandle {
  const void* owner = nullptr;
  uint64_t id = 0;
};

// Turns the system's route and interface notifications into one plain callback.
// Callbacks run on the monitor's own thread, outside its lock, so they may register and
// unregister callbacks.
class NetworkUpdateMonitor {
 public:
  virtual ~NetworkUpdateMonitor() = default;

  virtual Status Close() = 0;
  virtual CallbackHandle RegisterCallback(std::function<void()> callback) = 0;
  virtual Status Start() = 0;
  virtual void UnregisterCallback(CallbackHandle handle) = 0;
};

// Watches which interface carries the default route.
class DefaultInterfaceMonitor {
 public:
  virtual ~DefaultInterfaceMonitor() = default;

  virtual bool AndroidVPNEnabled() = 0;
  virtual Status Close() = 0;
  // The interface whose address prefix holds `destination`, else the default interface; an
  // empty name and -1 when there is none.
  virtual std::pair<std::string, int> DefaultInterface(const IPAddr& destination) = 0;
  virtual int DefaultInterfaceIndex(const IPAddr& destination) = 0;
  virtual std::string DefaultInterfaceName(const IPAddr& destination) = 0;
  virtual bool OverrideAndroidVPN() = 0;
  // `callback` receives the event numbers (1: the default interface changed; 4: no route to
  // the internet).
  virtual CallbackHandle RegisterCallback(std::function<void(int event)> callback) = 0;
  virtual Status Start() = 0;
  virtual void UnregisterCallback(CallbackHandle handle) = 0;
};

}  // namespace tarvex::adapter
