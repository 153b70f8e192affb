#include "app/core/http_client/http_client_provider.h"

#include "app/core/preferences/validators.h"

namespace app::core::http_client {

std::unique_ptr<preferences::PreferencesProvider<int64_t>> MixedPortPreference(
    std::shared_ptr<preferences::PreferencesStore> store) {
  preferences::PreferencesProvider<int64_t>::Options options;
  options.mapping.validator = [](const int64_t& port) {
    return preferences::IsPort(QString::number(port));
  };
  return preferences::PreferencesProvider<int64_t>::Create(std::move(store), "mixed-port", 12334,
                                                           std::move(options));
}

HttpClientProvider::HttpClientProvider(preferences::PreferencesProvider<int64_t>& mixed_port,
                                       QString user_agent)
    : client_(std::chrono::seconds(15), std::move(user_agent)) {
  client_.SetProxyPort(static_cast<int>(mixed_port.Read()));
  subscription_ = mixed_port.Listen(
      [this](const int64_t& port) { client_.SetProxyPort(static_cast<int>(port)); });
}

}  // namespace app::core::http_client
