#pragma once

// The download clients shared by the rule sets that start together: one HTTP client per
// detour tag, made on first use and kept until the start is over.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tarvex/adapter/dialer.h"

namespace tarvex::adapter {

// What the start context needs of an HTTP client; the engine's HTTP client implements it.
class CachedHTTPClient {
 public:
  virtual ~CachedHTTPClient() = default;

  virtual void CloseIdleConnections() = 0;
};

// Makes a client whose connections go through `dialer`.
using HTTPClientFactory =
    std::function<std::shared_ptr<CachedHTTPClient>(std::shared_ptr<Dialer> dialer)>;

// Thread-safe: `access` serialises `HTTPClient` and `Close`; the clients themselves may be used
// from several tasks.
class HTTPStartContext {
 public:
  explicit HTTPStartContext(HTTPClientFactory factory) : factory_(std::move(factory)) {}

  // The client cached under `detour`; when there is none, one made by the factory with
  // `dialer`, cached under `detour`. The factory runs under the lock, so two calls with the
  // same tag always get the same client.
  std::shared_ptr<CachedHTTPClient> HTTPClient(const std::string& detour,
                                               std::shared_ptr<Dialer> dialer);

  // Closes the idle connections of every cached client.
  void Close();

 private:
  const HTTPClientFactory factory_;
  std::mutex access_;
  std::map<std::string, std::shared_ptr<CachedHTTPClient>> http_client_cache_;  // guarded
};

// An empty client cache over `factory`.
std::shared_ptr<HTTPStartContext> NewHTTPStartContext(HTTPClientFactory factory);

}  // namespace tarvex::adapter
