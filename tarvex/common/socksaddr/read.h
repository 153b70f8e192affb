#pragma once

// Reading a SOCKS 5 form address (socksaddr.h) from a stream.

#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarvex/common/socksaddr/socksaddr.h"

namespace tarvex::common::socksaddr {

// Reads one address through `read_full`, a callable that fills a whole
// `std::span<uint8_t>` and returns `asio::awaitable<Status>`: the type byte, for a domain its
// length byte, then the rest; nothing beyond the address is read. Failures: those of
// `read_full`, "unknown address type: " and the type byte (nothing more is read) and "empty
// domain name" (the port is not read). `format` is taken by value, so a temporary one is
// fine; `read_full` must outlive the read.
template <class ReadFull>
boost::asio::awaitable<Result<Destination>> Read(ReadFull& read_full, Format format = kSocks5) {
  uint8_t buf[kMaxSize];
  if (auto st = co_await read_full(std::span<uint8_t>(buf, 1)); !st.ok()) co_return st.error();
  auto family = FamilyOf(buf[0], format);
  if (!family) co_return Parse(std::span<const uint8_t>(buf, 1), format).error();
  size_t have = 1;
  if (*family == Family::kFqdn) {
    if (auto st = co_await read_full(std::span<uint8_t>(buf + 1, 1)); !st.ok()) {
      co_return st.error();
    }
    if (buf[1] == 0) co_return Error::New("empty domain name");
    have = 2;
  }
  size_t size = SizeFromPrefix(std::span<const uint8_t>(buf, have), format);
  if (auto st = co_await read_full(std::span<uint8_t>(buf + have, size - have)); !st.ok()) {
    co_return st.error();
  }
  auto parsed = Parse(std::span<const uint8_t>(buf, size), format);
  if (!parsed.ok()) co_return parsed.error();
  co_return std::move(parsed->first);
}

}  // namespace tarvex::common::socksaddr
