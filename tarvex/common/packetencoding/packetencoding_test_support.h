#pragma once

// Test support for the datagram encodings (tests only): datagrams to several peers over one
// connection, as the encodings that name each datagram's peer carry them.

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarvex/adapter/stream.h"

namespace tarvex::common::packetencoding::testing {

// Writes each text to its peer on `conn` and reads one reply after each; the replies as
// "text@source;", with the text of a failed write or read added at the end.
inline boost::asio::awaitable<std::string> ExchangeDatagrams(
    adapter::PacketConn& conn, std::span<const std::pair<Destination, std::string>> datagrams) {
  std::string seen;
  std::vector<uint8_t> buf(2048);
  for (const auto& [peer, text] : datagrams) {
    auto status = co_await conn.WriteTo(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), peer);
    if (!status.ok()) co_return seen + status.error().message();
    auto got = co_await conn.ReadFrom(buf);
    if (!got.ok()) co_return seen + got.error().message();
    seen += std::string(buf.begin(), buf.begin() + got.value().first) + "@" +
            got.value().second.ToString() + ";";
  }
  co_return seen;
}

}  // namespace tarvex::common::packetencoding::testing
