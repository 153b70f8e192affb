#pragma once

// Builds ClientHello handshake messages and records byte by byte, for tests, fuzz seeds and
// benchmarks. Nothing here is validated: a builder can write any field, including wrong ones.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarvex/common/binary.h"

namespace tarvex::common::ja3 {

class HelloBuilder {
 public:
  uint16_t record_version = 0x0301;
  uint16_t legacy_version = 0x0303;
  std::vector<uint8_t> session_id = std::vector<uint8_t>(32, 0x5a);
  std::vector<uint16_t> cipher_suites = {0x1301, 0x1302, 0x1303};
  std::vector<uint8_t> compression_methods = {0};
  // (type, data) in wire order.
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> extensions;
  // Leaves the extension block out entirely (the body ends after the compression methods).
  bool omit_extensions = false;

  HelloBuilder& Extension(uint16_t type, std::vector<uint8_t> data = {}) {
    extensions.emplace_back(type, std::move(data));
    return *this;
  }
  HelloBuilder& ServerName(const std::string& host, uint8_t name_type = 0) {
    std::vector<uint8_t> d;
    common::AppendBig16(d, static_cast<uint16_t>(host.size() + 3));
    d.push_back(name_type);
    common::AppendBig16(d, static_cast<uint16_t>(host.size()));
    d.insert(d.end(), host.begin(), host.end());
    return Extension(0, std::move(d));
  }
  HelloBuilder& SupportedGroups(const std::vector<uint16_t>& groups) {
    return Extension(10, U16List(groups, 2));
  }
  HelloBuilder& PointFormats(const std::vector<uint8_t>& formats) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(formats.size())};
    d.insert(d.end(), formats.begin(), formats.end());
    return Extension(11, std::move(d));
  }
  HelloBuilder& SignatureAlgorithms(const std::vector<uint16_t>& schemes) {
    return Extension(13, U16List(schemes, 2));
  }
  HelloBuilder& SupportedVersions(const std::vector<uint16_t>& versions) {
    return Extension(43, U16List(versions, 1));
  }

  // The handshake message: type 1, 24-bit length, body.
  std::vector<uint8_t> Handshake() const {
    std::vector<uint8_t> body;
    common::AppendBig16(body, legacy_version);
    body.insert(body.end(), 32, 0x11);  // random
    body.push_back(static_cast<uint8_t>(session_id.size()));
    body.insert(body.end(), session_id.begin(), session_id.end());
    common::AppendBig16(body, static_cast<uint16_t>(cipher_suites.size() * 2));
    for (uint16_t s : cipher_suites) common::AppendBig16(body, s);
    body.push_back(static_cast<uint8_t>(compression_methods.size()));
    body.insert(body.end(), compression_methods.begin(), compression_methods.end());
    if (!omit_extensions) {
      std::vector<uint8_t> block;
      for (const auto& [type, data] : extensions) {
        common::AppendBig16(block, type);
        common::AppendBig16(block, static_cast<uint16_t>(data.size()));
        block.insert(block.end(), data.begin(), data.end());
      }
      common::AppendBig16(body, static_cast<uint16_t>(block.size()));
      body.insert(body.end(), block.begin(), block.end());
    }
    std::vector<uint8_t> out = {1, static_cast<uint8_t>(body.size() >> 16),
                                static_cast<uint8_t>(body.size() >> 8),
                                static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // The handshake message in one record of content type 22.
  std::vector<uint8_t> Record() const {
    std::vector<uint8_t> message = Handshake();
    std::vector<uint8_t> out = {22};
    common::AppendBig16(out, record_version);
    common::AppendBig16(out, static_cast<uint16_t>(message.size()));
    out.insert(out.end(), message.begin(), message.end());
    return out;
  }

 private:
  // The values behind a length prefix of `prefix_size` bytes (1 or 2).
  static std::vector<uint8_t> U16List(const std::vector<uint16_t>& values, int prefix_size) {
    std::vector<uint8_t> d;
    size_t bytes = values.size() * 2;
    if (prefix_size == 2) d.push_back(static_cast<uint8_t>(bytes >> 8));
    d.push_back(static_cast<uint8_t>(bytes));
    for (uint16_t v : values) common::AppendBig16(d, v);
    return d;
  }
};

}  // namespace tarvex::common::ja3
