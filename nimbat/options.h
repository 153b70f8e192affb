#pragma once

// `Options`: one TUN device as the TUN inbound describes it to whoever opens the device (a host
// platform through the engine facade; the stacks read the name, addresses, MTU and GSO flag),
// and the helpers that work on it: the gateway addresses, the prefixes automatic routing sends
// into the device, and the user-ID ranges kept out of it.
//
// The record is filled once and then read; the helpers here do not change it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarvex/adapter/network.h"
#include "tarvex/adapter/platform.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::log {
class ContextLogger;
}  // namespace tarvex::log

namespace nimbat {

// An inclusive range of user IDs, `start` then `end`.
using UIDRange = tarvex::adapter::UIDRange;

// What the TUN inbound puts in place of a zero in its configuration.
inline constexpr uint32_t kDefaultMTU = 9000;
inline constexpr int kDefaultIPRoute2TableIndex = 2022;
inline constexpr int kDefaultIPRoute2RuleIndex = 9000;
inline constexpr uint32_t kDefaultAutoRedirectInputMark = 0x2023;
inline constexpr uint32_t kDefaultAutoRedirectOutputMark = 0x2024;

// The largest user ID a range of kept-out IDs reaches (4294967295 is never one).
inline constexpr uint32_t kMaxUID = 4294967294U;

struct Options {
  // The device name.
  std::string name;
  std::vector<tarvex::IPPrefix> inet4_address;
  std::vector<tarvex::IPPrefix> inet6_address;
  uint32_t mtu = 0;
  bool gso = false;
  bool auto_route = false;
  // Unset (the invalid address) unless given.
  tarvex::IPAddr inet4_gateway;
  tarvex::IPAddr inet6_gateway;
  std::vector<tarvex::IPAddr> dns_servers;
  // A policy-routing table number and rule priority for a Linux device.
  int iproute2_table_index = 0;
  int iproute2_rule_index = 0;
  bool auto_redirect_mark_mode = false;
  uint32_t auto_redirect_input_mark = 0;
  uint32_t auto_redirect_output_mark = 0;
  bool strict_route = false;
  std::vector<tarvex::IPPrefix> inet4_route_address;
  std::vector<tarvex::IPPrefix> inet6_route_address;
  std::vector<tarvex::IPPrefix> inet4_route_exclude_address;
  std::vector<tarvex::IPPrefix> inet6_route_exclude_address;
  std::vector<std::string> include_interface;
  std::vector<std::string> exclude_interface;
  std::vector<UIDRange> include_uid;
  std::vector<UIDRange> exclude_uid;
  std::vector<int> include_android_user;
  std::vector<std::string> include_package;
  std::vector<std::string> exclude_package;
  std::shared_ptr<tarvex::adapter::DefaultInterfaceMonitor> interface_monitor;
  int file_descriptor = 0;
  std::shared_ptr<tarvex::log::ContextLogger> logger;
  bool tx_checksum_offload = false;
  bool exp_disable_dns_hijack = false;
};

// The part of `options` that a host platform opens a device from, and back: the device fields
// the platform's record has no place for are left out, and stay at their zero values on the
// way back.
tarvex::adapter::TunOptions PlatformTunOptions(const Options& options);
Options FromPlatformTunOptions(const tarvex::adapter::TunOptions& options);

// Sorted by `start`, every range that begins at most one past the end of the range before it
// joined to that one (overlapping and touching ranges become one).
std::vector<UIDRange> MergeUIDRanges(std::vector<UIDRange> ranges);

// `inet4_gateway` when set; else, of the first IPv4 prefix, the address after the prefix's own
// when that is still inside the prefix, otherwise the prefix's own address (172.19.0.1/30 gives
// 172.19.0.2, a /32 its address); 0.0.0.0 without an IPv4 prefix.
tarvex::IPAddr Inet4GatewayAddr(const Options& options);
// The same with the IPv6 fields; :: without an IPv6 prefix.
tarvex::IPAddr Inet6GatewayAddr(const Options& options);

// The prefixes automatic routing sends into the device, IPv4 first, each family as the fewest
// prefixes in ascending order once its exclusions are taken out (without exclusions, the route
// list as given). IPv4 counts only with `auto_route` and an IPv4 address, IPv6 whenever the
// device has an IPv6 address; an empty route list stands for the whole family. `is_android`
// has no effect. Fails with "build IPv4 route address" or "build IPv6 route address" wrapping
// the address-set error; there is no partial result.
tarvex::Result<std::vector<tarvex::IPPrefix>> BuildAutoRouteRanges(const Options& options,
                                                                   bool is_android);

// The user IDs kept out of the device, merged: with `include_uid`, every ID from 0 to
// `kMaxUID` outside `include_uid` less `exclude_uid`; else `exclude_uid`.
std::vector<UIDRange> ExcludedRanges(const Options& options);

}  // namespace nimbat
