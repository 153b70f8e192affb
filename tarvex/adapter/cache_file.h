#pragma once

// The engine cache file's contract, and the saved rule set it stores in binary form.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvex/adapter/fakeip.h"
#include "tarvex/adapter/forward.h"
#include "tarvex/adapter/lifecycle.h"
#include "tarvex/common/error.h"

namespace tarvex::adapter {

// One remote rule set as last downloaded.
struct SavedRuleSet {
  // The rule-set file as downloaded.
  std::vector<uint8_t> content;
  std::chrono::system_clock::time_point last_updated;
  // The entity tag of the last download.
  std::string last_etag;

  // Version byte 1; varint content length and the content; `last_updated` as whole seconds
  // since the epoch (rounded down), 8 bytes signed big-endian; varint entity-tag length and the
  // entity tag. Never fails.
  std::vector<uint8_t> MarshalBinary() const;
  // Reads the form above. The version byte is not checked (any value reads as version 1) and
  // bytes after the entity tag are ignored. Fails with "unexpected EOF" when the data ends
  // inside a field (a content length beyond the data included), or on a varint longer than 64
  // bits. On failure `*this` is unchanged.
  Status UnmarshalBinary(std::span<const uint8_t> data);

  friend bool operator==(const SavedRuleSet&, const SavedRuleSet&) = default;
};

// The engine cache file: selected group members, group expansion, the control API's mode,
// saved rule sets, the fake-IP table and the rejected-response store (RDRC). Thread-safe.
// Operations are quick local-file operations; the `Async` ones return at once.
class CacheFile : public Service, public PreStarter, public FakeIPStorage {
 public:
  // Service: Close, Start. PreStarter: PreStart. FakeIPStorage: the FakeIP* operations.

  // The stored expanded state of a group's panel, or none.
  virtual std::optional<bool> LoadGroupExpand(const std::string& group) = 0;
  // The stored control-API mode, or "".
  virtual std::string LoadMode() = 0;
  // Whether the response of `server` for (`domain`, `query_type`) was rejected recently.
  virtual bool LoadRDRC(const std::string& server, const std::string& domain,
                        uint16_t query_type) = 0;
  virtual std::optional<SavedRuleSet> LoadRuleSet(const std::string& tag) = 0;
  // The stored selected member of a group, or "".
  virtual std::string LoadSelected(const std::string& group) = 0;
  virtual Status SaveRDRC(const std::string& server, const std::string& domain,
                          uint16_t query_type) = 0;
  // Saves in the background; a failure is logged to `logger` (when not null).
  virtual void SaveRDRCAsync(const std::string& server, const std::string& domain,
                             uint16_t query_type, std::shared_ptr<log::ContextLogger> logger) = 0;
  virtual Status SaveRuleSet(const std::string& tag, const SavedRuleSet& saved) = 0;
  // Whether the fake-IP table is kept in this file.
  virtual bool StoreFakeIP() = 0;
  virtual Status StoreGroupExpand(const std::string& group, bool expanded) = 0;
  virtual Status StoreMode(const std::string& mode) = 0;
  // Whether rejected responses are remembered.
  virtual bool StoreRDRC() = 0;
  virtual Status StoreSelected(const std::string& group, const std::string& selected) = 0;
};

}  // namespace tarvex::adapter
