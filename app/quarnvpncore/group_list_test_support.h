#pragma once

// The rows a group list should read as, made from the generated message of the same list: the
// reference the reader is checked against, and small helpers that write wire bytes by hand.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/quarnvpncore/group_list.h"
#include "v2/qcore/qcore.pb.h"

namespace app::quarnvpncore::testing {

// The rows of a generated list, their texts copied into bytes of their own.
class ReferenceRows {
 public:
  explicit ReferenceRows(const qcore::OutboundGroupList& list) {
    // Every text fits in the serialised size, so the store never moves once reserved; its
    // storage is on the heap and moves with it into the shared bytes.
    store_.reserve(list.ByteSizeLong() + 32);
    for (const qcore::OutboundGroup& group : list.items()) {
      GroupRow& row = rows_.items.emplace_back();
      row.tag = Keep(group.tag());
      row.type = Keep(group.type());
      row.has_selected = group.has_selected();
      if (group.has_selected()) row.selected = RowOf(group.selected());
      row.selectable = group.selectable();
      row.is_expand = group.is_expand();
      for (const qcore::OutboundInfo& item : group.items()) {
        row.items.push_back(RowOf(item));
        row.items.back().position = static_cast<uint32_t>(row.items.size() - 1);
      }
    }
    auto bytes = std::make_shared<const RowBytes>(std::move(store_));
    for (GroupRow& row : rows_.items) {
      row.bytes = bytes;
      Own(row.selected, bytes);
      for (OutboundRow& item : row.items) Own(item, bytes);
    }
  }
  GroupListRows& rows() { return rows_; }

 private:
  std::string_view Keep(const std::string& text) {
    const size_t at = store_.size();
    store_ += text;
    return std::string_view(store_.data() + at, text.size());
  }
  static void Own(OutboundRow& row, const std::shared_ptr<const RowBytes>& bytes) {
    row.bytes = bytes;
    if (row.group_selected_outbound) Own(*row.group_selected_outbound, bytes);
  }
  OutboundRow RowOf(const qcore::OutboundInfo& info) {
    OutboundRow row;
    row.tag = Keep(info.tag());
    row.type = Keep(info.type());
    row.has_url_test_time = info.has_url_test_time();
    row.url_test_seconds = info.url_test_time().seconds();
    row.url_test_nanos = info.url_test_time().nanos();
    row.url_test_delay = info.url_test_delay();
    row.has_ipinfo = info.has_ipinfo();
    const qcore::IpInfo& ip = info.ipinfo();
    row.ipinfo = {Keep(ip.ip()),   Keep(ip.country_code()), Keep(ip.region()),
                  Keep(ip.city()), ip.asn(),                Keep(ip.org()),
                  ip.latitude(),   ip.longitude(),          Keep(ip.postal_code())};
    row.is_selected = info.is_selected();
    row.is_group = info.is_group();
    if (info.has_group_selected_outbound()) {
      row.group_selected_outbound.emplace() = RowOf(info.group_selected_outbound());
    }
    row.is_secure = info.is_secure();
    row.is_visible = info.is_visible();
    row.port = info.port();
    row.host = Keep(info.host());
    row.tag_display = Keep(info.tag_display());
    return row;
  }

  std::string store_;
  GroupListRows rows_;
};

inline GroupListRows RowsOf(const qcore::OutboundGroupList& list) {
  return std::move(ReferenceRows(list).rows());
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
