/*
 * Keeps the latest probe result for each outbound tag and measures new delays by timing a HEAD
 * request over one dialed connection. Stores, IP updates and deletes change the map under the
 * write lock and signal the hook and the observer only once that lock is released. The probe
 * itself touches no storage: it returns a delay or an error and leaves recording to its caller.
 */
#include "tarvex/common/urltest/urltest.h"

#include <boost/url/parse.hpp>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "tarvex/adapter/conn.h"
#include "tarvex/common/httpclient/client.h"
#include "tarvex/common/netip.h"
#include "tarvex/log/values.h"

namespace tarvex::common::urltest {

std::string FormatTime(std::chrono::system_clock::time_point time, bool fraction) {
  auto since = time.time_since_epoch();
  // Rounding down instead of toward zero keeps the remainder non-negative before 1970: -0.25 s
  // becomes second -1 plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  if (fraction && nanos != 0) {
    char digits[16];
    // Padding to nine digits keeps the place value: 250 ms gives "250000000", trimmed to "25",
    // while 1 ns stays "000000001". As nanos is not zero here, the trimming stops before the
    // string is empty.
    std::snprintf(digits, sizeof(digits), "%09lld", static_cast<long long>(nanos));
    std::string frac(digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

std::string History::String() const {
  return log::JoinValues("Time: ", FormatTime(time, false), ", Delay: ", delay,
                         " ms, IP Info: ", ip_info ? ip_info->String() : std::string("<nil>"));
}

nlohmann::ordered_json History::ToJson() const {
  nlohmann::ordered_json j;
  j["time"] = FormatTime(time, true);
  j["delay"] = delay;
  j["ipinfo"] = ip_info ? ip_info->ToJson() : nlohmann::ordered_json(nullptr);
  return j;
}

HistoryStorage::HistoryStorage() : observer_(std::make_shared<common::Channel<int>>(10), 1) {}

HistoryStorage::~HistoryStorage() { Close(); }

void HistoryStorage::SetHook(Hook hook) {
  std::lock_guard lock(hook_mu_);
  update_hook_ = std::move(hook);
}

std::optional<History> HistoryStorage::LoadURLTestHistory(const std::string& tag) const {
  std::shared_lock lock(access_);
  auto it = delay_history_.find(tag);
  if (it == delay_history_.end()) return std::nullopt;
  return it->second;
}

History HistoryStorage::StoreURLTestHistory(const std::string& tag, const History& history) {
  History stored;
  {
    std::unique_lock lock(access_);
    // A new tag takes the whole record; for a known tag nothing is inserted and the merge below
    // decides field by field.
    auto [it, inserted] = delay_history_.try_emplace(tag, history);
    if (!inserted) {
      it->second.delay = history.delay;
      it->second.time = history.time;
      if (history.ip_info) it->second.ip_info = history.ip_info;
    }
    // Copied while the lock is still held, so the caller gets the outcome of this merge even if
    // another thread stores the same tag right after.
    stored = it->second;
  }
  Changed();
  return stored;
}

void HistoryStorage::AddOnlyIpToHistory(const std::string& tag, const History& history) {
  {
    std::unique_lock lock(access_);
    auto [it, inserted] = delay_history_.try_emplace(tag, history);
    // Unlike a store, this assigns the field unconditionally, so a history without IP information
    // clears what was recorded.
    if (!inserted) it->second.ip_info = history.ip_info;
  }
  Changed();
}

void HistoryStorage::DeleteURLTestHistory(const std::string& tag) {
  {
    std::unique_lock lock(access_);
    delay_history_.erase(tag);
  }
  // Sent even when the tag had no record, so a signal does not prove that the map changed.
  Changed();
}

void HistoryStorage::Close() {
  SetHook(nullptr);
  observer_.Close();
}

void HistoryStorage::Changed() {
  Hook hook;
  {
    std::lock_guard lock(hook_mu_);
    // The hook is copied so that it runs without hook_mu_ held and may call SetHook itself without
    // deadlocking. A change that has already made its copy can still call the old hook after it
    // was replaced.
    hook = update_hook_;
  }
  if (hook) hook(1);
  // Never waits: a closed observer or a full queue drops the signal.
  observer_.source()->TryPush(1);
}

std::optional<History> LoadURLTestHistory(const HistoryStorage* storage, const std::string& tag) {
  if (storage == nullptr) return std::nullopt;
  return storage->LoadURLTestHistory(tag);
}

asio::awaitable<Result<uint16_t>> URLTest(Context ctx, std::string link, adapter::Dialer& dialer) {
  if (link.empty()) link = kDefaultProbeURL;
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) co_return Error::New("parse URL: " + parsed.error().message());
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  uint16_t port = parsed->has_port()  ? parsed->port_number()
                  : scheme == "http"  ? 80
                  : scheme == "https" ? 443
                                      : 0;
  // An IPv6 literal comes back without its brackets: "[::1]" yields "::1".
  std::string host(parsed->host_address());

  auto start = std::chrono::steady_clock::now();
  auto conn = co_await dialer.DialContext(ctx, "tcp", Destination::FromHostPort(host, port));
  if (!conn.ok()) co_return conn.error();
  // Such a connection finishes its handshake during the request, so the clock restarts: a 400 ms
  // dial followed by a 20 ms answer reports 20, not 420.
  if (adapter::NeedHandshake(conn->get())) start = std::chrono::steady_clock::now();

  httpclient::Options options;
  options.dialer = httpclient::SingleConnectionDialer(*conn);
  options.timeout = std::chrono::seconds(15);
  options.max_body_size = 1 << 20;
  httpclient::Client client(options);
  httpclient::Request request;
  request.method = "HEAD";
  request.url = link;
  auto response = co_await client.Do(ctx, std::move(request));
  client.CloseIdleConnections();
  if (!response.ok()) co_return response.error();
  // The cast drops fractions, so an answer within 0.9 ms becomes 0, a delay that IsUsable rejects.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  // The dial is outside the request's limit, so a slow probe can pass 16 bits; it is clamped
  // rather than wrapped to a small, falsely good delay.
  co_return DelayFromMillis(elapsed);
}

}  // namespace tarvex::common::urltest
