#pragma once

// The GeoIP database reader: a MaxMind DB file whose `database_type` is "tarvex-geoip", whose
// `languages` list names the country codes it knows, and whose records are plain texts (the
// country code of the network).
//
// Thread safety: `Lookup` may run on many threads at once; `Close` waits for running lookups
// and makes later ones answer "unknown".

#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

struct MMDB_s;

namespace tarvex::common::geoip {

inline constexpr char kDatabaseType[] = "tarvex-geoip";

class Reader {
 public:
  struct Opened;
  // Opens and checks the file. Errors: libmaxminddb's ("open <path>: <reason>") and
  // "incorrect database type, expected tarvex-geoip, got <type>".
  static Result<Opened> Open(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The code of the network that holds `addr`; "unknown" when none does, the record is empty or
  // not a text, or the reader is closed.
  std::string Lookup(const IPAddr& addr);
  Status Close();

 private:
  Reader() = default;
  std::shared_mutex mu_;
  std::unique_ptr<MMDB_s> db_;  // guarded by mu_; null once closed
};

struct Reader::Opened {
  std::shared_ptr<Reader> reader;
  std::vector<std::string> codes;
};

}  // namespace tarvex::common::geoip
