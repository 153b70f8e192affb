#pragma once

// Measuring one outbound: `CheckOutbound` picks a time limit from the outbound's last result,
// probes through the outbound (once, or up to three times), stores every result in the URL-test
// history, writes one diagnostics record per probe (diagnostics.h), and looks the IP
// information up once the outbound is usable and its information still unknown.
//
// Thread safety: any number of checks may run at once, for the same outbound too (the last
// store wins).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tarvex/adapter/outbound.h"
#include "tarvex/adapter/router.h"
#include "tarvex/common/context.h"
#include "tarvex/common/ipinfo/ipinfo.h"
#include "tarvex/common/urltest/urltest.h"
#include "tarvex/log/logger.h"
#include "tarvex/outbound/group/work_queue.h"

namespace tarvex::outbound::group {

namespace asio = boost::asio;

// For a group its `Now`, otherwise its `Tag`: one level of grouping only.
std::string RealTag(const adapter::Outbound& outbound);

// The time limit of a probe: 15 s without a usable stored delay, else four times the larger of
// the stored delay and 200 ms.
std::chrono::milliseconds ProbeTimeLimit(const std::optional<common::urltest::History>& history);

// Probes `outbound` with `link` and returns the delay now stored for it (65535 when it failed).
// With `ip_queue` the IP look-up is queued there, otherwise it runs in a task of its own.
asio::awaitable<uint16_t> CheckOutbound(std::shared_ptr<log::ContextLogger> logger, Context ctx,
                                        std::shared_ptr<common::urltest::HistoryStorage> history,
                                        adapter::Router* router, std::string link,
                                        adapter::OutboundPtr outbound,
                                        std::shared_ptr<WorkQueue> ip_queue);

// One probe under `limit`, with its diagnostics record; returns the history entry stored.
asio::awaitable<common::urltest::History> URLTestTimeout(
    Context ctx, log::ContextLogger* logger, std::string key, adapter::OutboundPtr outbound,
    common::urltest::HistoryStorage* history, std::string link, std::chrono::milliseconds limit);

// Looks the IP information of `outbound` up and adds it to its usable history entry.
asio::awaitable<void> CheckIP(std::shared_ptr<log::ContextLogger> logger, Context ctx,
                              std::shared_ptr<common::urltest::HistoryStorage> history,
                              adapter::Router* router, adapter::OutboundPtr outbound);

// The IP-information services that `CheckIP` asks (the built-in ones until set).
void SetIPInfoSettings(common::ipinfo::Settings settings);

}  // namespace tarvex::outbound::group
