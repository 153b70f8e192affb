#pragma once

// The control API's routes, shared by the files of the package. `Routes` is the server's
// friend: one request with the server that serves it.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tarvex/experimental/clashapi/internal/http_server.h"
#include "tarvex/experimental/clashapi/server.h"

namespace tarvex::log {
class FileService;
}  // namespace tarvex::log

namespace tarvex::experimental::clashapi {

namespace asio = boost::asio;

namespace internal {

// JSON text with "<", ">" and "&" escaped, invalid UTF-8 replaced.
std::string JSONText(const nlohmann::json& j);
std::string JSONText(const nlohmann::ordered_json& j);
// {"message": text}.
std::string Message(std::string_view text);
// The engine's I/O pool, or a small one of the package's own.
asio::any_io_executor ExecutorFor(const Context& ctx);
// Unpacks the ZIP archive `archive` into `folder` (see dashboard.cpp).
// Files are created through `file_service` when given (it applies the configured owner).
Status UnpackDashboard(const std::string& archive, const std::string& folder,
                       const log::FileService* file_service = nullptr);

}  // namespace internal

struct Routes {
  Server& s;
  internal::Exchange& ex;

  asio::awaitable<void> Run();

  // server.cpp
  bool Cors();
  bool Authorized();
  bool HostAllowed();
  bool OriginAllowedWithoutSecret();
  asio::awaitable<void> Fail(int status, std::string_view text);
  asio::awaitable<void> NotFound();
  asio::awaitable<void> MethodNotAllowed();
  asio::awaitable<void> Dispatch();

  // streams.cpp
  asio::awaitable<void> Logs();
  asio::awaitable<void> Traffic();
  asio::awaitable<void> Memory();
  asio::awaitable<void> Connections();
  asio::awaitable<void> CloseAllConnections();
  asio::awaitable<void> CloseConnection(const std::string& id);

  // proxies.cpp
  asio::awaitable<void> Proxies();
  asio::awaitable<void> Proxy(const std::string& name);
  asio::awaitable<void> UpdateProxy(const std::string& name);
  asio::awaitable<void> ProxyDelay(const std::string& name);
  asio::awaitable<void> Groups();
  asio::awaitable<void> Group(const std::string& name);
  asio::awaitable<void> GroupDelay(const std::string& name);
  asio::awaitable<void> Rules();

  // configs.cpp
  asio::awaitable<void> GetConfigs();
  asio::awaitable<void> PatchConfigs();
  asio::awaitable<void> QueryDNS();
  asio::awaitable<void> FlushFakeIP();

  // dashboard.cpp
  asio::awaitable<void> Dashboard();
  // Downloads the dashboard into an empty or missing folder; failures are logged.
  static void CheckAndDownloadExternalUI(Server& server);
};

}  // namespace tarvex::experimental::clashapi
