/*
 * Works out what a TUN device's settings leave implicit: its peer address, the routes that lead
 * into it and the user IDs that bypass it, and copies the settings to and from the platform's
 * record. The IPv4 and IPv6 entry points pass their own fields to one shared helper per task, so a
 * change to a helper affects both families. No state is kept between calls; route lists grow in a
 * local vector that is returned only once both families have succeeded.
 */
#include "nimbat/options.h"

#include <algorithm>
#include <string_view>

#include "nimbat/uid_ranges.h"
#include "tarvex/common/ipset/ip_set.h"

namespace nimbat {

namespace {

using tarvex::Error;
using tarvex::IPAddr;
using tarvex::IPPrefix;
using tarvex::Status;

// A configured gateway is returned unchecked, even if it lies outside the device's prefixes.
IPAddr GatewayAddr(const IPAddr& gateway, const std::vector<IPPrefix>& addresses,
                   const IPAddr& unspecified) {
  if (gateway.IsValid()) return gateway;
  if (addresses.empty()) return unspecified;
  const IPPrefix& first = addresses.front();
  IPAddr next = first.Addr().Next();
  return first.Contains(next) ? next : first.Addr();
}

// Appends the routes of one family: `routes` (or `whole_family` when empty) less `excludes`.
Status AppendRoutes(const std::vector<IPPrefix>& routes, const IPPrefix& whole_family,
                    const std::vector<IPPrefix>& excludes, std::string_view failure,
                    std::vector<IPPrefix>* out) {
  // Needs a name of its own because `base` may refer to it until the function ends.
  const std::vector<IPPrefix> all = {whole_family};
  const std::vector<IPPrefix>& base = routes.empty() ? all : routes;
  // This shortcut bypasses the set builder, so order, overlaps and even invalid prefixes pass
  // through untouched.
  if (excludes.empty()) {
    out->insert(out->end(), base.begin(), base.end());
    return tarvex::Ok();
  }
  tarvex::common::ipset::IPSetBuilder builder;
  for (const IPPrefix& p : base) {
    if (auto s = builder.AddPrefix(p); !s.ok()) return Error::Wrap(failure, s.error());
  }
  // Removal has to follow all the additions, or a later route could bring an excluded address
  // back. `out` is still untouched if either loop fails.
  for (const IPPrefix& p : excludes) {
    if (auto s = builder.RemovePrefix(p); !s.ok()) return Error::Wrap(failure, s.error());
  }
  // Empty when the exclusions cover the whole base, in which case the family adds no route.
  std::vector<IPPrefix> prefixes = builder.Build().Prefixes();
  out->insert(out->end(), prefixes.begin(), prefixes.end());
  return tarvex::Ok();
}

}  // namespace

IPAddr Inet4GatewayAddr(const Options& options) {
  return GatewayAddr(options.inet4_gateway, options.inet4_address, IPAddr::V4(0, 0, 0, 0));
}

IPAddr Inet6GatewayAddr(const Options& options) {
  return GatewayAddr(options.inet6_gateway, options.inet6_address, IPAddr::V6({}));
}

tarvex::Result<std::vector<IPPrefix>> BuildAutoRouteRanges(const Options& options,
                                                           bool /*is_android*/) {
  std::vector<IPPrefix> ranges;
  if (options.auto_route && !options.inet4_address.empty()) {
    TVX_RETURN_IF_ERROR(AppendRoutes(options.inet4_route_address,
                                     IPPrefix(IPAddr::V4(0, 0, 0, 0), 0),
                                     options.inet4_route_exclude_address,
                                     "build IPv4 route address", &ranges));
  }
  // IPv6 goes into the device whether or not automatic routing is on.
  if (!options.inet6_address.empty()) {
    TVX_RETURN_IF_ERROR(AppendRoutes(options.inet6_route_address, IPPrefix(IPAddr::V6({}), 0),
                                     options.inet6_route_exclude_address,
                                     "build IPv6 route address", &ranges));
  }
  return ranges;
}

std::vector<UIDRange> ExcludedRanges(const Options& options) {
  if (options.include_uid.empty()) return MergeUIDRanges(options.exclude_uid);
  // Including 1000-1999 and excluding 1500 routes 1000-1499 and 1501-1999; the complement then
  // keeps out 0-999, 1500 and 2000 upwards.
  const std::vector<UIDRange> routed = internal::SubtractUIDRanges(
      MergeUIDRanges(options.include_uid), MergeUIDRanges(options.exclude_uid));
  return internal::ComplementUIDRanges(routed);
}

namespace {

// The fields both records carry, copied from `from` to `to`.
template <class From, class To>
void CopySharedTunFields(const From& from, To& to) {
  // Both directions run through this list, so a field added here must exist in both records.
  to.name = from.name;
  to.inet4_address = from.inet4_address;
  to.inet6_address = from.inet6_address;
  to.mtu = from.mtu;
  to.auto_route = from.auto_route;
  to.strict_route = from.strict_route;
  to.inet4_route_address = from.inet4_route_address;
  to.inet6_route_address = from.inet6_route_address;
  to.inet4_route_exclude_address = from.inet4_route_exclude_address;
  to.inet6_route_exclude_address = from.inet6_route_exclude_address;
  to.include_uid = from.include_uid;
  to.exclude_uid = from.exclude_uid;
  // Copied element by element, which also works where the two vectors differ in element type.
  to.include_android_user.assign(from.include_android_user.begin(),
                                 from.include_android_user.end());
  to.include_package = from.include_package;
  to.exclude_package = from.exclude_package;
}

}  // namespace

tarvex::adapter::TunOptions PlatformTunOptions(const Options& options) {
  tarvex::adapter::TunOptions out;
  CopySharedTunFields(options, out);
  return out;
}

Options FromPlatformTunOptions(const tarvex::adapter::TunOptions& options) {
  Options out;
  CopySharedTunFields(options, out);
  return out;
}

}  // namespace nimbat
