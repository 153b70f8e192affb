#pragma once

// `PreferencesEntry<T, P>`: one typed key of the preferences store, read with its default and
// written through an optional mapping (`P` is the stored type) and validator.
//
// Reads never fail: a value of the wrong kind, or one that cannot be mapped, reads as the default
// with the warning "error getting preference[<key>]: <error>". Writes answer whether the value
// was stored. An entry logs to the infrastructure logger named after its type, for example
// "PreferencesEntry<bool, bool>".

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/logger/logger.h"
#include "app/core/preferences/preferences_store.h"
#include "tarvex/common/error.h"

namespace app::core::preferences {

// The name of a value type in log lines. Types of other packages specialise it.
template <class T>
struct PreferenceTypeName;
template <>
struct PreferenceTypeName<bool> {
  static constexpr const char* kName = "bool";
};
template <>
struct PreferenceTypeName<int64_t> {
  static constexpr const char* kName = "int";
};
template <>
struct PreferenceTypeName<double> {
  static constexpr const char* kName = "double";
};
template <>
struct PreferenceTypeName<QString> {
  static constexpr const char* kName = "String";
};
template <>
struct PreferenceTypeName<QStringList> {
  static constexpr const char* kName = "List<String>";
};
template <class T>
struct PreferenceTypeName<std::optional<T>> {
  static std::string Name() { return std::string(PreferenceTypeName<T>::kName) + "?"; }
};

template <class T>
std::string TypeNameOf() {
  if constexpr (requires { PreferenceTypeName<T>::Name(); }) {
    return PreferenceTypeName<T>::Name();
  } else {
    return PreferenceTypeName<T>::kName;
  }
}

namespace internal {

// The stored form of a value of one of the stored types.
inline PreferenceValue ToStored(const QString& v) { return v; }
inline PreferenceValue ToStored(bool v) { return v; }
inline PreferenceValue ToStored(int64_t v) { return v; }
inline PreferenceValue ToStored(double v) { return v; }
inline PreferenceValue ToStored(const QStringList& v) { return v.join(';'); }

// The stored value as `P`, or the wrong-kind error.
template <class P>
tarvex::Result<P> FromStored(const PreferenceValue& value) {
  auto wrong = [&] {
    return tarvex::Error::New("type '" + KindName(value) + "' is not a subtype of type '" +
                              TypeNameOf<P>() + "'");
  };
  if constexpr (std::is_same_v<P, QStringList>) {
    if (const auto* text = std::get_if<QString>(&value)) return text->split(';');
    return wrong();
  } else {
    if (const auto* v = std::get_if<P>(&value)) return *v;
    return wrong();
  }
}

}  // namespace internal

template <class T, class P = T>
class PreferencesEntry {
 public:
  struct Mapping {
    // The stored value to the application's (a failure reads as the default).
    std::function<tarvex::Result<T>(const P&)> map_from;
    // The application's value to the stored one; no value makes the write fail ("Invalid Type").
    std::function<std::optional<P>(const T&)> map_to;
    // A value it refuses is never stored and never returned by a read.
    std::function<bool(const T&)> validator;
  };

  PreferencesEntry(std::shared_ptr<PreferencesStore> store, std::string key, T default_value,
                   Mapping mapping = {})
      : store_(std::move(store)),
        key_(std::move(key)),
        default_value_(std::move(default_value)),
        mapping_(std::move(mapping)),
        log_("PreferencesEntry<" + TypeNameOf<T>() + ", " + TypeNameOf<P>() + ">") {}

  const std::string& key() const { return key_; }
  const T& default_value() const { return default_value_; }
  void set_default_value(T value) { default_value_ = std::move(value); }
  const logger::Logger& logger() const { return log_; }

  T Read() const {
    auto result = ReadChecked();
    if (!result.ok()) {
      log_.Warning("error getting preference[" + key_ + "]: " + result.error().message(),
                   result.error());
      return default_value_;
    }
    return std::move(*result);
  }

  bool Write(const T& value) {
    std::optional<P> stored;
    if (mapping_.map_to) {
      stored = mapping_.map_to(value);
    } else if constexpr (std::is_same_v<T, P>) {
      stored = value;
    }
    log_.Debug("updating preference [" + key_ + "](" + TypeNameOf<T>() + ")");
    if (mapping_.validator && !mapping_.validator(value)) {
      log_.Warning("invalid value for preference [" + key_ + "](" + TypeNameOf<T>() + ")");
      return false;
    }
    tarvex::Status status = stored ? store_->Set(key_, internal::ToStored(*stored))
                                   : tarvex::Status(tarvex::Error::New("Invalid Type"));
    if (!status.ok()) {
      log_.Warning("error updating preference[" + key_ + "]: " + status.error().message(),
                   status.error());
      return false;
    }
    return true;
  }

  // Stores a value given in its stored form; answers the application's value when stored.
  std::optional<T> WriteRaw(const P& raw) {
    std::optional<T> value;
    if (mapping_.map_from) {
      auto mapped = mapping_.map_from(raw);
      if (!mapped.ok()) {
        log_.Warning("error updating preference[" + key_ + "]: " + mapped.error().message(),
                     mapped.error());
        return std::nullopt;
      }
      value = std::move(*mapped);
    } else if constexpr (std::is_same_v<T, P>) {
      value = raw;
    }
    if (!value || !Write(*value)) return std::nullopt;
    return value;
  }

  void Remove() {
    tarvex::Status status = store_->Remove(key_);
    if (!status.ok()) {
      log_.Warning("error removing preference[" + key_ + "]: " + status.error().message(),
                   status.error());
    }
  }

 private:
  tarvex::Result<T> ReadChecked() const {
    auto stored = store_->Get(key_);
    if (!stored) return default_value_;
    auto p = internal::FromStored<P>(*stored);
    if (!p.ok()) return p.error();
    T value;
    if (mapping_.map_from) {
      auto mapped = mapping_.map_from(*p);
      if (!mapped.ok()) return mapped.error();
      value = std::move(*mapped);
    } else if constexpr (std::is_same_v<T, P>) {
      value = std::move(*p);
    } else {
      return tarvex::Error::New("no mapping from the stored value");
    }
    if (mapping_.validator && !mapping_.validator(value)) return default_value_;
    return value;
  }

  std::shared_ptr<PreferencesStore> store_;
  std::string key_;
  T default_value_;
  Mapping mapping_;
  logger::Logger log_;
};

}  // namespace app::core::preferences
