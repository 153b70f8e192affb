#pragma once

// Dialing over address lists: one address after another (serial), or by address family with a
// head start for the preferred family (parallel).

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/dialer.h"
#include "tarvex/common/context.h"
#include "tarvex/common/netip.h"

namespace tarvex::common::bufio {

namespace asio = boost::asio;

// The delay before the second family starts when the caller gives none.
inline constexpr std::chrono::milliseconds kDefaultFallbackDelay{300};

// A dialer that takes a whole resolved address list and chooses itself how to dial it.
class ParallelDialer {
 public:
  virtual ~ParallelDialer() = default;
  // `destination` is the requested one (its port is used); `addresses` its resolved addresses.
  virtual asio::awaitable<Result<adapter::StreamPtr>> DialParallel(
      Context ctx, std::string_view network, Destination destination,
      std::vector<IPAddr> addresses) = 0;
};

// Dials each address with `port` in order through `dialer`; the first success wins. When all
// fail, their errors joined; no address at all fails with "no addresses to dial".
asio::awaitable<Result<adapter::StreamPtr>> DialSerial(Context ctx, adapter::Dialer& dialer,
                                                       std::string_view network, uint16_t port,
                                                       std::vector<IPAddr> addresses);

// Listens toward each address with `port` in order; the first success wins and is returned
// with the address it was opened for. When all fail, their errors joined.
asio::awaitable<Result<std::pair<adapter::PacketConnPtr, IPAddr>>> ListenSerial(
    Context ctx, adapter::Dialer& dialer, uint16_t port, std::vector<IPAddr> addresses);

// Splits `addresses` into IPv4 (IPv4-mapped IPv6 counts as IPv4) and IPv6, each in the given
// order. With one family empty, a serial dial. Otherwise the preferred family (IPv6 with
// `prefer_ipv6`, else IPv4) dials serially at once and the other family after
// `fallback_delay` (300 ms when zero or negative), or at once when the preferred family has
// failed. The first success is returned and the other attempt is cancelled; a connection it
// still makes is closed. When both fail, the preferred family's error is returned.
asio::awaitable<Result<adapter::StreamPtr>> DialParallel(
    Context ctx, std::shared_ptr<adapter::Dialer> dialer, std::string_view network, uint16_t port,
    std::vector<IPAddr> addresses, bool prefer_ipv6, std::chrono::nanoseconds fallback_delay);

}  // namespace tarvex::common::bufio
