#include "tarvex/common/sniff/sniff.h"

#include <algorithm>
#include <string_view>

#include "tarvex/common/binary.h"

namespace tarvex::common::sniff {

// The sniffers read from bytes already received, so reading the message never waits: a message
// longer than what has arrived fails at once and is tried again after the next read.
Status StreamDomainNameQuery(const Context& ctx, adapter::InboundContext& metadata,
                             std::span<const uint8_t> data) {
  if (data.size() < 2) return ErrSniffMismatch();
  const size_t length = common::LoadBig16(data.data());
  if (length == 0) return ErrSniffMismatch();
  if (data.size() - 2 < length) return ErrSniffEOF();
  return DomainNameQuery(ctx, metadata, data.subspan(2, length));
}

Status SSH(const Context&, adapter::InboundContext& metadata, std::span<const uint8_t> data) {
  static constexpr std::string_view kPrefix = "SSH-2.0-";
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // No line at all.
  if (text.empty()) return ErrSniffMismatch();
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.substr(0, kPrefix.size()) != kPrefix) return ErrSniffMismatch();
  metadata.protocol = kProtocolSSH;
  metadata.client = std::string(line.substr(kPrefix.size()));
  return Ok();
}

Status BitTorrent(const Context&, adapter::InboundContext& metadata,
                  std::span<const uint8_t> data) {
  static constexpr std::string_view kProtocol = "BitTorrent protocol";
  if (data.empty()) return ErrSniffEOF();
  if (data[0] != kProtocol.size()) return ErrSniffMismatch();
  // One read of up to 19 bytes: nothing left is end of data, fewer bytes never match.
  std::span<const uint8_t> rest = data.subspan(1);
  if (rest.empty()) return ErrSniffEOF();
  rest = rest.first(std::min(rest.size(), kProtocol.size()));
  if (std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()) != kProtocol) {
    return ErrSniffMismatch();
  }
  metadata.protocol = kProtocolBitTorrent;
  return Ok();
}

}  // namespace tarvex::common::sniff
