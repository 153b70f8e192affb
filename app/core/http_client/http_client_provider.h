#pragma once

// httpClientProvider: the shared client of the process, built once with a 15 s limit and the
// application's user agent. It follows the option "mixed-port" (an integer, 12334 by default,
// checked with `IsPort`): the current value at once, then every later one through the option's
// holder.

#include <memory>

#include "app/core/http_client/http_client.h"
#include "app/core/preferences/preferences_notifier.h"

namespace app::core::http_client {

// The option "mixed-port" as the client reads it.
std::unique_ptr<preferences::PreferencesProvider<int64_t>> MixedPortPreference(
    std::shared_ptr<preferences::PreferencesStore> store);

class HttpClientProvider {
 public:
  // `mixed_port`: the holder of the option, shared with the settings.
  HttpClientProvider(preferences::PreferencesProvider<int64_t>& mixed_port, QString user_agent);

  DioHttpClient& client() { return client_; }

 private:
  DioHttpClient client_;
  preferences::PreferencesProvider<int64_t>::Subscription subscription_;
};

}  // namespace app::core::http_client
