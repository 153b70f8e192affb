#pragma once

// The control API server of one engine instance: it holds the routing mode, wraps every routed
// connection in a traffic tracker, hands its URL-test history to the groups, and serves the
// HTTP and WebSocket API on `external_controller` (when set).
//
// Authentication: with a secret, every route but the dashboard's needs "Authorization:
// Bearer <secret>" (or, on a WebSocket upgrade, the `token` query parameter); secrets are
// compared in constant time. A configuration that asks for a non-loopback listen address
// without a secret is refused at construction. Without a secret, only requests whose Host
// names a loopback address, "localhost" or the configured listen host are served (a web page
// cannot reach the API through a rebound domain name), and only requests without an Origin or
// from a page on this machine (http or https on 127.0.0.1, localhost or [::1], any port) or
// from an origin named in `access_control_allow_origin` (the bare "*" does not count) are
// answered at all, WebSocket upgrades and preflights included: others get 403, and CORS
// answers name the origin, never "*". The listen address counts among the engine's own
// listeners (adapter/own_listeners.h).
//
// Thread safety: every operation may be called from any thread. Handlers run on the
// connection's own strand, concurrently with each other and with the engine's connections.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarvex/adapter/clash.h"
#include "tarvex/adapter/router.h"
#include "tarvex/common/channel.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/urltest/urltest.h"
#include "tarvex/experimental/clashapi/trafficontrol/manager.h"
#include "tarvex/log/factory.h"
#include "tarvex/option/options.h"

namespace tarvex::experimental::clashapi {

namespace internal {
class Exchange;
class HttpServer;
}  // namespace internal

// Put in the engine context (as a context value) by a host whose user's own settings allow the
// configuration to place the dashboard folder outside the engine's working folder.
struct PathPolicy {
  bool allow_outside_working_folder = false;
};

class Server final : public adapter::ClashServer, public std::enable_shared_from_this<Server> {
 public:
  ~Server() override;

  // adapter::ClashServer implementation.
  Status PreStart() override;
  Status Start() override;
  Status Close() override;
  std::shared_ptr<common::urltest::HistoryStorage> HistoryStorage() override { return history_; }
  std::shared_ptr<adapter::TrafficStatistics> Traffic() override { return traffic_; }
  std::string Mode() const override;
  std::vector<std::string> ModeList() const override { return mode_list_; }
  std::pair<adapter::StreamPtr, adapter::TrackerPtr> RoutedConnection(
      const Context& ctx, adapter::StreamPtr conn, const adapter::InboundContext& metadata,
      std::shared_ptr<adapter::Rule> matched) override;
  std::pair<adapter::PacketConnPtr, adapter::TrackerPtr> RoutedPacketConnection(
      const Context& ctx, adapter::PacketConnPtr conn, const adapter::InboundContext& metadata,
      std::shared_ptr<adapter::Rule> matched) override;

  // Switches to the mode-list entry equal to `mode` (exactly, else ignoring case); unknown
  // modes are ignored.
  void SetMode(const std::string& mode);
  // Receives one signal per effective mode change, without waiting.
  void SetModeUpdateHook(std::shared_ptr<common::Channel<int>> hook);
  std::shared_ptr<trafficontrol::Manager> TrafficManager() const { return traffic_; }
  // "host:port" actually bound, or "" before `Start` (or without a controller address).
  std::string ListenAddress() const;

 private:
  friend Result<std::shared_ptr<adapter::ClashServer>> NewServer(
      const Context&, adapter::Router*, std::shared_ptr<log::ObservableFactory>,
      const option::ClashAPIOptions&);
  friend struct Routes;
  Server() = default;

  Context ctx_;
  adapter::Router* router_ = nullptr;
  std::shared_ptr<log::ObservableFactory> log_factory_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<trafficontrol::Manager> traffic_ = std::make_shared<trafficontrol::Manager>();
  std::shared_ptr<common::urltest::HistoryStorage> history_;
  option::ClashAPIOptions options_;
  std::vector<std::string> mode_list_;
  mutable std::mutex mu_;
  std::string mode_;
  std::shared_ptr<common::Channel<int>> mode_hook_;
  std::string listen_address_;
  std::string external_ui_;
  // Closes every running stream and request with the server.
  Context serve_ctx_;
  CancelFunc cancel_serve_;
  std::unique_ptr<internal::HttpServer> http_;
  std::shared_ptr<void> own_listener_;  // guarded by mu_
};

// Builds the server; fails on deprecated cache options, on a non-loopback controller address
// without a secret, and on an `external_ui` outside the working folder (an absolute path or a
// ".." component after variable expansion): the folder is served without authentication.
Result<std::shared_ptr<adapter::ClashServer>> NewServer(
    const Context& ctx, adapter::Router* router, std::shared_ptr<log::ObservableFactory> factory,
    const option::ClashAPIOptions& options);

// Registers `NewServer` as the engine's control API constructor.
void Register();

// Whether `host` names a loopback address ("localhost", 127.0.0.0/8, ::1).
bool IsLoopbackHost(std::string_view host);

}  // namespace tarvex::experimental::clashapi
