#include "tarvex/option/typed_entry.h"

namespace tarvex::option {

Result<const TypeEntry*> SelectType(const TypeTable& table, std::string_view kind,
                                    const std::string& type, const JsonPath& path) {
  if (type.empty()) return path.Fail("missing " + std::string(kind) + " type");
  const TypeEntry* entry = table.Find(type);
  if (entry == nullptr) return path.Fail("unknown " + std::string(kind) + " type: " + type);
  return entry;
}

Status ReadTypeTagEntry(const Json& j, JsonPath& path, const TypeTable& table,
                        std::string_view kind, std::string& type, std::string& tag,
                        std::any& options) {
  TypeAndTag head;
  TVX_RETURN_IF_ERROR(ReadRecordLenient(j, head, path));
  type = head.type;
  tag = head.tag;
  TVX_ASSIGN_OR_RETURN(const TypeEntry* entry, SelectType(table, kind, type, path));
  // Only the keys that the common part writes are removed: an empty `tag` stays and is then
  // refused by the selected record.
  TVX_ASSIGN_OR_RETURN(Json common, WriteValue(head));
  return ReadSelected(j, common, *entry, options, path);
}

Result<Json> WriteTypeTagEntry(const TypeTable& table, std::string_view kind,
                               const std::string& type, const std::string& tag,
                               const std::any& options) {
  JsonPath root;
  TVX_ASSIGN_OR_RETURN(const TypeEntry* entry, SelectType(table, kind, type, root));
  TypeAndTag head{type, tag};
  TVX_ASSIGN_OR_RETURN(Json common, WriteValue(head));
  return WriteEntry(common, *entry, options);
}

}  // namespace tarvex::option
