#pragma once

// Types that the contracts name and that other packages define. Holders use them through
// pointers, so a part that never touches one does not depend on its package.

#include <memory>

namespace tarvex::dns::message {
// A DNS message (tarvex/dns/message).
struct Message;
}  // namespace tarvex::dns::message

namespace tarvex::common::ipset {
// A set of IP address ranges (tarvex/common/ipset).
class IPSet;
}  // namespace tarvex::common::ipset

namespace tarvex::log {
// A logger with the context forms (tarvex/log).
class ContextLogger;
}  // namespace tarvex::log

namespace tarvex::common::geoip {
// A reader of the GeoIP database (tarvex/common/geoip).
class Reader;
}  // namespace tarvex::common::geoip

namespace tarvex::common::urltest {
// The URL-test history that the outbound groups and the control API share
// (tarvex/common/urltest).
class HistoryStorage;
}  // namespace tarvex::common::urltest

namespace tarvex::adapter {
// The network-interface list with look-ups by name, index and address.
class InterfaceFinder;
// Watches the default network interface.
class DefaultInterfaceMonitor;
// Watches the system's routes and interfaces.
class NetworkUpdateMonitor;
// The platform's package list (names and user ids of installed packages).
class PackageManager;

// DNS messages travel by shared pointer; a callee that must change a message it was given
// changes a copy.
using DNSMessagePtr = std::shared_ptr<dns::message::Message>;
}  // namespace tarvex::adapter
