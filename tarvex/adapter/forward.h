#pragma once

// Types that the contracts name and that other packages define. Holders use them through
// pointers, so a part that never touches one does not depend on its package.

#include <memory>

namespace tarvex::dns {
// A DNS message (tarvex/dns/message).
struct Message;
}  // namespace tarvex::dns

namespace tarvex::ipset {
// A set of IP address ranges (tarvex/common/ipset).
class IPSet;
}  // namespace tarvex::ipset

namespace tarvex::log {
// A logger with the context forms (tarvex/log).
class ContextLogger;
}  // namespace tarvex::log

namespace tarvex::geoip {
// A reader of the GeoIP database (tarvex/common/geoip).
class Reader;
}  // namespace tarvex::geoip

namespace tarvex::urltest {
// The URL-test history that the outbound groups and the control API share
// (tarvex/common/urltest).
class HistoryStorage;
}  // namespace tarvex::urltest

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
using DNSMessagePtr = std::shared_ptr<dns::Message>;
}  // namespace tarvex::adapter
