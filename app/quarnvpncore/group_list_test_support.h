#pragma once

// The rows a group list should read as, made from the generated message of the same list: the
// reference the reader is checked against, and small helpers that write wire bytes by hand.

#include <cstdint>
#include <string>

#include "app/quarnvpncore/group_list.h"
#include "v2/qcore/qcore.pb.h"

namespace app::quarnvpncore::testing {

inline OutboundRow RowOf(const qcore::OutboundInfo& info) {
  OutboundRow row;
  row.tag = info.tag();
  row.type = info.type();
  row.has_url_test_time = info.has_url_test_time();
  row.url_test_seconds = info.url_test_time().seconds();
  row.url_test_nanos = info.url_test_time().nanos();
  row.url_test_delay = info.url_test_delay();
  row.has_ipinfo = info.has_ipinfo();
  const qcore::IpInfo& ip = info.ipinfo();
  row.ipinfo = {ip.ip(),  ip.country_code(), ip.region(),    ip.city(),       ip.asn(),
                ip.org(), ip.latitude(),     ip.longitude(), ip.postal_code()};
  row.is_selected = info.is_selected();
  row.is_group = info.is_group();
  if (info.has_group_selected_outbound()) {
    row.group_selected_outbound.emplace() = RowOf(info.group_selected_outbound());
  }
  row.is_secure = info.is_secure();
  row.is_visible = info.is_visible();
  row.port = info.port();
  row.host = info.host();
  row.tag_display = info.tag_display();
  return row;
}

inline GroupListRows RowsOf(const qcore::OutboundGroupList& list) {
  GroupListRows rows;
  for (const qcore::OutboundGroup& group : list.items()) {
    GroupRow& row = rows.items.emplace_back();
    row.tag = group.tag();
    row.type = group.type();
    row.has_selected = group.has_selected();
    if (group.has_selected()) row.selected = RowOf(group.selected());
    row.selectable = group.selectable();
    row.is_expand = group.is_expand();
    for (const qcore::OutboundInfo& item : group.items()) row.items.push_back(RowOf(item));
  }
  return rows;
}

// Wire bytes by hand.
inline std::string Varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}
inline std::string Key(uint32_t field, uint32_t wire) {
  return Varint((static_cast<uint64_t>(field) << 3) | wire);
}
inline std::string Field(uint32_t field, uint64_t value) { return Key(field, 0) + Varint(value); }
inline std::string Field(uint32_t field, const std::string& bytes) {
  return Key(field, 2) + Varint(bytes.size()) + bytes;
}

}  // namespace app::quarnvpncore::testing
