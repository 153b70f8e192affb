#pragma once

// Small records kept between runs, one embedded key-value store per record type in
// "data/<name>.db" below the current directory. Every operation opens the store, does its work
// and closes it, so tasks and other processes of the product take turns on it; a store held
// open elsewhere is retried 100 times, 50 ms apart, each failed attempt written to the process
// standard log. The store folders are private to the user (0700): they hold the control API's
// secret and WARP keys.
//
// A record type names its table and has an `Id` member, its key:
//
//   struct AppSettings {
//     static constexpr std::string_view kTableName = "AppSettings";
//     std::string Id;
//     nlohmann::json Value;
//   };
//   NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AppSettings, Id, Value)
//
// Keys and values are stored as JSON.

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvex/common/error.h"

namespace leveldb {
class DB;
}  // namespace leveldb

namespace core::v2::db {

template <class T>
concept Record = requires(T record) {
  { T::kTableName } -> std::convertible_to<std::string_view>;
  record.Id;
  nlohmann::json(record);
  nlohmann::json().get<T>();
};

namespace internal {

// An open store, closed with the object.
using Store = std::shared_ptr<leveldb::DB>;

// Opens "data/<name>.db" with the retries described above; read-only (never creating) while
// the caller asked for that, the store already existed and fewer than 80 attempts failed.
tarvex::Result<Store> OpenStore(std::string_view name, bool read_only);

tarvex::Result<std::string> Read(const Store& store, const std::string& key);
tarvex::Status Write(const Store& store, const std::string& key, const std::string& value);
tarvex::Status Erase(const Store& store, const std::string& key);
// Every value in ascending byte order of the keys.
tarvex::Result<std::vector<std::string>> Values(const Store& store);

// nlohmann's parse, its error as a value ("unexpected end of input" for no bytes).
tarvex::Result<nlohmann::json> Parse(const std::string& bytes);

}  // namespace internal

template <Record T>
class Table {
 public:
  static constexpr std::string_view name() { return T::kTableName; }

  // The record stored under `id`. A missing key reads as no bytes, so it fails with the
  // decoder's end-of-input error.
  template <class Id>
  tarvex::Result<T> Get(const Id& id) const {
    TVX_ASSIGN_OR_RETURN(auto store, Open(true));
    TVX_ASSIGN_OR_RETURN(auto key, Encode(id));
    TVX_ASSIGN_OR_RETURN(auto bytes, internal::Read(store, key));
    return Decode(bytes);
  }

  // Deletes the entries of `ids` in order; a missing key is no failure. Entries deleted before
  // a failure stay deleted.
  template <class... Id>
  tarvex::Status Delete(const Id&... ids) const {
    TVX_ASSIGN_OR_RETURN(auto store, Open(false));
    tarvex::Status status;
    auto erase = [&](const auto& id) {
      auto key = Encode(id);
      status = key.ok() ? internal::Erase(store, *key) : tarvex::Status(key.error());
    };
    ((status.ok() ? erase(ids) : (void)0), ...);
    return status;
  }

  // Stores the records in order, each replacing an entry with the same `Id`; records written
  // before a failure stay written.
  tarvex::Status UpdateInsert(const std::vector<T>& records) const {
    TVX_ASSIGN_OR_RETURN(auto store, Open(false));
    for (const T& record : records) {
      TVX_ASSIGN_OR_RETURN(auto value, Encode(record));
      TVX_ASSIGN_OR_RETURN(auto key, Encode(record.Id));
      TVX_RETURN_IF_ERROR(internal::Write(store, key, value));
    }
    return tarvex::Ok();
  }
  template <class... R>
  tarvex::Status UpdateInsert(const T& first, const R&... rest) const {
    return UpdateInsert(std::vector<T>{first, rest...});
  }

  // Every record, in ascending byte order of the encoded keys; the first record that fails to
  // decode fails the whole call.
  tarvex::Result<std::vector<T>> All() const {
    TVX_ASSIGN_OR_RETURN(auto store, Open(true));
    TVX_ASSIGN_OR_RETURN(auto values, internal::Values(store));
    std::vector<T> records;
    records.reserve(values.size());
    for (const auto& bytes : values) {
      TVX_ASSIGN_OR_RETURN(auto record, Decode(bytes));
      records.push_back(std::move(record));
    }
    return records;
  }

 private:
  static tarvex::Result<internal::Store> Open(bool read_only) {
    auto store = internal::OpenStore(name(), read_only);
    if (!store.ok()) {
      return tarvex::Error::Wrap("failed to open database " + std::string(name()) + ", error",
                                 store.error());
    }
    return store;
  }

  // Keys and values as JSON text; a text that is not UTF-8 cannot be encoded.
  template <class V>
  static tarvex::Result<std::string> Encode(const V& value) {
    try {
      return nlohmann::json(value).dump();
    } catch (const nlohmann::json::exception& e) {
      return tarvex::Error::New(e.what());
    }
  }

  static tarvex::Result<T> Decode(const std::string& bytes) {
    TVX_ASSIGN_OR_RETURN(auto json, internal::Parse(bytes));
    try {
      return json.template get<T>();
    } catch (const nlohmann::json::exception& e) {
      return tarvex::Error::New(e.what());
    }
  }
};

// The table of a record type; a type without `Id` does not compile.
template <Record T>
Table<T> GetTable() {
  return Table<T>();
}

}  // namespace core::v2::db
