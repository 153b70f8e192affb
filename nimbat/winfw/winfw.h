#pragma once

// Firewall rules through the automation layer (automation.h): adds one rule described by a
// `FirewallRule` unless a rule of that name already exists. A rule of the same name is never
// replaced or changed, whatever its other properties.
//
// Thread safety: calls of `FirewallRuleAddAdvanced` are serialised within the process, so two
// racing calls with one name add one rule, not two. Each call initialises the automation layer
// on the calling thread and undoes that before it returns.

#include <cstdint>
#include <string>
#include <string_view>

#include "nimbat/winfw/automation.h"
#include "tarvex/common/error.h"

namespace nimbat::winfw {

// The firewall's own values.
inline constexpr int32_t kProtocolTCP = 6;
inline constexpr int32_t kProtocolUDP = 17;
inline constexpr int32_t kDirectionInbound = 1;
inline constexpr int32_t kDirectionOutbound = 2;
inline constexpr int32_t kActionBlock = 0;
inline constexpr int32_t kActionAllow = 1;

// One rule. Each field feeds the rule property named beside it, sent as the comment says.
struct FirewallRule {
  std::string name;                  // Name; must not be empty
  std::string description;           // Description; always
  std::string application_name;      // Applicationname; when not empty
  std::string service_name;          // ServiceName; when not empty
  std::string local_ports;           // LocalPorts; when not empty
  std::string remote_ports;          // RemotePorts; when not empty
  std::string local_addresses;       // LocalAddresses; when not empty
  std::string remote_addresses;      // RemoteAddresses; when not empty
  std::string icmp_types_and_codes;  // IcmpTypesAndCodes; when not empty
  std::string grouping;              // Grouping; always
  int32_t protocol = 0;              // Protocol; when not zero
  int32_t direction = 0;             // Direction; when not zero
  int32_t action = 0;                // Action; always
  // Profiles (a bit set of the firewall profiles); always, 0 standing for the profiles in force
  // when the rule is added.
  int32_t profiles = 0;
  bool enabled = false;         // Enabled; always
  bool edge_traversal = false;  // EdgeTraversal; only when true
};

// Adds `rule` through the system's back end. True when a rule was added; false without an
// error when a rule of that name already existed. Fails with "empty FW Rule name, name is
// mandatory" for an empty name, else with the text of the failed step followed by ": " and
// its cause ("Failed to get Rules: ...", "Error setting property (LocalPorts) of Rule: ...");
// nothing is added on a failure.
tarvex::Result<bool> FirewallRuleAddAdvanced(const FirewallRule& rule);
// The same through the given back end.
tarvex::Result<bool> FirewallRuleAddAdvanced(Automation& automation, const FirewallRule& rule);

// Whether the rule collection `rules` holds a rule whose name equals `name` byte for byte.
tarvex::Result<bool> FirewallRuleExistsByName(Dispatch& rules, std::string_view name);

}  // namespace nimbat::winfw
