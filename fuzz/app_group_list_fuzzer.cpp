// The core's group lists arrive as bytes from the core's process. Reading them gives rows or a
// failure, never more; rows read where the generated decoder also reads the bytes are the same
// as its message; and rows read again into the storage of an earlier list are the same as rows
// read fresh.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/quarnvpncore/group_list.h"
#include "app/quarnvpncore/group_list_test_support.h"

namespace {

using app::quarnvpncore::GroupListRows;
using app::quarnvpncore::OutboundRow;

// NaN coordinates compare unequal to themselves; both sides take zero instead.
void ClearNaNs(OutboundRow& row) {
  if (std::isnan(row.ipinfo.latitude)) row.ipinfo.latitude = 0;
  if (std::isnan(row.ipinfo.longitude)) row.ipinfo.longitude = 0;
  if (row.group_selected_outbound) ClearNaNs(*row.group_selected_outbound);
}
void ClearNaNs(GroupListRows& rows) {
  for (auto& group : rows.items) {
    ClearNaNs(group.selected);
    for (auto& item : group.items) ClearNaNs(item);
  }
}

// A list with something in every kind of field, for the reuse check.
const std::string& Earlier() {
  static const std::string bytes = [] {
    qcore::OutboundGroupList list;
    auto* group = list.add_items();
    group->set_tag("select");
    group->mutable_selected()->set_tag("a");
    for (int i = 0; i < 3; ++i) {
      auto* item = group->add_items();
      item->set_tag("member with a tag longer than a short string " + std::to_string(i));
      item->mutable_ipinfo()->set_org("Org");
      item->mutable_url_test_time()->set_seconds(5);
      item->mutable_group_selected_outbound()->set_tag("inner");
    }
    list.add_items()->set_tag("second");
    return list.SerializeAsString();
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  GroupListRows fresh;
  const bool ok = app::quarnvpncore::DecodeGroupList(bytes, fresh).ok();

  GroupListRows reused;
  if (!app::quarnvpncore::DecodeGroupList(Earlier(), reused).ok()) std::abort();
  if (app::quarnvpncore::DecodeGroupList(bytes, reused).ok() != ok) std::abort();
  if (!ok) return 0;
  ClearNaNs(fresh);
  ClearNaNs(reused);
  if (!(reused == fresh)) std::abort();

  qcore::OutboundGroupList list;
  if (list.ParseFromArray(data, static_cast<int>(size))) {
    GroupListRows reference = app::quarnvpncore::testing::RowsOf(list);
    ClearNaNs(reference);
    if (!(reference == fresh)) std::abort();
  }
  return 0;
}
