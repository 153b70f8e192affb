#pragma once

// The geosite database: domain conditions by category code.
//
// File layout (integers as varints): a version byte 0; the code count; per code its name (a
// text: varint length and bytes), the offset of its items (counted from the first byte after the
// index) and its item count; then the items area. Each item is a type byte and a text; when a
// code's item count is 0, a varint before its items gives their number instead.
//
// The whole file is read into memory (at most `kMaxFileBytes`) and every count and offset is
// checked against it, so a damaged or hostile file fails with an error.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/option/rule.h"

namespace tarvex::common::geosite {

inline constexpr size_t kMaxFileBytes = size_t{256} << 20;

enum ItemType : uint8_t {
  kItemDomain = 0,
  kItemDomainSuffix = 1,
  kItemDomainKeyword = 2,
  kItemDomainRegex = 3,
};

struct Item {
  uint8_t type = 0;
  std::string value;
  friend bool operator==(const Item&, const Item&) = default;
};

class Reader {
 public:
  struct Opened;
  // Errors: the file's ("open <path>: ..."), "unknown version", and those of `NewReader`.
  static Result<Opened> Open(const std::string& path);
  // Reads the index of a whole file's bytes. Errors: "unknown version", "read index: ..." (the
  // end of data, counts beyond the data).
  static Result<Opened> NewReader(std::vector<uint8_t> data);

  // The items of `code`; "code <code> not exists!" when the index lacks it.
  Result<std::vector<Item>> Read(const std::string& code) const;
  // Releases the file's bytes; later reads fail.
  Status Close();

 private:
  struct Entry {
    uint64_t offset;
    uint64_t count;
  };
  std::vector<uint8_t> data_;
  size_t items_start_ = 0;  // the metadata index: where the items area begins
  std::map<std::string, Entry, std::less<>> index_;
  bool closed_ = false;
};

struct Reader::Opened {
  std::unique_ptr<Reader> reader;
  // In index order.
  std::vector<std::string> codes;
};

// The options of a default route rule: types 0-3 fill `domain`, `domain_suffix`,
// `domain_keyword` and `domain_regex` in item order; other types are left out.
option::DefaultRule Compile(const std::vector<Item>& items);

// The file form of `codes` (codes in map order, each code's items in list order).
std::vector<uint8_t> Write(const std::map<std::string, std::vector<Item>>& codes);

}  // namespace tarvex::common::geosite
