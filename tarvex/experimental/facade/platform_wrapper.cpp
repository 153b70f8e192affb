/*
 * Translates both ways between an embedding host and the engine. Engine calls go to the host with
 * their types converted, and the host's default-interface reports become monitor state and
 * callback events. Opening a device runs from the engine's options through a view the host can
 * read, then back through a descriptor that is named, duplicated and given to nimbat. A report
 * takes its sequence number on arrival, refreshes addresses and router with no monitor lock held,
 * and is committed under the state lock unless a later one got there first. Reports that come
 * before `Initialize` skip the router.
 */
#include "tarvex/experimental/facade/platform_wrapper.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "nimbat/stack.h"
#include "tarvex/common/monitor/monitor.h"
#include "tarvex/experimental/facade/facade.h"
#include "tarvex/experimental/facade/internal/procfs/procfs.h"

namespace tarvex::experimental::facade {

namespace {

// Takes the error number by value, so a caller reads `errno` right at the failing call, before
// another library call can overwrite it.
Error Errno(int err) { return Error::FromCode(std::error_code(err, std::system_category())); }

// A cursor over values it owns. Nothing is erased while reading, so a pointer from `Take` stays
// valid as long as the iterator itself does.
template <class T>
class ListIterator {
 public:
  explicit ListIterator(std::vector<T> values) : values_(std::move(values)) {}
  // Cannot wrap below zero: `Take` stops advancing `next_` once it equals the size.
  size_t Left() const { return values_.size() - next_; }
  bool HasNext() const { return next_ < values_.size(); }
  // The first value left, or nothing.
  const T* Take() { return HasNext() ? &values_[next_++] : nullptr; }

 private:
  std::vector<T> values_;
  size_t next_ = 0;
};

class StringListIterator final : public StringIterator {
 public:
  explicit StringListIterator(std::vector<std::string> values) : list_(std::move(values)) {}
  int32_t Len() override { return static_cast<int32_t>(list_.Left()); }
  bool HasNext() override { return list_.HasNext(); }
  std::string Next() override {
    const std::string* v = list_.Take();
    // An exhausted list and an empty element both give an empty text, so callers tell them apart
    // with `HasNext` or `Len`.
    return v != nullptr ? *v : std::string();
  }

 private:
  ListIterator<std::string> list_;
};

class PrefixListIterator final : public RoutePrefixIterator {
 public:
  explicit PrefixListIterator(std::vector<IPPrefix> values) : list_(std::move(values)) {}
  bool HasNext() override { return list_.HasNext(); }
  std::shared_ptr<RoutePrefix> Next() override {
    const IPPrefix* v = list_.Take();
    // The prefix is copied into an object of its own, which may outlive the iterator; null marks
    // the end.
    return v != nullptr ? std::make_shared<RoutePrefix>(*v) : nullptr;
  }

 private:
  ListIterator<IPPrefix> list_;
};

std::vector<IPPrefix> OfFamily(const std::vector<IPPrefix>& prefixes, bool v4) {
  std::vector<IPPrefix> out;
  for (const IPPrefix& p : prefixes) {
    if (p.Addr().Is4() == v4) out.push_back(p);
  }
  return out;
}

// Owns copies of everything it shows, so the host may keep it after `OpenTun` has returned. The
// list getters build a new iterator per call, so reading one list to its end leaves nothing
// consumed for the next call.
class TunOptionsView final : public TunOptions {
 public:
  TunOptionsView(nimbat::Options device, std::vector<IPPrefix> route_ranges,
                 option::TunPlatformOptions platform)
      : device_(std::move(device)),
        route_ranges_(std::move(route_ranges)),
        platform_(std::move(platform)) {}

  std::shared_ptr<RoutePrefixIterator> GetInet4Address() override {
    return NewRoutePrefixIterator(device_.inet4_address);
  }
  std::shared_ptr<RoutePrefixIterator> GetInet6Address() override {
    return NewRoutePrefixIterator(device_.inet6_address);
  }
  Result<StringBox> GetDNSServerAddress() override {
    // Only the first IPv4 prefix is looked at. A /32 holds a single address and leaves none for
    // the DNS server, even if a later prefix would have room.
    if (device_.inet4_address.empty() || device_.inet4_address[0].Bits() == 32) {
      return Error::New("need one more IPv4 address for DNS hijacking");
    }
    return StringBox{device_.inet4_address[0].Addr().Next().ToString()};
  }
  int32_t GetMTU() override { return static_cast<int32_t>(device_.mtu); }
  bool GetAutoRoute() override { return device_.auto_route; }
  bool GetStrictRoute() override { return device_.strict_route; }
  std::shared_ptr<RoutePrefixIterator> GetInet4RouteAddress() override {
    return NewRoutePrefixIterator(device_.inet4_route_address);
  }
  std::shared_ptr<RoutePrefixIterator> GetInet6RouteAddress() override {
    return NewRoutePrefixIterator(device_.inet6_route_address);
  }
  std::shared_ptr<RoutePrefixIterator> GetInet4RouteExcludeAddress() override {
    return NewRoutePrefixIterator(device_.inet4_route_exclude_address);
  }
  std::shared_ptr<RoutePrefixIterator> GetInet6RouteExcludeAddress() override {
    return NewRoutePrefixIterator(device_.inet6_route_exclude_address);
  }
  std::shared_ptr<RoutePrefixIterator> GetInet4RouteRange() override {
    return NewRoutePrefixIterator(OfFamily(route_ranges_, true));
  }
  std::shared_ptr<RoutePrefixIterator> GetInet6RouteRange() override {
    return NewRoutePrefixIterator(OfFamily(route_ranges_, false));
  }
  std::shared_ptr<StringIterator> GetIncludePackage() override {
    return NewStringIterator(device_.include_package);
  }
  std::shared_ptr<StringIterator> GetExcludePackage() override {
    return NewStringIterator(device_.exclude_package);
  }
  bool IsHTTPProxyEnabled() override {
    // A proxy block that is present but disabled answers false here, while the server and domain
    // getters still show its values.
    return platform_.http_proxy.has_value() && platform_.http_proxy->enabled;
  }
  std::string GetHTTPProxyServer() override { return Proxy().server.server; }
  int32_t GetHTTPProxyServerPort() override { return Proxy().server.server_port; }
  std::shared_ptr<StringIterator> GetHTTPProxyBypassDomain() override {
    return NewStringIterator(Proxy().bypass_domain.items());
  }
  std::shared_ptr<StringIterator> GetHTTPProxyMatchDomain() override {
    return NewStringIterator(Proxy().match_domain.items());
  }

 private:
  // Spares the proxy getters a check for a missing block: they then read a default-made one. The
  // static outlives the view, so the returned reference is valid in both cases.
  const option::HTTPProxyOptions& Proxy() const {
    static const option::HTTPProxyOptions kNone;
    return platform_.http_proxy.has_value() ? *platform_.http_proxy : kNone;
  }

  nimbat::Options device_;
  std::vector<IPPrefix> route_ranges_;
  option::TunPlatformOptions platform_;
};

// The name of the TUN device behind `fd`.
Result<std::string> QueryTunName(int fd) {
  ifreq ifr{};
  // This also tests what the host returned: a descriptor that is no TUN device fails the request
  // here.
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0) return Errno(errno);
  // The length is bounded by the field size, so a name that filled the field without a terminator
  // would not be read past its end.
  return std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
}

}  // namespace

RoutePrefix::RoutePrefix(const IPPrefix& prefix)
    : address_(prefix.Addr()), prefix_(prefix.IsValid() ? prefix.Bits() : -1) {}

std::string RoutePrefix::Address() const { return address_.ToString(); }

std::string RoutePrefix::Mask() const {
  int bits = address_.BitLen();
  // Stops an address without a family and the -1 of an invalid prefix, and keeps the loop below
  // inside the 16 bytes.
  if (bits == 0 || prefix_ < 0 || prefix_ > bits) return "<nil>";
  std::array<uint8_t, 16> mask{};
  // Sets bits from the top of each byte down. For /30 the first three bytes become 255 and bits 24
  // to 29 make the fourth 0xFC, so the text is 255.255.255.252.
  for (int i = 0; i < prefix_; ++i) mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  // The byte count, 4 or 16, decides the family, so an IPv6 mask is written in address form, as
  // "ffff:ffff:ffff:ffff::" for /64.
  return IPAddr::FromBytes(mask.data(), static_cast<size_t>(bits / 8)).ToString();
}

std::string RoutePrefix::String() const {
  return address_.ToString() + "/" + std::to_string(prefix_);
}

std::shared_ptr<TunOptions> NewTunOptions(nimbat::Options device,
                                          std::vector<IPPrefix> route_ranges,
                                          option::TunPlatformOptions platform) {
  return std::make_shared<TunOptionsView>(std::move(device), std::move(route_ranges),
                                          std::move(platform));
}

std::shared_ptr<StringIterator> NewStringIterator(std::vector<std::string> values) {
  return std::make_shared<StringListIterator>(std::move(values));
}

std::shared_ptr<RoutePrefixIterator> NewRoutePrefixIterator(std::vector<IPPrefix> values) {
  return std::make_shared<PrefixListIterator>(std::move(values));
}

// ---------------------------------------------------------------------------------------------
// PlatformInterfaceWrapper

PlatformInterfaceWrapper::PlatformInterfaceWrapper(std::shared_ptr<facade::PlatformInterface> host)
    : host_(std::move(host)), use_procfs_(host_->UseProcFS()) {}

// The wrapper has to be owned by a shared pointer, because `CreateDefaultInterfaceMonitor` calls
// `shared_from_this`, which throws on an object that is not. `host` must not be null: the
// constructor calls it at once.
std::shared_ptr<PlatformInterfaceWrapper> NewPlatformInterfaceWrapper(
    std::shared_ptr<facade::PlatformInterface> host) {
  return std::make_shared<PlatformInterfaceWrapper>(std::move(host));
}

Status PlatformInterfaceWrapper::Initialize(const Context&, adapter::Router* router) {
  // Pairs with the acquire load in `router()`, so a report applied on another thread sees the
  // router as it was when stored. The pointer is not owned: the router must outlive the reports
  // that use it. A second call replaces it.
  router_.store(router, std::memory_order_release);
  return Ok();
}

bool PlatformInterfaceWrapper::UsePlatformDefaultInterfaceMonitor() {
  return host_->UsePlatformDefaultInterfaceMonitor();
}

std::shared_ptr<adapter::DefaultInterfaceMonitor>
PlatformInterfaceWrapper::CreateDefaultInterfaceMonitor(std::shared_ptr<log::ContextLogger> logger) {
  // The monitor holds the wrapper, and through it the host, for its whole life; the wrapper keeps
  // no reference back.
  return std::make_shared<PlatformDefaultInterfaceMonitor>(shared_from_this(), std::move(logger));
}

bool PlatformInterfaceWrapper::UnderNetworkExtension() { return host_->UnderNetworkExtension(); }
bool PlatformInterfaceWrapper::IncludeAllNetworks() { return host_->IncludeAllNetworks(); }
bool PlatformInterfaceWrapper::UsePlatformInterfaceGetter() {
  return host_->UsePlatformInterfaceGetter();
}
bool PlatformInterfaceWrapper::UsePlatformAutoDetectInterfaceControl() {
  return host_->UsePlatformAutoDetectInterfaceControl();
}
Status PlatformInterfaceWrapper::AutoDetectInterfaceControl(int fd) {
  return host_->AutoDetectInterfaceControl(fd);
}
void PlatformInterfaceWrapper::ClearDNSCache() { host_->ClearDNSCache(); }

Result<std::vector<adapter::NetworkInterface>> PlatformInterfaceWrapper::Interfaces() {
  TVX_ASSIGN_OR_RETURN(auto iterator, host_->GetInterfaces());
  std::vector<adapter::NetworkInterface> out;
  // A null iterator counts as an empty list, and a null address iterator below as an interface
  // without addresses.
  while (iterator != nullptr && iterator->HasNext()) {
    NetworkInterface given = iterator->Next();
    adapter::NetworkInterface& entry = out.emplace_back();
    entry.index = given.index;
    entry.mtu = given.mtu;
    entry.name = std::move(given.name);
    entry.flags = static_cast<uint32_t>(given.flags);
    while (given.addresses != nullptr && given.addresses->HasNext()) {
      if (auto prefix = ParsePrefix(given.addresses->Next()); prefix.ok()) {
        entry.addresses.push_back(*prefix);
      }
    }
  }
  return out;
}

// The host's descriptor is not closed on any path here. The duplicate is the one nimbat works on,
// so closing either leaves the other usable.
Result<std::shared_ptr<adapter::TunDevice>> PlatformInterfaceWrapper::OpenTun(
    const adapter::TunOptions& options, const option::TunPlatformOptions& platform) {
  if (!options.include_uid.empty() || !options.exclude_uid.empty()) {
    return Error::New("android: unsupported uid options");
  }
  if (!options.include_android_user.empty()) {
    return Error::New("android: unsupported android_user option");
  }
  nimbat::Options device = nimbat::FromPlatformTunOptions(options);
  // Computed before the host is asked, so a failure here leaves no device open.
  TVX_ASSIGN_OR_RETURN(std::vector<IPPrefix> ranges, nimbat::BuildAutoRouteRanges(device, false));
  // `device` and `ranges` are passed as copies, since `device` is still changed and used below.
  TVX_ASSIGN_OR_RETURN(int32_t fd, host_->OpenTun(NewTunOptions(device, ranges, platform)));

  // The configured name is dropped because the host's device may carry another; the kernel's
  // answer for the descriptor takes its place.
  device.name.clear();
  auto name = QueryTunName(fd);
  if (!name.ok()) return Error::Wrap("query tun name", name.error());
  device.name = std::move(*name);
  // Gives the lowest free descriptor and sets close-on-exec in the same step, so no child started
  // in between can inherit it.
  int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return Error::Wrap("dup tun file descriptor", Errno(errno));
  device.file_descriptor = dup_fd;
  auto opened = nimbat::New(device);
  if (!opened.ok()) {
    ::close(dup_fd);
    return opened.error();
  }
  // nimbat's result is seen through another type; a device that does not also implement the
  // engine's interface is closed and refused.
  auto tun = std::dynamic_pointer_cast<adapter::TunDevice>(*opened);
  if (tun == nullptr) {
    (void)(*opened)->Close();
    return Error::New("open tun: the device has no platform form");
  }
  return tun;
}

adapter::WIFIState PlatformInterfaceWrapper::ReadWIFIState() {
  return host_->ReadWIFIState().value_or(adapter::WIFIState());
}

Status PlatformInterfaceWrapper::SendNotification(const adapter::Notification& notification) {
  return host_->SendNotification(notification);
}

Result<adapter::ProcessInfo> PlatformInterfaceWrapper::FindProcessInfo(
    const Context&, std::string_view network, const Destination& source,
    const Destination& destination) {
  // -1 is the process search's mark for no owner. That path looks at the source alone and does not
  // use `destination`.
  int32_t uid = -1;
  if (use_procfs_) {
    uid = internal::procfs::ResolveSocketByProcSearch(network, source);
    if (uid == -1) return Error::New("procfs: not found");
  } else {
    int32_t protocol = 0;
    // A prefix match, so "tcp", "tcp4" and "tcp6" all become 6, the protocol number in the IP
    // header.
    if (network.starts_with("tcp")) {
      protocol = 6;
    } else if (network.starts_with("udp")) {
      protocol = 17;
    } else {
      return Error::New("unknown network: " + std::string(network));
    }
    TVX_ASSIGN_OR_RETURN(uid, host_->FindConnectionOwner(protocol, source.addr.ToString(),
                                                         source.port, destination.addr.ToString(),
                                                         destination.port));
  }
  adapter::ProcessInfo info;
  info.user_id = uid;
  // A failed package lookup does not fail the search, as the uid alone is already an answer.
  if (auto package = host_->PackageNameByUid(uid); package.ok()) info.package_name = *package;
  return info;
}

void PlatformInterfaceWrapper::WriteMessage(log::Level, std::string message) {
  host_->WriteLog(std::move(message));
}

// ---------------------------------------------------------------------------------------------
// PlatformDefaultInterfaceMonitor

PlatformDefaultInterfaceMonitor::PlatformDefaultInterfaceMonitor(
    std::shared_ptr<PlatformInterfaceWrapper> wrapper, std::shared_ptr<log::ContextLogger> logger)
    : wrapper_(std::move(wrapper)), logger_(std::move(logger)) {}

Status PlatformDefaultInterfaceMonitor::Start() {
  return wrapper_->host()->StartDefaultInterfaceMonitor(shared_from_this());
}

Status PlatformDefaultInterfaceMonitor::Close() {
  return wrapper_->host()->CloseDefaultInterfaceMonitor(shared_from_this());
}

std::pair<std::string, int> PlatformDefaultInterfaceMonitor::DefaultInterface(
    const IPAddr& destination) {
  std::lock_guard lock(state_mu_);
  for (const NetworkAddress& entry : network_addresses_) {
    for (const IPPrefix& prefix : entry.addresses) {
      if (prefix.Contains(destination)) return {entry.interface_name, entry.interface_index};
    }
  }
  return {default_interface_name_, default_interface_index_};
}

int PlatformDefaultInterfaceMonitor::DefaultInterfaceIndex(const IPAddr& destination) {
  return DefaultInterface(destination).second;
}

std::string PlatformDefaultInterfaceMonitor::DefaultInterfaceName(const IPAddr& destination) {
  return DefaultInterface(destination).first;
}

adapter::CallbackHandle PlatformDefaultInterfaceMonitor::RegisterCallback(
    std::function<void(int event)> callback) {
  std::lock_guard lock(access_);
  // Numbers start at 1 and are not reused after removal, so an old handle cannot remove a newer
  // callback.
  uint64_t id = ++next_callback_id_;
  callbacks_.emplace_back(id, std::move(callback));
  return {this, id};
}

void PlatformDefaultInterfaceMonitor::UnregisterCallback(adapter::CallbackHandle handle) {
  // Numbers are unique within one monitor only, so a handle from elsewhere could match by chance.
  if (handle.owner != this) return;
  std::lock_guard lock(access_);
  // A `Notify` that has already copied the list may still run the callback after this returns, so
  // what it captures must live that long.
  std::erase_if(callbacks_, [&](const auto& entry) { return entry.first == handle.id; });
}

void PlatformDefaultInterfaceMonitor::UpdateDefaultInterface(std::string interface_name,
                                                             int32_t interface_index) {
  // Taken on the reporting thread, before any task starts, so the number reflects the order of
  // reports and not of thread scheduling. The first is 1, above the initial `applied_sequence_` of
  // 0.
  uint64_t sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (CurrentSettings().start_on_own_task) {
    // The task holds the monitor by shared pointer and owns the name, so both survive after the
    // caller has gone on.
    std::thread([self = shared_from_this(), name = std::move(interface_name), interface_index,
                 sequence] { self->ApplyUpdate(name, interface_index, sequence); })
        .detach();
    return;
  }
  ApplyUpdate(interface_name, interface_index, sequence);
}

Result<std::vector<PlatformDefaultInterfaceMonitor::NetworkAddress>>
PlatformDefaultInterfaceMonitor::ReadNetworkAddresses() {
  std::vector<NetworkAddress> out;
  if (wrapper_->host()->UsePlatformInterfaceGetter()) {
    TVX_ASSIGN_OR_RETURN(auto interfaces, wrapper_->Interfaces());
    // The address lists are left empty here, so under a host that lists its interfaces lookups
    // give the reported default.
    for (const adapter::NetworkInterface& i : interfaces) out.push_back({i.name, i.index, {}});
    return out;
  }
  common::monitor::SystemInterfaceFinder finder;
  TVX_RETURN_IF_ERROR(finder.Update());
  for (const adapter::NetworkInterface& i : finder.Interfaces()) {
    NetworkAddress& entry = out.emplace_back();
    entry.interface_name = i.name;
    entry.interface_index = i.index;
    for (const IPPrefix& prefix : i.addresses) {
      const IPAddr& addr = prefix.Addr();
      if (!addr.IsValid()) continue;
      if (addr.Is4In6()) {
        entry.addresses.emplace_back(addr.Unmap(), std::max(prefix.Bits() - 96, 0));
      } else {
        entry.addresses.push_back(prefix);
      }
    }
  }
  return out;
}

void PlatformDefaultInterfaceMonitor::ApplyUpdate(const std::string& name, int32_t index,
                                                  uint64_t sequence) {
  if (name.empty() || index == -1) {
    {
      std::lock_guard lock(state_mu_);
      // If report 1 is slow and report 2 has applied, 1 < 2 ends it here without an event.
      if (sequence < applied_sequence_) return;
      applied_sequence_ = sequence;
      // The address list stays as it is, so a destination on a known prefix still finds its
      // interface.
      default_interface_name_.clear();
      default_interface_index_ = -1;
    }
    // Called after the state lock is released, because a callback may ask for `DefaultInterface`,
    // which takes that lock.
    Notify(common::monitor::kEventNoRouteToInternet);
    return;
  }

  // Runs without the lock, so slow host, system or router calls do not hold up lookups.
  auto addresses = ReadNetworkAddresses();
  Status updated = addresses.ok() ? Status() : Status(addresses.error());
  if (addresses.ok()) {
    // The router is left alone when the addresses could not be read, and when none was set yet.
    if (adapter::Router* router = wrapper_->router()) updated = router->UpdateInterfaces();
  }
  if (!updated.ok() && logger_) {
    logger_->Error(Error::Wrap("update interfaces", updated.error()).message());
  }

  {
    std::lock_guard lock(state_mu_);
    // Checked after the refresh, as a later report may have applied meanwhile. A dropped report
    // has by then still updated the router.
    if (sequence < applied_sequence_) return;
    applied_sequence_ = sequence;
    // A failed read keeps the previous list, while the new default below is still taken.
    if (addresses.ok()) network_addresses_ = std::move(*addresses);
    // A repeated report leaves here without an event, but its addresses and sequence number are
    // already stored.
    if (name == default_interface_name_ && index == default_interface_index_) return;
    default_interface_name_ = name;
    default_interface_index_ = index;
  }
  Notify(common::monitor::kEventDefaultInterfaceChanged);
}

void PlatformDefaultInterfaceMonitor::Notify(int event) {
  // Callbacks run on a copy because `access_` is not recursive: one that registers or unregisters
  // while it was held would deadlock.
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(access_);
    callbacks.reserve(callbacks_.size());
    for (const auto& entry : callbacks_) callbacks.push_back(entry.second);
  }
  for (const Callback& callback : callbacks) callback(event);
}

}  // namespace tarvex::experimental::facade
