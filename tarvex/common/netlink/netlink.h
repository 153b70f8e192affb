#pragma once

// Our layer over rtnetlink (NETLINK_ROUTE): dumps of the kernel's links, addresses and routes,
// and watches that report changes to them. Kernel messages are parsed defensively: a
// truncated or malformed message is refused with an error or skipped, never read past its end.
//
// Thread safety: the dump functions may be called from any thread (each opens its own socket,
// in the network namespace of the calling thread). A `Watch` calls its callback on a thread of
// its own; `Close` may be called from any thread, including from inside the callback.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::common::netlink {

// A link (RTM_NEWLINK / RTM_DELLINK).
struct Link {
  int index = 0;
  // ARPHRD_* of the link (ARPHRD_ETHER, ARPHRD_LOOPBACK, ARPHRD_NONE for TUN devices, ...).
  uint16_t type = 0;
  // IFF_* flags.
  uint32_t flags = 0;
  std::string name;
  uint32_t mtu = 0;
  // IF_OPER_* (IFLA_OPERSTATE); 0 (unknown) when the kernel sent none.
  uint8_t oper_state = 0;
  std::vector<uint8_t> hardware_addr;
};

// An interface address (RTM_NEWADDR / RTM_DELADDR).
struct Address {
  int index = 0;
  uint8_t family = 0;
  uint8_t prefix_len = 0;
  uint8_t scope = 0;
  // The local address (IFA_LOCAL, which differs from IFA_ADDRESS on point-to-point links),
  // else IFA_ADDRESS.
  IPAddr address;
};

// A route (RTM_NEWROUTE / RTM_DELROUTE).
struct Route {
  uint8_t family = 0;
  uint8_t dst_len = 0;
  // RTA_TABLE when present (it carries tables above 255), else rtm_table.
  uint32_t table = 0;
  uint8_t protocol = 0;
  uint8_t scope = 0;
  uint8_t type = 0;    // RTN_*
  IPAddr destination;  // unset for a default route without RTA_DST
  IPAddr gateway;
  // RTA_OIF, else the first next hop of RTA_MULTIPATH; 0 when none.
  int oif = 0;
  uint32_t priority = 0;
};

// One parsed message: its nlmsghdr type and, for the three kinds above, its body.
struct Message {
  uint16_t type = 0;
  std::variant<std::monostate, Link, Address, Route> body;
};

// Parses one datagram of netlink messages. Messages of other types are returned with an empty
// body; a message of a known type too short for its fixed header is skipped. Failures: a
// header whose length runs past the datagram ("netlink: truncated message"), and an
// NLMSG_ERROR with a non-zero code (that system error). `done` is set when an NLMSG_DONE was
// seen.
Result<std::vector<Message>> ParseMessages(std::span<const uint8_t> datagram, bool* done = nullptr);

// Dumps of the kernel's tables. `family` is AF_UNSPEC, AF_INET or AF_INET6. Each call reads
// until the end of the dump, within 5 seconds; an interrupted dump is retried a few times.
Result<std::vector<Link>> DumpLinks();
Result<std::vector<Address>> DumpAddresses(uint8_t family);
Result<std::vector<Route>> DumpRoutes(uint8_t family);

// Reports changes of the kernel's tables. The callback receives the messages of one datagram
// (many changes may arrive at once); when the kernel dropped notifications because the socket
// overflowed, it receives an empty list, meaning "something changed".
class Watch {
 public:
  using Callback = std::function<void(const std::vector<Message>& messages)>;

  // Links and addresses (RTMGRP_LINK, RTMGRP_IPV4_IFADDR, RTMGRP_IPV6_IFADDR).
  static Result<std::unique_ptr<Watch>> Interfaces(Callback callback);
  // IPv4 and IPv6 routes (RTMGRP_IPV4_ROUTE, RTMGRP_IPV6_ROUTE).
  static Result<std::unique_ptr<Watch>> Routes(Callback callback);
  // Any set of RTMGRP_* groups.
  static Result<std::unique_ptr<Watch>> Open(uint32_t groups, Callback callback);

  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  // Closes.
  ~Watch();

  // Stops the watch. When called from another thread, waits for a running callback, so the
  // callback is never called after `Close` returns; from inside the callback it returns at once
  // and the callback is not called again. Idempotent.
  void Close();

  // The watch's thread shares this with the object.
  struct State;

 private:
  explicit Watch(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tarvex::common::netlink
