#pragma once

// The engine's service registry: shared services looked up by type (the URL-test history, the
// pause manager, the cache file, ...). It travels in the context; a part that wants a service
// asks for it by type and does without it when it is absent.
//
// Thread safety: every operation may be called from any thread.

#include <memory>
#include <shared_mutex>
#include <type_traits>
#include <typeindex>
#include <unordered_map>

#include "tarvex/common/context.h"

namespace tarvex {

class ServiceRegistry {
 public:
  // Registers `service` under the type `T` (name the interface when that is what users ask
  // for: `Register<CacheFile>(impl)`), replacing any service registered under `T` before.
  // A null pointer removes the entry.
  template <class T>
  void Register(std::shared_ptr<T> service) {
    Set(typeid(T), std::static_pointer_cast<void>(
                       std::const_pointer_cast<std::remove_const_t<T>>(std::move(service))));
  }

  // The service registered under `T`, or nullptr.
  template <class T>
  std::shared_ptr<T> Get() const {
    return std::static_pointer_cast<T>(Find(typeid(T)));
  }

 private:
  void Set(std::type_index type, std::shared_ptr<void> service);
  std::shared_ptr<void> Find(std::type_index type) const;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> services_;
};

// A child of `parent` that carries `registry`.
Context WithRegistry(const Context& parent, std::shared_ptr<ServiceRegistry> registry);

// The registry of the nearest `WithRegistry`, or nullptr.
std::shared_ptr<ServiceRegistry> RegistryFromContext(const Context& ctx);

// The service of type `T` in the context's registry, or nullptr when there is no registry or
// no such service.
template <class T>
std::shared_ptr<T> ServiceFromContext(const Context& ctx) {
  auto registry = RegistryFromContext(ctx);
  return registry ? registry->Get<T>() : nullptr;
}

}  // namespace tarvex
