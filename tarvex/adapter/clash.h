#pragma once

// The control API server and the traffic statistics services, as the router sees them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarvex/adapter/forward.h"
#include "tarvex/adapter/inbound_context.h"
#include "tarvex/adapter/lifecycle.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"

namespace tarvex::adapter {

class Rule;

// The traffic figures of the control API server's traffic manager.
class TrafficStatistics {
 public:
  virtual ~TrafficStatistics() = default;

  // (upload, download) in bytes since the server started.
  virtual std::pair<int64_t, int64_t> Total() const = 0;
  // The number of connections tracked now.
  virtual size_t ConnectionsLen() const = 0;
};

// One routed connection as the traffic manager tracks it. The router calls `Leave` on every way
// out of routing that connection.
class Tracker {
 public:
  virtual ~Tracker() = default;

  virtual void Leave() = 0;
};

using TrackerPtr = std::shared_ptr<Tracker>;

// The control API server. Service: Close, Start. PreStarter: PreStart.
class ClashServer : public Service, public PreStarter {
 public:
  virtual std::shared_ptr<common::urltest::HistoryStorage> HistoryStorage() = 0;
  // The traffic manager, or null for a server that counts no traffic.
  virtual std::shared_ptr<TrafficStatistics> Traffic() { return nullptr; }
  // The current mode, one of `ModeList`.
  virtual std::string Mode() const = 0;
  virtual std::vector<std::string> ModeList() const = 0;
  // The returned connection replaces `conn` for the rest of routing, so that the server can
  // count its traffic. `matched` is the rule that chose the outbound, or null.
  virtual std::pair<StreamPtr, TrackerPtr> RoutedConnection(const Context& ctx, StreamPtr conn,
                                                            const InboundContext& metadata,
                                                            std::shared_ptr<Rule> matched) = 0;
  virtual std::pair<PacketConnPtr, TrackerPtr> RoutedPacketConnection(
      const Context& ctx, PacketConnPtr conn, const InboundContext& metadata,
      std::shared_ptr<Rule> matched) = 0;
};

class V2RayStatsService {
 public:
  virtual ~V2RayStatsService() = default;

  // The returned connection replaces the one handed in, so that traffic is counted.
  virtual StreamPtr RoutedConnection(const std::string& inbound, const std::string& outbound,
                                     const std::string& user, StreamPtr conn) = 0;
  virtual PacketConnPtr RoutedPacketConnection(const std::string& inbound,
                                               const std::string& outbound, const std::string& user,
                                               PacketConnPtr conn) = 0;
};

// Service: Close, Start.
class V2RayServer : public Service {
 public:
  // The statistics service, or null.
  virtual std::shared_ptr<V2RayStatsService> StatsService() = 0;
};

}  // namespace tarvex::adapter
