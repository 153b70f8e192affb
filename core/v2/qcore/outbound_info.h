#pragma once

// The outbound lists of the core's outbound streams: every outbound group of the running engine
// with its members, their URL-test results and IP information.
//
//   auto list = GetAllProxiesInfo(engine, /*only_main=*/false);   // under the core lock
//
// Each group gets records of its own: `is_selected` of an item is true only for that group's
// current member, also when an outbound is a member of several groups (every visible outbound
// is in both "select" and "auto", so one record shared by the groups would mark "select"'s items
// by "auto"'s choice).
//
// Thread safety: the functions keep no state; the engine must not close meanwhile (the caller
// holds the core lock).

#include <string>
#include <string_view>
#include <vector>

#include "tarvex/adapter/cache_file.h"
#include "tarvex/adapter/outbound.h"
#include "tarvex/common/urltest/urltest.h"
#include "tarvex/experimental/facade/facade.h"
#include "v2/qcore/qcore.pb.h"

namespace core::v2::qcore {

// The tag up to its first "§", without leading and trailing spaces: "A § 0" gives "A".
std::string TrimTagName(std::string_view tag);

// One outbound as the lists see it.
struct OutboundEntry {
  std::string tag;
  std::string type;
  bool is_group = false;
  bool is_selector = false;
  // Of a group: its current member ("" for none) and its members in order.
  std::string now;
  std::vector<std::string> members;
};

// The entry of an engine outbound.
OutboundEntry EntryOf(const tarvex::adapter::Outbound& outbound);

// Tag, type, is_group, is_visible, tag_display, and the URL-test time, delay and IP information
// stored for the outbound (for a group: for its current member) when `history` has an entry.
::qcore::OutboundInfo GetProxyInfo(const OutboundEntry& outbound,
                                   const tarvex::common::urltest::HistoryStorage* history);

// Fills `list` (empty; best made on an arena, as a list holds a dozen texts per item) with the
// groups among `outbounds`, in their order, each with the items of its members (only its
// current member with `only_main`); a group without items is left out. `history` and
// `cache_file` may be null.
void BuildOutboundGroupList(const std::vector<OutboundEntry>& outbounds,
                            const tarvex::common::urltest::HistoryStorage* history,
                            tarvex::adapter::CacheFile* cache_file, bool only_main,
                            ::qcore::OutboundGroupList& list);

// Fills `list` with the groups of the engine's router outbounds, with the engine's history and
// cache file; false without an engine.
bool GetAllProxiesInfo(tarvex::experimental::facade::BoxService* engine, bool only_main,
                       ::qcore::OutboundGroupList& list);

}  // namespace core::v2::qcore
