/*
 * Opens a MaxMind DB file through libmaxminddb, accepts it by its database type, and answers
 * address lookups with the text stored for the matching network. `Open` passes the handle to a
 * `Reader`, whose shared mutex lets lookups overlap and makes `Close` wait for them.
 */
#include "tarvex/common/geoip/reader.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>

namespace tarvex::common::geoip {

Result<Reader::Opened> Reader::Open(const std::string& path) {
  auto db = std::make_unique<MMDB_s>();
  int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db.get());
  if (rc != MMDB_SUCCESS) {
    std::string reason = MMDB_strerror(rc);
    if (rc == MMDB_IO_ERROR) reason += std::string(": ") + std::strerror(errno);
    return Error::New("open " + path + ": " + reason);
  }
  // Copied out because the message below still needs the type after `MMDB_close` has released the
  // metadata.
  std::string type = db->metadata.database_type ? db->metadata.database_type : "";
  if (type != kDatabaseType) {
    // The unique_ptr frees only the struct, so the mapping has to be closed by hand on this path.
    MMDB_close(db.get());
    return Error::New(std::string("incorrect database type, expected ") + kDatabaseType + ", got " +
                      type);
  }
  Opened opened;
  for (size_t i = 0; i < db->metadata.languages.count; ++i) {
    if (db->metadata.languages.names[i] != nullptr) {
      opened.codes.emplace_back(db->metadata.languages.names[i]);
    }
  }
  opened.reader = std::shared_ptr<Reader>(new Reader());
  opened.reader->db_ = std::move(db);
  return opened;
}

Reader::~Reader() { (void)Close(); }

Status Reader::Close() {
  std::unique_lock lock(mu_);
  // The null check makes a second call harmless, which matters because the destructor closes
  // again.
  if (db_) {
    MMDB_close(db_.get());
    db_.reset();
  }
  return Ok();
}

std::string Reader::Lookup(const IPAddr& addr) {
  static const std::string kUnknown = "unknown";
  if (!addr.IsValid()) return kUnknown;
  sockaddr_storage ss{};
  if (addr.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    auto b = addr.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    auto b = addr.As16();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
  }
  // Held until the return value is built, since `data.utf8_string` points into the mapped file
  // that `Close` unmaps.
  std::shared_lock lock(mu_);
  if (!db_) return kUnknown;
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s result =
      MMDB_lookup_sockaddr(db_.get(), reinterpret_cast<const sockaddr*>(&ss), &mmdb_error);
  if (mmdb_error != MMDB_SUCCESS || !result.found_entry) return kUnknown;
  MMDB_entry_data_s data{};
  // A path with nothing but its terminator selects the record itself, not a member inside it.
  const char* const empty_path[] = {nullptr};
  if (MMDB_aget_value(&result.entry, &data, empty_path) != MMDB_SUCCESS || !data.has_data ||
      data.type != MMDB_DATA_TYPE_UTF8_STRING || data.data_size == 0) {
    return kUnknown;
  }
  return std::string(data.utf8_string, data.data_size);
}

}  // namespace tarvex::common::geoip
