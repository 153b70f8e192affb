/*
 * Tracks which interface carries the default IPv4 route and lets sockets be bound to it. Route and
 * link changes reported by netlink run the network monitor's callbacks, and one of these pushes
 * back a debounce deadline. Once the deadline passes, a timer thread refreshes the interface
 * finder, reads the kernel tables again, picks a route and notifies its own callbacks if the
 * choice changed or was lost. The stored name and index are shared between that thread and callers
 * under one mutex, which is released before callbacks run.
 */
#include "tarvex/common/monitor/monitor.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
// After net/if.h: the kernel headers must not define the IFF_* flags a second time.
#include <linux/rtnetlink.h>

#include <condition_variable>
#include <map>
#include <optional>
#include <thread>

namespace tarvex::common::monitor {
namespace {

// The callbacks of one monitor, called on a copy outside the lock.
template <class F>
class CallbackList {
 public:
  adapter::CallbackHandle Add(const void* owner, F callback) {
    std::lock_guard lock(mu_);
    // The counter only grows, so a stale handle does not match a callback added later. The first
    // id is 1.
    uint64_t id = ++next_id_;
    callbacks_.emplace(id, std::move(callback));
    return {owner, id};
  }
  void Remove(const void* owner, adapter::CallbackHandle handle) {
    // Each list counts its ids from 1, so ids of different monitors collide; the owner tells them
    // apart, and a foreign handle is ignored.
    if (handle.owner != owner) return;
    std::lock_guard lock(mu_);
    callbacks_.erase(handle.id);
  }
  // Running callbacks from a copy lets them add or remove entries without deadlocking on mu_. The
  // price is that a callback removed after the copy was taken may still run once more.
  std::vector<F> Copy() {
    std::lock_guard lock(mu_);
    std::vector<F> out;
    out.reserve(callbacks_.size());
    for (const auto& [id, fn] : callbacks_) out.push_back(fn);
    return out;
  }

 private:
  std::mutex mu_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, F> callbacks_;  // ordered by registration
};

template <class... A>
void LogError(const std::shared_ptr<log::ContextLogger>& logger, const A&... values) {
  // A null logger turns logging off.
  if (logger) logger->Error(values...);
}

class NetworkUpdateMonitorImpl final : public NetworkUpdateMonitor {
 public:
  explicit NetworkUpdateMonitorImpl(std::shared_ptr<log::ContextLogger> logger)
      : logger_(std::move(logger)) {}
  ~NetworkUpdateMonitorImpl() override { (void)Close(); }

  Status Start() override {
    std::lock_guard lock(mu_);
    if (routes_ || interfaces_) return Ok();
    // Captures a bare this, so the watches must be closed before the object is gone; the
    // destructor calls Close to see to that.
    auto emit = [this](const std::vector<netlink::Message>&) { Emit(); };
    auto routes = netlink::Watch::Routes(emit);
    if (!routes.ok()) return routes.error();
    auto interfaces = netlink::Watch::Interfaces(emit);
    if (!interfaces.ok()) {
      (*routes)->Close();
      // Nothing has been stored yet, so a failed Start leaves the monitor stopped and can be tried
      // again.
      return interfaces.error();
    }
    routes_ = std::move(*routes);
    interfaces_ = std::move(*interfaces);
    return Ok();
  }

  Status Close() override {
    std::unique_ptr<netlink::Watch> routes, interfaces;
    {
      std::lock_guard lock(mu_);
      // Moving the pointers out means a second Close finds nothing to do, and a later Start opens
      // new watches.
      routes = std::move(routes_);
      interfaces = std::move(interfaces_);
    }
    // Outside the lock: closing waits for running callbacks.
    if (routes) routes->Close();
    if (interfaces) interfaces->Close();
    return Ok();
  }

  adapter::CallbackHandle RegisterCallback(std::function<void()> callback) override {
    return callbacks_.Add(this, std::move(callback));
  }
  void UnregisterCallback(adapter::CallbackHandle handle) override {
    callbacks_.Remove(this, handle);
  }

 private:
  void Emit() {
    for (const auto& fn : callbacks_.Copy()) fn();
  }

  std::shared_ptr<log::ContextLogger> logger_;
  std::mutex mu_;
  std::unique_ptr<netlink::Watch> routes_;      // guarded by mu_
  std::unique_ptr<netlink::Watch> interfaces_;  // guarded by mu_
  CallbackList<std::function<void()>> callbacks_;
};

// The default interface monitor's state; the debounce thread holds it too, so it outlives a
// `Close` made from inside a callback.
struct MonitorCore {
  std::shared_ptr<adapter::NetworkUpdateMonitor> network_monitor;
  std::shared_ptr<log::ContextLogger> logger;
  DefaultInterfaceMonitorOptions options;
  CallbackList<std::function<void(int)>> callbacks;

  std::mutex mu;
  std::condition_variable wake;
  std::string name;                                               // guarded by mu
  // -1 means that there is no default interface; NewAutoDetectControl tests for it.
  int index = -1;                                                 // guarded by mu
  // Set once the loss has been announced, so that further failing checks do not repeat the event.
  bool no_route = false;                                          // guarded by mu
  // Stays set once Close has run: DelayCheckUpdate then neither arms a deadline nor starts a
  // thread.
  bool closed = false;                                            // guarded by mu
  // Empty while no check is pending.
  std::optional<std::chrono::steady_clock::time_point> deadline;  // guarded by mu
  std::thread timer;                                              // guarded by mu
  std::optional<adapter::CallbackHandle> element;                 // guarded by mu

  void Emit(int event) {
    for (const auto& fn : callbacks.Copy()) fn(event);
  }

  // Reads the table and stores the choice; emits event 1 when it differs from the last one.
  Status CheckUpdate() {
    auto routes = netlink::DumpRoutes(AF_INET);
    if (!routes.ok()) return routes.error();
    auto links = netlink::DumpLinks();
    if (!links.ok()) return links.error();
    auto chosen = ChooseDefaultRoute(*routes, *links);
    if (!chosen.ok()) return chosen.error();
    bool changed;
    {
      std::lock_guard lock(mu);
      // The index counts as well as the name: an interface removed and created again under its old
      // name, going from index 2 to 7, is a change, and sockets bound by index need the new
      // number.
      changed = chosen->name != name || chosen->index != index;
      name = chosen->name;
      index = chosen->index;
    }
    // Emitted after mu is released, because a callback may ask for the default interface, which
    // takes mu.
    if (changed) Emit(kEventDefaultInterfaceChanged);
    return Ok();
  }

  void PostCheckUpdate() {
    // Refreshed before the check so that callbacks of the event can look up a newly added
    // interface. A failed refresh is logged and the check still runs.
    if (options.interface_finder) {
      if (auto s = options.interface_finder->Update(); !s.ok()) {
        LogError(logger, "update interfaces: ", s.error());
      }
    }
    Status s = CheckUpdate();
    if (s.ok()) {
      std::lock_guard lock(mu);
      no_route = false;
      return;
    }
    // Other errors, such as a failed table read, keep the last known interface and the no_route
    // flag, so a passing failure does not drop a working choice.
    if (!s.error().Is(ErrNoRouteToInternet())) {
      LogError(logger, "check interface: ", s.error());
      return;
    }
    {
      std::lock_guard lock(mu);
      if (no_route) return;
      no_route = true;
      // Clearing the choice also makes recovery visible: if the same interface comes back, it
      // differs from the empty name and the change event is sent.
      name.clear();
      index = -1;
    }
    Emit(kEventNoRouteToInternet);
  }

  // Re-arms the quiet period; starts the debounce thread on first use.
  static void DelayCheckUpdate(const std::shared_ptr<MonitorCore>& core) {
    std::lock_guard lock(core->mu);
    if (core->closed) return;
    // Each call moves the deadline, so a burst ends in one check. With a debounce of 1 s, changes
    // at 0, 0.4 and 0.8 s lead to a single check at about 1.8 s.
    core->deadline = std::chrono::steady_clock::now() + core->options.debounce;
    if (!core->timer.joinable()) {
      // The thread owns a reference to the core, which keeps mu and wake alive even if Close
      // detaches it.
      core->timer = std::thread([core] { core->RunTimer(); });
    }
    core->wake.notify_all();
  }

  void RunTimer() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return closed || deadline.has_value(); });
      if (closed) return;
      if (std::chrono::steady_clock::now() < *deadline) {
        // Copied because the wait releases the lock, and another thread may then move or clear the
        // deadline.
        auto until = *deadline;
        wake.wait_until(lock, until);
        continue;  // closed, re-armed, or due: look again
      }
      // Cleared before the check runs, so a change arriving meanwhile sets a new deadline and gets
      // a check of its own instead of being lost.
      deadline.reset();
      // CheckUpdate locks mu itself, and callbacks may call Close, which also needs it.
      lock.unlock();
      PostCheckUpdate();
      lock.lock();
    }
  }
};

class DefaultInterfaceMonitorImpl final : public DefaultInterfaceMonitor {
 public:
  explicit DefaultInterfaceMonitorImpl(std::shared_ptr<MonitorCore> core)
      : core_(std::move(core)) {}
  ~DefaultInterfaceMonitorImpl() override { (void)Close(); }

  bool AndroidVPNEnabled() override { return false; }
  bool OverrideAndroidVPN() override { return core_->options.override_android_vpn; }

  // The first check runs on the calling thread, so a default interface that was found can be read
  // as soon as this returns. Callbacks registered beforehand get its change event on this thread;
  // later checks run on the debounce thread.
  Status Start() override {
    (void)core_->CheckUpdate();  // the first check's failure is neither logged nor remembered
    // A strong reference would form a cycle, as the core already owns the network monitor that
    // stores this callback.
    std::weak_ptr<MonitorCore> weak = core_;
    auto element = core_->network_monitor->RegisterCallback([weak] {
      if (auto core = weak.lock()) MonitorCore::DelayCheckUpdate(core);
    });
    std::lock_guard lock(core_->mu);
    core_->element = element;
    return Ok();
  }

  Status Close() override {
    std::optional<adapter::CallbackHandle> element;
    std::thread timer;
    {
      std::lock_guard lock(core_->mu);
      core_->closed = true;
      core_->deadline.reset();
      element = std::exchange(core_->element, std::nullopt);
      // Handle and thread are taken out under the lock, so a repeated or concurrent Close cannot
      // unregister or join the same one twice.
      timer = std::move(core_->timer);
      core_->wake.notify_all();
    }
    if (element) core_->network_monitor->UnregisterCallback(*element);
    // Must happen with mu released: the timer thread needs it to notice closed and finish, so
    // joining under the lock would hang.
    if (timer.joinable()) {
      if (timer.get_id() == std::this_thread::get_id()) {
        timer.detach();  // called from an event callback: the thread ends after it returns
      } else {
        timer.join();
      }
    }
    return Ok();
  }

  std::pair<std::string, int> DefaultInterface(const IPAddr& destination) override {
    // A destination inside a prefix of a known interface is reached through that interface;
    // others, including invalid addresses, get the default one.
    if (auto found = Local(destination)) return {found->name, found->index};
    std::lock_guard lock(core_->mu);
    return {core_->name, core_->index};
  }
  int DefaultInterfaceIndex(const IPAddr& destination) override {
    return DefaultInterface(destination).second;
  }
  std::string DefaultInterfaceName(const IPAddr& destination) override {
    return DefaultInterface(destination).first;
  }

  adapter::CallbackHandle RegisterCallback(std::function<void(int)> callback) override {
    return core_->callbacks.Add(this, std::move(callback));
  }
  void UnregisterCallback(adapter::CallbackHandle handle) override {
    core_->callbacks.Remove(this, handle);
  }

 private:
  std::optional<adapter::NetworkInterface> Local(const IPAddr& destination) {
    if (!destination.IsValid() || !core_->options.interface_finder) return std::nullopt;
    return core_->options.interface_finder->ByAddress(destination);
  }

  std::shared_ptr<MonitorCore> core_;
};

bool UsableLink(const netlink::Link& link) {
  const uint32_t up = IFF_UP | IFF_RUNNING;
  // Both flags are required: an interface that is enabled but has lost its carrier is up without
  // running.
  if ((link.flags & up) != up) return false;
  if ((link.flags & IFF_LOOPBACK) != 0 || link.type == ARPHRD_LOOPBACK) return false;
  // Rejects devices without a link-layer type, which includes tun devices, so a default route
  // through such a tunnel is passed over.
  return link.type != ARPHRD_NONE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SystemInterfaceFinder

std::shared_ptr<const std::vector<adapter::NetworkInterface>> SystemInterfaceFinder::Snapshot() {
  std::lock_guard lock(mu_);
  return interfaces_;
}

std::vector<adapter::NetworkInterface> SystemInterfaceFinder::Interfaces() { return *Snapshot(); }

Status SystemInterfaceFinder::Update() {
  // Links and addresses are both read before anything is stored, so a failure keeps the previous
  // list. An interface without addresses is still listed.
  auto links = netlink::DumpLinks();
  if (!links.ok()) return links.error();
  auto addresses = netlink::DumpAddresses(AF_UNSPEC);
  if (!addresses.ok()) return addresses.error();
  std::vector<adapter::NetworkInterface> list;
  list.reserve(links->size());
  for (const auto& link : *links) {
    adapter::NetworkInterface iface;
    iface.index = link.index;
    iface.mtu = static_cast<int>(link.mtu);
    iface.name = link.name;
    iface.hardware_addr = link.hardware_addr;
    iface.flags = link.flags;
    for (const auto& a : *addresses) {
      if (a.index == link.index && a.address.IsValid()) {
        iface.addresses.emplace_back(a.address, a.prefix_len);
      }
    }
    list.push_back(std::move(iface));
  }
  UpdateInterfaces(std::move(list));
  return Ok();
}

void SystemInterfaceFinder::UpdateInterfaces(std::vector<adapter::NetworkInterface> interfaces) {
  // Each update builds a new list before taking the lock and swaps the pointer, rather than
  // editing the old list in place.
  auto next = std::make_shared<const std::vector<adapter::NetworkInterface>>(std::move(interfaces));
  std::lock_guard lock(mu_);
  interfaces_ = std::move(next);
}

std::optional<adapter::NetworkInterface> SystemInterfaceFinder::ByName(std::string_view name) {
  for (const auto& i : *Snapshot()) {
    if (i.name == name) return i;
  }
  return std::nullopt;
}

std::optional<adapter::NetworkInterface> SystemInterfaceFinder::ByIndex(int index) {
  for (const auto& i : *Snapshot()) {
    if (i.index == index) return i;
  }
  return std::nullopt;
}

// The first containing prefix in list order wins, not the longest: a /8 listed ahead of a /16 that
// also covers the address is the one returned.
std::optional<adapter::NetworkInterface> SystemInterfaceFinder::ByAddress(const IPAddr& address) {
  for (const auto& i : *Snapshot()) {
    for (const auto& prefix : i.addresses) {
      if (prefix.Contains(address)) return i;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

Result<DefaultRoute> ChooseDefaultRoute(const std::vector<netlink::Route>& routes,
                                        const std::vector<netlink::Link>& links) {
  // Holds pointers into links, valid during this call; the result copies the name.
  std::map<int, const netlink::Link*> by_index;
  for (const auto& l : links) by_index.emplace(l.index, &l);
  uint32_t lowest = 0xffffffffu;
  DefaultRoute best;
  for (const auto& r : routes) {
    if (r.family != AF_INET || r.dst_len != 0) continue;
    // Leaves out routes in other tables, as well as default routes of types such as blackhole or
    // unreachable.
    if (r.table != RT_TABLE_MAIN || r.type != RTN_UNICAST) continue;
    auto it = by_index.find(r.oif);
    // The tables are read one after the other, so a route may name a link missing from the list.
    if (it == by_index.end() || !UsableLink(*it->second)) continue;
    // Linux links carry no metric of their own: the route's priority is the whole sum.
    uint32_t sum = r.priority;
    // The lowest priority value wins, so 100 beats 600. On a tie the earlier route stays.
    if (sum < lowest) {
      lowest = sum;
      best.name = it->second->name;
      best.index = it->second->index;
    }
  }
  if (best.name.empty()) return ErrNoRouteToInternet();
  return best;
}

std::shared_ptr<NetworkUpdateMonitor> NewNetworkUpdateMonitor(
    std::shared_ptr<log::ContextLogger> logger) {
  return std::make_shared<NetworkUpdateMonitorImpl>(std::move(logger));
}

std::shared_ptr<DefaultInterfaceMonitor> NewDefaultInterfaceMonitor(
    std::shared_ptr<adapter::NetworkUpdateMonitor> network_monitor,
    std::shared_ptr<log::ContextLogger> logger, DefaultInterfaceMonitorOptions options) {
  auto core = std::make_shared<MonitorCore>();
  core->network_monitor = std::move(network_monitor);
  core->logger = std::move(logger);
  core->options = std::move(options);
  return std::make_shared<DefaultInterfaceMonitorImpl>(std::move(core));
}

// The returned function shares ownership of the monitor and finder, and asks for the index on each
// call, so new sockets follow a changed default interface.
adapter::SocketControlFunc NewAutoDetectControl(
    std::shared_ptr<adapter::DefaultInterfaceMonitor> monitor,
    std::shared_ptr<adapter::InterfaceFinder> finder) {
  return [monitor = std::move(monitor), finder = std::move(finder)](
             std::string_view, std::string_view address, int fd) -> Status {
    IPAddr destination;
    // An address that does not parse leaves destination default-constructed instead of failing the
    // call. Unmapping turns an IPv4-mapped IPv6 address into plain IPv4, so it can match IPv4
    // prefixes.
    if (auto parsed = ParseDestination(address); parsed.ok()) destination = parsed->addr.Unmap();
    int index = monitor->DefaultInterfaceIndex(destination);
    if (index == -1) return ErrNoRouteToInternet();
    if (destination.IsLoopback() || destination.IsMulticast()) return Ok();
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof(index)) == 0) return Ok();
    // Saved at once, as the calls below may overwrite errno before this failure is reported.
    const int by_index_err = errno;
    std::optional<adapter::NetworkInterface> iface;
    // Binding by index is unavailable on older kernels, so the name is tried next. Without a
    // finder or a match, the first error is returned.
    if (finder) iface = finder->ByIndex(index);
    if (!iface) {
      return Error::Wrap("bind to interface " + std::to_string(index),
                         Error::FromCode(std::error_code(by_index_err, std::system_category())));
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface->name.c_str(),
                     static_cast<socklen_t>(iface->name.size())) != 0) {
      return Error::Wrap("bind to interface " + iface->name,
                         Error::FromCode(std::error_code(errno, std::system_category())));
    }
    return Ok();
  };
}

}  // namespace tarvex::common::monitor
