/*
 * Converts the backup of both lists to and from JSON text. Writing builds one document, and the
 * file form wraps its text in a JSON string; reading undoes that wrapping and then goes through
 * ReadMode and ReadList for each half. The first error ends reading, so a caller gets a complete
 * backup or a message.
 */
#include "app/features/per_app_proxy/per_app_proxy_backup.h"

#include <nlohmann/json.hpp>

namespace app::features::per_app_proxy {
namespace {

using Json = nlohmann::ordered_json;

Json ModeToJson(const PerAppProxyBackupMode& mode) {
  return Json{{"selected", mode.selected}, {"deselected", mode.deselected}};
}

// where only prefixes the messages: a number inside the include list's selected array gives
// "include.selected: an item is not a string".
tarvex::Result<std::vector<std::string>> ReadList(const Json& object, const char* key,
                                                  const std::string& where) {
  std::vector<std::string> names;
  const auto it = object.find(key);
  // Must precede the array test, which would otherwise reject an explicit null.
  if (it == object.end() || it->is_null()) return names;
  if (!it->is_array()) return tarvex::Error::New(where + "." + key + ": not an array");
  names.reserve(it->size());
  for (const auto& item : *it) {
    if (!item.is_string()) {
      return tarvex::Error::New(where + "." + key + ": an item is not a string");
    }
    names.push_back(item.get<std::string>());
  }
  return names;
}

tarvex::Result<PerAppProxyBackupMode> ReadMode(const Json& document, const char* key) {
  const auto it = document.find(key);
  if (it == document.end() || it->is_null()) return PerAppProxyBackupMode{};
  if (!it->is_object()) return tarvex::Error::New(std::string(key) + ": not an object");
  auto selected = ReadList(*it, "selected", key);
  if (!selected.ok()) return selected.error();
  auto deselected = ReadList(*it, "deselected", key);
  if (!deselected.ok()) return deselected.error();
  return PerAppProxyBackupMode{std::move(*selected), std::move(*deselected)};
}

}  // namespace

std::string PerAppProxyBackup::ToDocument() const {
  return Json{{"include", ModeToJson(include)}, {"exclude", ModeToJson(exclude)}}.dump(2);
}

// The document becomes a string value, so dumping it adds outer quotes and escapes the inner ones:
// {"a":1} would turn into "{\"a\":1}".
std::string PerAppProxyBackup::ToFileForm() const { return Json(ToDocument()).dump(); }

tarvex::Result<PerAppProxyBackup> PerAppProxyBackup::FromDocument(const std::string& text) {
  // With exceptions off, bad syntax yields a discarded value, which has to be tested before any
  // other use.
  const Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return tarvex::Error::New("the backup is not JSON");
  if (!document.is_object()) return tarvex::Error::New("the backup is not a JSON object");
  auto include = ReadMode(document, "include");
  if (!include.ok()) return include.error();
  auto exclude = ReadMode(document, "exclude");
  if (!exclude.ok()) return exclude.error();
  return PerAppProxyBackup{std::move(*include), std::move(*exclude)};
}

tarvex::Result<PerAppProxyBackup> PerAppProxyBackup::FromFileForm(const std::string& text) {
  const Json file = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (file.is_discarded()) return tarvex::Error::New("the backup file is not JSON");
  if (!file.is_string()) return tarvex::Error::New("the backup file holds no JSON string");
  return FromDocument(file.get<std::string>());
}

}  // namespace app::features::per_app_proxy
