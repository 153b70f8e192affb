#pragma once

// The URL-test history shared by the outbound groups, the control API and the core service:
// the latest probe result per outbound tag, and the probe itself.
//
// Thread safety: every `HistoryStorage` operation may be called from any thread. Reads take the
// read lock, changes the write lock; change signals are sent after the lock is released,
// without waiting. Loads hand out copies, so a reader never sees a record change under it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "tarvex/adapter/dialer.h"
#include "tarvex/common/channel.h"
#include "tarvex/common/context.h"
#include "tarvex/common/ipinfo/ipinfo.h"
#include "tarvex/common/observer.h"

namespace tarvex::common::urltest {

namespace asio = boost::asio;

// The delay a failed test records.
inline constexpr uint16_t kFailedDelay = 65535;
// The largest delay a successful probe reports; longer probes are clamped to it so that they
// never read as failed or wrap around to a small value.
inline constexpr uint16_t kMaxDelay = 65534;
// The probe URL used for an empty link.
inline constexpr char kDefaultProbeURL[] = "https://www.gstatic.com/generate_204";

// The latest URL-test result of one outbound.
struct History {
  std::chrono::system_clock::time_point time;
  uint16_t delay = 0;  // milliseconds; kFailedDelay marks a failed test
  std::optional<ipinfo::IpInfo> ip_info;

  // "Time: <RFC 3339, whole seconds>, Delay: <n> ms, IP Info: <text or <nil>>".
  std::string String() const;
  // {"time": RFC 3339 with fraction, "delay": n, "ipinfo": object or null}.
  nlohmann::ordered_json ToJson() const;
};

// A delay that a member may be chosen by: neither 0 nor kFailedDelay.
inline bool IsUsable(uint16_t delay) { return delay != 0 && delay != kFailedDelay; }

// A probe's whole milliseconds as a delay: clamped to [0, kMaxDelay], never wrapped.
inline uint16_t DelayFromMillis(int64_t millis) {
  return static_cast<uint16_t>(millis < 0 ? 0 : millis > kMaxDelay ? kMaxDelay : millis);
}

// RFC 3339 in UTC with the zone letter Z; with `fraction`, up to nine fractional digits with
// trailing zeros (and an empty fraction) dropped.
std::string FormatTime(std::chrono::system_clock::time_point time, bool fraction);

class HistoryStorage {
 public:
  using Hook = std::function<void(int)>;

  // Empty, with its change observer running.
  HistoryStorage();
  HistoryStorage(const HistoryStorage&) = delete;
  HistoryStorage& operator=(const HistoryStorage&) = delete;
  ~HistoryStorage();

  // Sets (or, with an empty function, clears) the hook that receives 1 on every change.
  void SetHook(Hook hook);
  // Subscribers receive 1 for each change; one that has not taken its previous signal misses
  // the new one.
  common::Observer<int>& Observer() { return observer_; }

  std::optional<History> LoadURLTestHistory(const std::string& tag) const;
  // Updates an existing record's delay and time (and its IP information only when `history`
  // has some), or stores `history` for a new tag; returns the record now stored.
  History StoreURLTestHistory(const std::string& tag, const History& history);
  // Replaces only an existing record's IP information, or stores `history` for a new tag.
  void AddOnlyIpToHistory(const std::string& tag, const History& history);
  void DeleteURLTestHistory(const std::string& tag);
  // Clears the hook and ends change notification; loads and stores keep working.
  void Close();

 private:
  void Changed();

  mutable std::shared_mutex access_;
  std::map<std::string, History> delay_history_;
  std::mutex hook_mu_;
  Hook update_hook_;
  common::Observer<int> observer_;
};

// Null-safe load: none for an absent storage.
std::optional<History> LoadURLTestHistory(const HistoryStorage* storage, const std::string& tag);

// One probe: a HEAD request for `link` (the default probe URL when empty) over a TCP connection
// opened through `dialer`, timed from the start of the dial (from after it when the connection
// still owes its handshake) to the answer. Redirects are not followed and the status is not
// examined: any HTTP answer counts. The request is limited to 15 s and ends with `ctx`. Returns
// the delay in whole milliseconds, clamped to kMaxDelay; URL, dial and request errors are
// returned unchanged.
asio::awaitable<Result<uint16_t>> URLTest(Context ctx, std::string link, adapter::Dialer& dialer);

}  // namespace tarvex::common::urltest
