/*
 * Tests the parser on datagrams built in memory, and the dumps and watches against the running
 * kernel. `Builder` lays out messages as the kernel would, and the malformed cases then overwrite
 * single bytes of its output. The kernel tests first enter a private network namespace, so links
 * and routes made with `ip` are the ones the code under test sees. Sockets belong to the namespace
 * of the thread that opens them, so the namespace object must come before any dump or watch.
 */
#include "tarvex/common/netlink/netlink.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "tarvex/common/netlink/netns_test_support.h"

namespace tarvex::common::netlink {
namespace {

using testing::AddLink;
using testing::Ip;
using testing::ScopedNetns;

// Builds netlink datagrams byte by byte.
class Builder {
 public:
  // Starts a message; `fixed` is the body's fixed header.
  template <class T>
  Builder& Begin(uint16_t type, const T& fixed) {
    // Remembered because the length is known only in `End`, which writes it back at this position.
    start_ = out_.size();
    nlmsghdr h{};
    h.nlmsg_type = type;
    Append(&h, sizeof(h));
    Append(&fixed, sizeof(fixed));
    Pad();
    return *this;
  }
  // `rta_len` counts the 4-byte header and the data but not the padding: for the 5 bytes of
  // "eth7\0" it is 9, and the attribute takes up 12.
  Builder& Attr(uint16_t type, const void* data, size_t len) {
    rtattr a{};
    a.rta_type = type;
    a.rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    Append(&a, sizeof(a));
    Append(data, len);
    Pad();
    return *this;
  }
  Builder& U32(uint16_t type, uint32_t v) { return Attr(type, &v, sizeof(v)); }
  // Call once after the last attribute. The length is the first field of `nlmsghdr`, so it can be
  // copied straight to the start of the message.
  Builder& End() {
    uint32_t len = static_cast<uint32_t>(out_.size() - start_);
    std::memcpy(out_.data() + start_, &len, sizeof(len));
    return *this;
  }
  // Mutable, so that a case can corrupt a finished message.
  std::vector<uint8_t>& bytes() { return out_; }

 private:
  void Append(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  // Aligns the whole buffer, which also aligns the message because each one starts on a boundary.
  void Pad() { out_.resize(NLMSG_ALIGN(out_.size())); }

  size_t start_ = 0;
  std::vector<uint8_t> out_;
};

TEST(NetlinkParseTest, ReadsLinksAddressesAndRoutes) {
  Builder b;
  ifinfomsg link{};
  link.ifi_index = 7;
  link.ifi_type = ARPHRD_ETHER;
  link.ifi_flags = IFF_UP | IFF_RUNNING;
  b.Begin(RTM_NEWLINK, link).Attr(IFLA_IFNAME, "eth7\0", 5).U32(IFLA_MTU, 1400).End();
  ifaddrmsg addr{};
  addr.ifa_family = AF_INET;
  addr.ifa_prefixlen = 24;
  addr.ifa_index = 7;
  // The peer goes in first and the local address second, and the local one is expected.
  uint8_t peer[4] = {10, 0, 0, 9}, local[4] = {10, 0, 0, 2};
  b.Begin(RTM_NEWADDR, addr).Attr(IFA_ADDRESS, peer, 4).Attr(IFA_LOCAL, local, 4).End();
  rtmsg route{};
  route.rtm_family = AF_INET;
  route.rtm_table = RT_TABLE_MAIN;
  route.rtm_type = RTN_UNICAST;
  uint8_t gw[4] = {10, 0, 0, 1};
  // The header names the main table while the RTA_TABLE added below says 1000, a number too large
  // for the 8-bit header field, so the attribute has to win.
  b.Begin(RTM_NEWROUTE, route).Attr(RTA_GATEWAY, gw, 4).U32(RTA_OIF, 7).U32(RTA_PRIORITY, 100);
  b.U32(RTA_TABLE, 1000).End();
  // Only fills the fixed part that `Begin` requires; the parser does not read the body of
  // NLMSG_DONE.
  nlmsghdr done{};
  b.Begin(NLMSG_DONE, done).End();

  bool finished = false;
  auto messages = ParseMessages(b.bytes(), &finished);
  ASSERT_TRUE(messages.ok()) << messages.error().message();
  EXPECT_TRUE(finished);
  // Four messages went in; the end marker shows up only in `finished`.
  ASSERT_EQ(messages->size(), 3u);
  const auto& l = std::get<Link>((*messages)[0].body);
  EXPECT_EQ(l.index, 7);
  EXPECT_EQ(l.name, "eth7");
  EXPECT_EQ(l.mtu, 1400u);
  EXPECT_EQ(l.flags, static_cast<uint32_t>(IFF_UP | IFF_RUNNING));
  const auto& a = std::get<Address>((*messages)[1].body);
  EXPECT_EQ(a.address.ToString(), "10.0.0.2");  // the local end, not the peer
  EXPECT_EQ(a.prefix_len, 24);
  const auto& r = std::get<Route>((*messages)[2].body);
  EXPECT_EQ(r.dst_len, 0);
  EXPECT_FALSE(r.destination.IsValid());
  EXPECT_EQ(r.gateway.ToString(), "10.0.0.1");
  EXPECT_EQ(r.oif, 7);
  EXPECT_EQ(r.priority, 100u);
  EXPECT_EQ(r.table, 1000u);
}

TEST(NetlinkParseTest, RefusesOrSkipsMalformedInput) {
  ifinfomsg link{};
  link.ifi_index = 3;
  // `messages` is compared only for cases that parse; the others compare the error text.
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    const char* error;  // nullptr: parses
    size_t messages;
  };
  std::vector<Case> cases = {
      {"empty", [] { return std::vector<uint8_t>(); }, nullptr, 0},
      {"header shorter than a header", [] { return std::vector<uint8_t>(10, 0); }, nullptr, 0},
      {"length past the datagram",
       [&] {
         Builder b;
         b.Begin(RTM_NEWLINK, link).End();
         // The low byte of the length on a little-endian machine: the message holds 32 bytes and
         // now claims 200.
         b.bytes()[0] = 200;
         return b.bytes();
       },
       "netlink: truncated message", 0},
      {"length below a header",
       [&] {
         Builder b;
         b.Begin(RTM_NEWLINK, link).End();
         // Less than the 16 bytes of the header itself.
         b.bytes()[0] = 4;
         return b.bytes();
       },
       "netlink: truncated message", 0},
      {"body shorter than ifinfomsg is skipped",
       [] {
         Builder b;
         // Four bytes where `ifinfomsg` needs 16. The framing is intact, so the message is skipped
         // without an error.
         uint32_t half = 0;
         b.Begin(RTM_NEWLINK, half).End();
         return b.bytes();
       },
       nullptr, 0},
      {"attribute running past the message ends the attribute list",
       [&] {
         Builder b;
         b.Begin(RTM_NEWLINK, link).Attr(IFLA_IFNAME, "abc\0", 4).End();
         // Claim a longer name attribute than the message holds.
         b.bytes()[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg))] = 250;
         return b.bytes();
       },
       nullptr, 1},
      {"error reply carries the errno",
       [] {
         Builder b;
         nlmsgerr err{};
         err.error = -EPERM;
         b.Begin(NLMSG_ERROR, err).End();
         return b.bytes();
       },
       "netlink: Operation not permitted", 0},
      {"error code without a negation in an int is a protocol error",
       [] {
         Builder b;
         nlmsgerr err{};
         // Its magnitude, 2147483648, does not fit in an int.
         err.error = std::numeric_limits<int>::min();
         b.Begin(NLMSG_ERROR, err).End();
         return b.bytes();
       },
       "netlink: Protocol error", 0},
      {"acknowledgement is dropped",
       [] {
         Builder b;
         // A zero code marks an acknowledgement, so neither an error nor a message results.
         nlmsgerr err{};
         b.Begin(NLMSG_ERROR, err).End();
         return b.bytes();
       },
       nullptr, 0},
      {"short route and address attributes give unset addresses",
       [] {
         Builder b;
         rtmsg route{};
         route.rtm_family = AF_INET6;
         // An IPv6 destination needs 16 bytes and an interface index 4; these get 4 and 2. The
         // route itself is still returned.
         uint8_t four[4] = {1, 2, 3, 4};
         b.Begin(RTM_NEWROUTE, route).Attr(RTA_DST, four, 4).Attr(RTA_OIF, four, 2).End();
         return b.bytes();
       },
       nullptr, 1},
  };
  for (const auto& c : cases) {
    auto parsed = ParseMessages(c.make());
    if (c.error != nullptr) {
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_EQ(parsed.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().message();
      EXPECT_EQ(parsed->size(), c.messages) << c.name;
    }
  }
}

TEST(NetlinkDumpTest, ListsTheNamespacesLinksAddressesAndRoutes) {
  ScopedNetns ns;
  ASSERT_FALSE(ns.error()) << ns.error().message();
  ASSERT_TRUE(AddLink("d1").ok());
  ASSERT_TRUE(Ip("addr add 10.9.0.2/24 dev d1").ok());
  ASSERT_TRUE(Ip("route add default via 10.9.0.1 dev d1 metric 100").ok());

  auto links = DumpLinks();
  ASSERT_TRUE(links.ok()) << links.error().message();
  // Interface indexes start at 1, so 0 stands for "not found" in the check after the loop.
  int index = 0;
  for (const auto& l : *links) {
    if (l.name == "d1") {
      index = l.index;
      EXPECT_EQ(l.type, ARPHRD_ETHER);
      EXPECT_NE(l.flags & IFF_RUNNING, 0u);
      EXPECT_EQ(l.hardware_addr.size(), 6u);
    }
    if (l.name == "lo") EXPECT_EQ(l.type, ARPHRD_LOOPBACK);
  }
  ASSERT_NE(index, 0);

  auto addresses = DumpAddresses(AF_INET);
  ASSERT_TRUE(addresses.ok());
  bool found = false;
  for (const auto& a : *addresses) {
    if (a.index == index && a.address.ToString() == "10.9.0.2" && a.prefix_len == 24) found = true;
  }
  EXPECT_TRUE(found);

  auto routes = DumpRoutes(AF_INET);
  ASSERT_TRUE(routes.ok());
  found = false;
  for (const auto& r : *routes) {
    // A prefix length of 0 is what identifies the default route.
    if (r.dst_len == 0 && r.table == RT_TABLE_MAIN) {
      found = true;
      EXPECT_EQ(r.oif, index);
      EXPECT_EQ(r.priority, 100u);
      EXPECT_EQ(r.gateway.ToString(), "10.9.0.1");
    }
  }
  EXPECT_TRUE(found);
}

TEST(NetlinkWatchTest, ReportsChangesAndStopsOnClose) {
  ScopedNetns ns;
  ASSERT_FALSE(ns.error()) << ns.error().message();
  ASSERT_TRUE(AddLink("d1").ok());

  // Guards `route_changes`, which the callback updates on the watch's thread.
  std::mutex mu;
  std::condition_variable cv;
  int route_changes = 0;
  auto routes = Watch::Routes([&](const std::vector<Message>& messages) {
    std::lock_guard lock(mu);
    for (const auto& m : messages) {
      if (m.type == RTM_NEWROUTE || m.type == RTM_DELROUTE) ++route_changes;
    }
    cv.notify_all();
  });
  ASSERT_TRUE(routes.ok()) << routes.error().message();
  ASSERT_TRUE(Ip("route add default dev d1 metric 10").ok());
  {
    std::unique_lock lock(mu);
    // The predicate is tested before waiting, so a notification that arrived earlier is not
    // missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return route_changes > 0; }));
  }
  (*routes)->Close();
  // Needs no lock: `Close` joined the thread that writes it.
  int seen = route_changes;
  ASSERT_TRUE(Ip("route del default dev d1 metric 10").ok());
  // Gives a stray notification time to arrive before the count is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(route_changes, seen);  // nothing after Close
  }

  // A callback may close its own watch without waiting for itself.
  std::unique_ptr<Watch> self;
  // Atomic because the polling loop below reads it without `self_mu`.
  std::atomic<int> calls{0};
  // The watch is already running before `self` is assigned, so the callback may find it null and
  // must look under the lock.
  std::mutex self_mu;
  auto watch = Watch::Interfaces([&](const std::vector<Message>&) {
    ++calls;
    std::lock_guard lock(self_mu);
    // Runs on the watch's own thread, so `Close` takes the detach path instead of joining.
    if (self) self->Close();
  });
  ASSERT_TRUE(watch.ok());
  {
    std::lock_guard lock(self_mu);
    self = std::move(*watch);
  }
  ASSERT_TRUE(Ip("addr add 10.8.0.2/24 dev d1").ok());
  // Polls for up to 100 × 100 ms, or 10 seconds.
  for (int i = 0; i < 100 && calls.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(calls.load(), 1);
  // A change after the callback closed its watch must leave the count at 1.
  ASSERT_TRUE(Ip("addr add 10.7.0.2/24 dev d1").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls.load(), 1);
  // The callback uses `self` under this mutex, so it is held for the reset. The destructor's
  // `Close` then finds the state already gone and returns.
  std::lock_guard lock(self_mu);
  self.reset();
}

}  // namespace
}  // namespace tarvex::common::netlink
