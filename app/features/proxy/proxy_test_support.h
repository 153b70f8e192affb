#pragma once

// The proxies' test bench: the connection bench (the facade over the fake core and its scripted
// python3-grpcio peer) with the connection state machine over it, connected on request as the
// home button does, the proxy repository, and the group lists the peer plays.

#include <QJsonObject>

#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/application/vpn/use_cases.h"
#include "app/features/connection/connection_notifier.h"
#include "app/features/proxy/proxy_repository.h"
#include "app/infrastructure/vpn/connection_repository.h"
#include "app/infrastructure/vpn/connection_test_support.h"

namespace app::features::proxy::testing {

using infrastructure::vpn::testing::Settle;
using infrastructure::vpn::testing::WaitUntil;

// A member of a list as the peer's script writes it (an `OutboundInfo` in JSON).
struct Member {
  std::string tag;
  std::string type = "vless";
  int delay = 0;
  std::string test_time;  // RFC 3339, "" for none
  bool group = false;
  std::string country;
  std::string org;
  std::string group_choice;  // for a group member: its own choice's tag

  std::string Json() const {
    std::string out = "{\"tag\": \"" + tag + "\", \"type\": \"" + type +
                      "\", \"url_test_delay\": " + std::to_string(delay) +
                      ", \"is_group\": " + (group ? "true" : "false") + ", \"tag_display\": \"" +
                      tag + "\"";
    if (!test_time.empty()) out += ", \"url_test_time\": \"" + test_time + "\"";
    if (!country.empty() || !org.empty()) {
      out += ", \"ipinfo\": {\"country_code\": \"" + country + "\", \"org\": \"" + org + "\"}";
    }
    if (!group_choice.empty()) {
      out += ", \"group_selected_outbound\": {\"tag\": \"" + group_choice +
             "\", \"type\": \"vless\", \"tag_display\": \" " + group_choice + " \"}";
    }
    return out + "}";
  }
};

// A group: its tag, its selected member's record and its members.
inline std::string GroupJson(const std::string& tag, const std::string& selected_json,
                             const std::vector<Member>& members, const std::string& type =
                                                                     "selector") {
  std::string items;
  for (const Member& m : members) items += (items.empty() ? "" : ", ") + m.Json();
  std::string out = "{\"tag\": \"" + tag + "\", \"type\": \"" + type + "\"";
  if (!selected_json.empty()) out += ", \"selected\": " + selected_json;
  return out + ", \"items\": [" + items + "]}";
}

// A list of groups as one stream item.
inline std::string ListJson(const std::vector<std::string>& groups) {
  std::string items;
  for (const std::string& g : groups) items += (items.empty() ? "" : ", ") + g;
  return "{\"items\": [" + items + "]}";
}

class ProxyBench {
 public:
  static constexpr char kStarted[] = R"("CoreInfoListener": {"responses": [{"core_state": "STARTED"}], "hold": true})";

  ProxyBench() {
    connection::ConnectionNotifierDependencies deps;
    deps.repository = core.repository.get();
    deps.connect = &connect_;
    deps.disconnect = &disconnect_;
    deps.reconnect = &reconnect_;
    deps.service_mode = &core.options->serviceMode();
    deps.preferences = &preferences_;
    deps.active_profile = &core.active_profile;
    deps.restart_signal = &core.restart;
    deps.translations = core::localization::Translations::CreateEnglish();
    deps.show_alert = [](core::notification::ErrorPair) -> QCoro::Task<void> { co_return; };
    connection = std::make_unique<connection::ConnectionNotifier>(std::move(deps));
    core.active_profile.Set(infrastructure::vpn::testing::Profile("p1", "One"));
  }
  ~ProxyBench() {
    Settle(5);
    connection.reset();
  }

  // The peer's script: the status stream reports the core started, `streams` adds the group
  // streams (`"OutboundsInfo": {...}, ...`) and further methods.
  void Script(const std::string& streams) {
    core.Script("{" + std::string(kStarted) + (streams.empty() ? "" : ", " + streams) + "}");
  }
  // Both group streams play `list` and stay open.
  static std::string Lists(const std::string& list) {
    return "\"OutboundsInfo\": {\"responses\": [" + list + "], \"hold\": true}, " +
           "\"MainOutboundsInfo\": {\"responses\": [" + list + "], \"hold\": true}";
  }

  // The bridge set up and a connect from the home button that the core follows to STARTED.
  bool Connect(const std::string& streams) {
    core.Script(R"({"CoreInfoListener": {"hold": true}})");
    if (QCoro::waitFor(core.repository->Setup()) != std::nullopt) return false;
    core.Script(R"({"Start": {"delay": 0.3}, "CoreInfoListener": {"hold": true}})");
    auto toggle = connection->ToggleConnection(true);
    if (!WaitUntil([&] { return core.CallCount("Start") == 1; })) return false;
    Script(streams);
    QCoro::waitFor(std::move(toggle));
    return WaitUntil([&] { return connection->service_running(); });
  }

  infrastructure::vpn::testing::ConnectionBench core;
  core::preferences::Preferences preferences_{core.store};
  infrastructure::vpn::ConnectionVpnRepository vpn_{*core.repository};
  application::vpn::ConnectUseCase connect_{vpn_};
  application::vpn::DisconnectUseCase disconnect_{vpn_};
  application::vpn::ReconnectUseCase reconnect_{vpn_};
  std::unique_ptr<connection::ConnectionNotifier> connection;
  ProxyRepositoryImpl repository{*core.service};
};

}  // namespace app::features::proxy::testing
