#pragma once

// The key-value preferences file: a flat map from key to a text, a boolean, an integer or a real
// number, loaded once into memory and rewritten whole after every change.
//
// The file is one JSON object whose members are the keys. The four kinds stay apart: a text is a
// JSON string, a boolean a JSON boolean, an integer a number without a fraction and a real number
// one that always has a fraction or an exponent ("1.0"). It is owner-only (0600) and replaced
// through a temporary file beside it, so a crash never leaves half a file.
//
// Used on the UI thread only.

#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tarvex/common/error.h"

namespace app::core::preferences {

using PreferenceValue = std::variant<QString, bool, int64_t, double>;

// The kind's name in error texts: "String", "bool", "int", "double".
std::string KindName(const PreferenceValue& value);

class PreferencesStore {
 public:
  // The file's name in the application-support folder.
  static constexpr const char* kFileName = "preferences.json";

  // Reads `path` (a missing or empty file is an empty store). A file that is no JSON object, or a
  // member of another kind than the four, fails the load.
  static tarvex::Result<std::shared_ptr<PreferencesStore>> Load(const QString& path);

  const QString& path() const { return path_; }
  std::optional<PreferenceValue> Get(const std::string& key) const;
  bool Contains(const std::string& key) const { return values_.count(key) != 0; }

  // Change the map at once, then rewrite the file; the status reports the file write.
  tarvex::Status Set(const std::string& key, PreferenceValue value);
  tarvex::Status Remove(const std::string& key);

 private:
  explicit PreferencesStore(QString path) : path_(std::move(path)) {}
  tarvex::Status Save() const;

  QString path_;
  std::map<std::string, PreferenceValue> values_;
};

// The preferences holder of the process: built once, by "initializing preferences" on the logger
// "preferences", with "error initializing preferences" when the load fails.
tarvex::Result<std::shared_ptr<PreferencesStore>> InitPreferences(const QString& support_dir);

}  // namespace app::core::preferences
