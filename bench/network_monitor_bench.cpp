// The per-dial cost of the bind-to-default-interface lookup (a walk of the cached interface
// list), and the parse of a kernel route dump of many routes.
#include <benchmark/benchmark.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include "tarvex/common/monitor/monitor.h"
#include "tarvex/common/netlink/netlink.h"

namespace {

using namespace tarvex;

// Interface i gets index i + 1, 10.i.0.2/24 and fd00:0:0:i::2/64. The casts to one byte keep these
// subnets distinct only up to 256 interfaces.
std::vector<adapter::NetworkInterface> Interfaces(int n) {
  std::vector<adapter::NetworkInterface> list;
  for (int i = 0; i < n; ++i) {
    adapter::NetworkInterface iface;
    iface.index = i + 1;
    iface.name = "eth" + std::to_string(i);
    iface.addresses.emplace_back(IPAddr::V4(10, static_cast<uint8_t>(i), 0, 2), 24);
    iface.addresses.emplace_back(
        IPAddr::V6({0xfd, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0, 0, 2}), 64);
    list.push_back(std::move(iface));
  }
  return list;
}

void BM_FinderByAddressMiss(benchmark::State& state) {
  common::monitor::SystemInterfaceFinder finder;
  finder.UpdateInterfaces(Interfaces(static_cast<int>(state.range(0))));
  // Lies outside every 10.i.0.0/24 built above, so no interface can match and end the walk early.
  const IPAddr outside = IPAddr::V4(192, 0, 2, 1);
  for (auto _ : state) benchmark::DoNotOptimize(finder.ByAddress(outside));
}
BENCHMARK(BM_FinderByAddressMiss)->Arg(4)->Arg(32);

// One datagram of `n` IPv4 route messages, as a dump delivers them.
std::vector<uint8_t> RouteDump(int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) {
    // An offset rather than a pointer, since each later resize may move the buffer.
    const size_t start = out.size();
    nlmsghdr h{};
    h.nlmsg_type = RTM_NEWROUTE;
    rtmsg r{};
    r.rtm_family = AF_INET;
    r.rtm_dst_len = 24;
    r.rtm_table = RT_TABLE_MAIN;
    r.rtm_type = RTN_UNICAST;
    // Leaves room for the netlink header, which is copied in last because its length depends on
    // the attributes.
    out.resize(start + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(r)));
    std::memcpy(out.data() + start + NLMSG_HDRLEN, &r, sizeof(r));
    auto attr = [&](uint16_t type, uint32_t v) {
      rtattr a{};
      a.rta_type = type;
      // Four bytes of header plus four of value give 8, already aligned, so RTA_SPACE adds no
      // padding.
      a.rta_len = RTA_LENGTH(4);
      const size_t at = out.size();
      out.resize(at + RTA_SPACE(4));
      std::memcpy(out.data() + at, &a, sizeof(a));
      std::memcpy(out.data() + at + RTA_LENGTH(0), &v, 4);
    };
    attr(RTA_DST, static_cast<uint32_t>(i));
    attr(RTA_OIF, 2);
    attr(RTA_PRIORITY, 100);
    // 16 (header) + 12 (rtmsg) + 3 * 8 (attributes) = 52 bytes, a multiple of four, so the next
    // message can follow directly.
    h.nlmsg_len = static_cast<uint32_t>(out.size() - start);
    std::memcpy(out.data() + start, &h, sizeof(h));
  }
  return out;
}

void BM_ParseRouteDump(benchmark::State& state) {
  const auto dump = RouteDump(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(common::netlink::ParseMessages(dump));
  // Counts routes, not dumps: at Arg(100) each iteration adds 100 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseRouteDump)->Arg(100);

}  // namespace
