/*
 * Keeps one HTTP client per detour tag behind a mutex, building each on the first request for its
 * tag.
 */
#include "tarvex/adapter/http_start_context.h"

namespace tarvex::adapter {

std::shared_ptr<CachedHTTPClient> HTTPStartContext::HTTPClient(const std::string& detour,
                                                               std::shared_ptr<Dialer> dialer) {
  std::lock_guard lock(access_);
  auto it = http_client_cache_.find(detour);
  if (it != http_client_cache_.end()) return it->second;
  // Reached on a cache miss only; on a hit the caller's `dialer` goes unused. An empty factory
  // yields null.
  auto client = factory_ ? factory_(std::move(dialer)) : nullptr;
  // A factory that fails gives nothing to cache; the next call tries again.
  if (client) http_client_cache_.emplace(detour, client);
  return client;
}

void HTTPStartContext::Close() {
  std::lock_guard lock(access_);
  // Null clients are never cached, so no check is needed; the entries stay in the map.
  for (auto& [tag, client] : http_client_cache_) client->CloseIdleConnections();
}

std::shared_ptr<HTTPStartContext> NewHTTPStartContext(HTTPClientFactory factory) {
  return std::make_shared<HTTPStartContext>(std::move(factory));
}

}  // namespace tarvex::adapter
