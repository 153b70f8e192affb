#pragma once

// A simple NTP (SNTP, client mode) client and the engine's time service built on it.
//
// The client sends one request over a UDP stream of an engine dialer and checks the reply: a
// server-mode packet of version 1 to 4, a stratum of 1 to 15 (stratum 0 is a kiss-o'-death
// refusal), a synchronised leap indicator, and our request's random transmit stamp copied back
// as the origin stamp (so a packet that answers no request of ours is refused).
//
// The time service queries its server once at `Start` and then every interval on a task of
// its own; its `Now` is the server's time carried forward with the monotonic clock since the
// last good answer, or the local clock before the first one. A failed query is logged and
// never stops the service. With `write_to_system` each good answer also sets the system clock
// (which needs CAP_SYS_TIME; a refusal is logged).
//
// Thread safety: `Now` may be called from any thread; `Start` and `Close` from the engine's
// stage task (not an I/O thread: they wait for work on the I/O pool). `Close` stops the timer
// and any query in flight; nothing runs after it returns.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/lifecycle.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"
#include "tarvex/common/tls/config.h"
#include "tarvex/log/logger.h"

namespace tarvex::common::ntp {

namespace asio = boost::asio;

inline constexpr size_t kPacketSize = 48;
inline constexpr uint16_t kDefaultPort = 123;
inline constexpr auto kDefaultInterval = std::chrono::minutes(30);
// The server used when the configured one is neither an address nor a valid domain name.
inline constexpr const char* kDefaultServer = "pool.ntp.org";

using SystemTime = std::chrono::system_clock::time_point;

// A client request whose transmit stamp is `nonce`.
std::array<uint8_t, kPacketSize> BuildRequest(uint64_t nonce);

struct Answer {
  // The server's time when the reply arrived.
  SystemTime time;
  // How far the local clock is behind the server's (negative: ahead).
  std::chrono::nanoseconds offset{0};
  int stratum = 0;
};

// Checks a reply to the request with `nonce`, sent at `sent` and received at `received` (local
// clock). Failures: "ntp: short packet", "ntp: not a server reply", "ntp: unsupported version",
// "ntp: kiss-o'-death " + code, "ntp: invalid stratum", "ntp: server not synchronised",
// "ntp: reply does not match the request", "ntp: invalid timestamps".
Result<Answer> ParseReply(std::span<const uint8_t> packet, uint64_t nonce, SystemTime sent,
                          SystemTime received);

// One query of `server` over `dialer` ("udp"), done when `ctx` is, or after `timeout`.
asio::awaitable<Result<Answer>> Query(Context ctx, adapter::Dialer& dialer, Destination server,
                                      std::chrono::milliseconds timeout);

struct TimeServiceOptions {
  // Carries the service registry (the engine's I/O pool, when it has one).
  Context ctx;
  std::shared_ptr<adapter::Dialer> dialer;
  std::shared_ptr<log::ContextLogger> logger;
  // Host as configured: an address or a domain name; anything else takes kDefaultServer.
  std::string server;
  // 0: kDefaultPort.
  uint16_t port = 0;
  // Not positive: kDefaultInterval.
  std::chrono::nanoseconds interval{0};
  bool write_to_system = false;
  std::chrono::milliseconds query_timeout{5000};
};

class TimeService final : public tls::TimeService, public adapter::Service {
 public:
  explicit TimeService(TimeServiceOptions options);
  ~TimeService() override;

  // tls::TimeService implementation.
  SystemTime Now() const override;

  // adapter::Service implementation. `Start` never fails for a failed query.
  Status Start() override;
  Status Close() override;

  // Whether a query has succeeded.
  bool Synced() const;
  // The server the service asks.
  const Destination& Server() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvex::common::ntp
