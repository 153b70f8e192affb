#include "core/v2/qcore/outbound_info.h"

#include <google/protobuf/arena.h>

#include <chrono>
#include <unordered_map>
#include <utility>

#include "tarvex/common/service_registry.h"
#include "tarvex/outbound/group/selector.h"

namespace core::v2::qcore {
namespace {

using tarvex::common::urltest::HistoryStorage;

constexpr std::string_view kHideMarker = "§hide§";
// How deep a group's current member is followed into groups of groups.
constexpr int kMaxGroupDepth = 8;

void SetTime(google::protobuf::Timestamp& out, std::chrono::system_clock::time_point time) {
  auto since = time.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  out.set_seconds(seconds.count());
  out.set_nanos(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count()));
}

void SetIpInfo(::qcore::IpInfo& out, const tarvex::common::ipinfo::IpInfo& in) {
  out.set_ip(in.ip);
  out.set_country_code(in.country_code);
  out.set_region(in.region);
  out.set_city(in.city);
  out.set_asn(static_cast<int32_t>(in.asn));
  out.set_org(in.org);
  out.set_latitude(in.latitude);
  out.set_longitude(in.longitude);
  out.set_postal_code(in.postal_code);
}

// The records of one list: one per tag, groups' current members filled in.
class Records {
 public:
  Records(const std::vector<OutboundEntry>& outbounds, const HistoryStorage* history) {
    by_tag_.reserve(outbounds.size());
    for (const auto& outbound : outbounds) {
      auto* info = google::protobuf::Arena::CreateMessage<::qcore::OutboundInfo>(&arena_);
      *info = GetProxyInfo(outbound, history);
      by_tag_.emplace(outbound.tag, Record{&outbound, info, false});
    }
  }

  // The record of `tag` as the member a group has chosen (is_selected), its own current member
  // filled in when it is a group; none for an unknown tag.
  const ::qcore::OutboundInfo* Chosen(const std::string& tag, int depth = 0) {
    auto it = by_tag_.find(tag);
    if (it == by_tag_.end()) return nullptr;
    Record& record = it->second;
    if (!record.resolved) {
      record.resolved = true;
      record.info->set_is_selected(true);
      if (record.entry->is_group && depth < kMaxGroupDepth && record.entry->now != tag) {
        if (const auto* member = Chosen(record.entry->now, depth + 1)) {
          *record.info->mutable_group_selected_outbound() = *member;
        }
      }
    }
    return record.info;
  }

 private:
  struct Record {
    const OutboundEntry* entry;
    ::qcore::OutboundInfo* info;  // on arena_
    bool resolved;
  };
  google::protobuf::Arena arena_;
  std::unordered_map<std::string_view, Record> by_tag_;
};

}  // namespace

std::string TrimTagName(std::string_view tag) {
  std::string_view name = tag.substr(0, tag.find("§"));
  constexpr std::string_view kSpaces = " ";
  size_t first = name.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return "";
  size_t last = name.find_last_not_of(kSpaces);
  return std::string(name.substr(first, last - first + 1));
}

OutboundEntry EntryOf(const tarvex::adapter::Outbound& outbound) {
  OutboundEntry entry;
  entry.tag = outbound.Tag();
  entry.type = outbound.Type();
  if (const auto* group = dynamic_cast<const tarvex::adapter::OutboundGroup*>(&outbound)) {
    entry.is_group = true;
    entry.is_selector = dynamic_cast<const tarvex::outbound::group::Selector*>(group) != nullptr;
    entry.now = group->Now();
    entry.members = group->All();
  }
  return entry;
}

::qcore::OutboundInfo GetProxyInfo(const OutboundEntry& outbound, const HistoryStorage* history) {
  ::qcore::OutboundInfo info;
  info.set_tag(outbound.tag);
  info.set_type(outbound.type);
  info.set_is_group(outbound.is_group);
  info.set_is_visible(outbound.tag.find(kHideMarker) == std::string::npos);
  info.set_tag_display(TrimTagName(outbound.tag));
  if (auto entry = tarvex::common::urltest::LoadURLTestHistory(
          history, outbound.is_group ? outbound.now : outbound.tag)) {
    SetTime(*info.mutable_url_test_time(), entry->time);
    info.set_url_test_delay(entry->delay);
    if (entry->ip_info) SetIpInfo(*info.mutable_ipinfo(), *entry->ip_info);
  }
  return info;
}

void BuildOutboundGroupList(const std::vector<OutboundEntry>& outbounds,
                            const HistoryStorage* history, tarvex::adapter::CacheFile* cache_file,
                            bool only_main, ::qcore::OutboundGroupList& list) {
  Records records(outbounds, history);
  for (const auto& outbound : outbounds) {
    if (!outbound.is_group) continue;
    const ::qcore::OutboundInfo* current = records.Chosen(outbound.now);
    ::qcore::OutboundGroup& group = *list.add_items();
    group.mutable_items()->Reserve(static_cast<int>(only_main ? 1 : outbound.members.size()));
    for (const auto& member : outbound.members) {
      const bool is_current = member == outbound.now;
      if (only_main && !is_current) continue;
      const ::qcore::OutboundInfo* record = is_current ? current : records.Chosen(member);
      if (record == nullptr) continue;
      ::qcore::OutboundInfo* item = group.add_items();
      *item = *record;
      item->set_is_selected(is_current);
    }
    if (group.items_size() == 0) {
      list.mutable_items()->RemoveLast();
      continue;
    }
    group.set_tag(outbound.tag);
    group.set_type(outbound.type);
    group.set_selectable(outbound.is_selector);
    if (current != nullptr) *group.mutable_selected() = *current;
    if (cache_file != nullptr) {
      if (auto expanded = cache_file->LoadGroupExpand(outbound.tag)) group.set_is_expand(*expanded);
    }
  }
}

bool GetAllProxiesInfo(tarvex::experimental::facade::BoxService* engine, bool only_main,
                       ::qcore::OutboundGroupList& list) {
  if (engine == nullptr || engine->GetInstance() == nullptr) return false;
  auto router = engine->GetInstance()->Router();
  if (!router) return false;
  std::vector<OutboundEntry> outbounds;
  for (const auto& outbound : router->Outbounds()) {
    if (outbound) outbounds.push_back(EntryOf(*outbound));
  }
  auto cache_file = tarvex::ServiceFromContext<tarvex::adapter::CacheFile>(engine->GetInstance()->context());
  auto history = engine->UrlTestHistory();
  BuildOutboundGroupList(outbounds, history.get(), cache_file.get(), only_main, list);
  return true;
}

}  // namespace core::v2::qcore
