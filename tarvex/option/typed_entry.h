#pragma once

// Reading and writing of the typed entries whose common part is `type` (always written) and
// `tag` (left out when empty): inbounds and outbounds.

#include <any>
#include <string>
#include <string_view>

#include "tarvex/common/error.h"
#include "tarvex/option/codec.h"

namespace tarvex::option {

struct TypeAndTag {
  std::string type;
  std::string tag;
  template <class V>
  void Fields(V& v) {
    v("type", type, kAlwaysWrite);
    v("tag", tag);
  }
};

// `kind` names the entry in messages ("inbound" gives "missing inbound type" and
// "unknown inbound type: x").
Result<const TypeEntry*> SelectType(const TypeTable& table, std::string_view kind,
                                    const std::string& type, const JsonPath& path);

Status ReadTypeTagEntry(const Json& j, JsonPath& path, const TypeTable& table,
                        std::string_view kind, std::string& type, std::string& tag,
                        std::any& options);

Result<Json> WriteTypeTagEntry(const TypeTable& table, std::string_view kind,
                               const std::string& type, const std::string& tag,
                               const std::any& options);
// The text of WriteTypeTagEntry's tree, written straight into `writer`.
Status StreamTypeTagEntry(const TypeTable& table, std::string_view kind, const std::string& type,
                          const std::string& tag, const std::any& options,
                          detail::JsonTextWriter& writer, bool merged, bool& hollow);

// Entries whose common part is one keyword key (`type` of transports, `provider` of ACME DNS
// providers). A keyword outside the table reads as "<unknown_prefix><keyword>"; writing an
// empty keyword gives `missing`.
struct KeywordEntryKind {
  std::string_view key;
  bool always_written;
  std::string_view unknown_prefix;
  std::string_view missing;
};
Status ReadKeywordEntry(const Json& j, JsonPath& path, const TypeTable& table,
                        const KeywordEntryKind& kind, std::string& keyword, std::any& options);
Result<Json> WriteKeywordEntry(const TypeTable& table, const KeywordEntryKind& kind,
                               const std::string& keyword, const std::any& options);
// The text of WriteKeywordEntry's tree, written straight into `writer`.
Status StreamKeywordEntry(const TypeTable& table, const KeywordEntryKind& kind,
                          const std::string& keyword, const std::any& options,
                          detail::JsonTextWriter& writer, bool merged, bool& hollow);

// The members shared by inbound and outbound entries. `kTable` gives the type table, `kKind`
// the word used in messages.
template <const TypeTable& (*kTable)(), const char* kKind>
struct TypeTagEntry : SelectedRecord {
  std::string type;
  std::string tag;

  // The table entry of `type`: "missing <kind> type" when empty, "unknown <kind> type: " and
  // the type when it is not in the table.
  Result<const TypeEntry*> SelectedType() const {
    return SelectType(kTable(), kKind, type, JsonPath());
  }
  // The selected record, or null for a type without record.
  Result<const std::any*> RawOptions() const {
    auto entry = SelectedType();
    if (!entry.ok()) return entry.error();
    return (*entry)->has_record() ? &options : nullptr;
  }

  Status UnmarshalJSON(const Json& j, JsonPath& path) {
    return ReadTypeTagEntry(j, path, kTable(), kKind, type, tag, options);
  }
  Result<Json> MarshalJSON() const {
    return WriteTypeTagEntry(kTable(), kKind, type, tag, options);
  }
  Status StreamJSON(detail::JsonTextWriter& writer, bool merged, bool& hollow) const {
    return StreamTypeTagEntry(kTable(), kKind, type, tag, options, writer, merged, hollow);
  }
};

}  // namespace tarvex::option
