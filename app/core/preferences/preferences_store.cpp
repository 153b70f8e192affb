#include "app/core/preferences/preferences_store.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include "app/core/logger/logger.h"

namespace app::core::preferences {
namespace {

using nlohmann::json;

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

}  // namespace

std::string KindName(const PreferenceValue& value) {
  switch (value.index()) {
    case 0:
      return "String";
    case 1:
      return "bool";
    case 2:
      return "int";
    default:
      return "double";
  }
}

tarvex::Result<std::shared_ptr<PreferencesStore>> PreferencesStore::Load(const QString& path) {
  std::shared_ptr<PreferencesStore> store(new PreferencesStore(path));
  QFile file(path);
  if (!file.exists()) return store;
  if (!file.open(QIODevice::ReadOnly)) {
    return tarvex::Error::New("cannot read " + path.toStdString() + ": " +
                              file.errorString().toStdString());
  }
  const QByteArray bytes = file.readAll();
  if (bytes.trimmed().isEmpty()) return store;
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return tarvex::Error::New("the preferences file is not a JSON object");
  }
  for (const auto& [key, value] : doc.items()) {
    if (value.is_string()) {
      store->values_[key] = QString::fromStdString(value.get<std::string>());
    } else if (value.is_boolean()) {
      store->values_[key] = value.get<bool>();
    } else if (value.is_number_integer()) {
      store->values_[key] = value.get<int64_t>();
    } else if (value.is_number_float()) {
      store->values_[key] = value.get<double>();
    } else {
      return tarvex::Error::New("preference [" + key + "] holds no text, boolean or number");
    }
  }
  return store;
}

std::optional<PreferenceValue> PreferencesStore::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

tarvex::Status PreferencesStore::Set(const std::string& key, PreferenceValue value) {
  values_[key] = std::move(value);
  return Save();
}

tarvex::Status PreferencesStore::Remove(const std::string& key) {
  values_.erase(key);
  return Save();
}

tarvex::Status PreferencesStore::Save() const {
  json doc = json::object();
  for (const auto& [key, value] : values_) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, QString>) {
            doc[key] = v.toStdString();
          } else {
            doc[key] = v;
          }
        },
        value);
  }
  // nlohmann writes a whole real number as "1.0", so it reads back as a real.
  const std::string text = doc.dump(2) + "\n";
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(kOwnerOnly) ||
      file.write(text.data(), static_cast<qint64>(text.size())) !=
          static_cast<qint64>(text.size()) ||
      !file.commit()) {
    return tarvex::Error::New("cannot write " + path_.toStdString() + ": " +
                              file.errorString().toStdString());
  }
  return tarvex::Ok();
}

tarvex::Result<std::shared_ptr<PreferencesStore>> InitPreferences(const QString& support_dir) {
  logger::Logger log("preferences");
  log.Debug("initializing preferences");
  auto store = PreferencesStore::Load(QDir(support_dir).filePath(PreferencesStore::kFileName));
  if (!store.ok()) log.Error("error initializing preferences", store.error());
  return store;
}

}  // namespace app::core::preferences
