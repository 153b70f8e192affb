#include "tarvex/common/service_registry.h"

#include <mutex>

namespace tarvex {

namespace {

// The context value type, so that no other value of type shared_ptr<ServiceRegistry> is mistaken
// for the engine's registry.
struct RegistryValue {
  std::shared_ptr<ServiceRegistry> registry;
};

}  // namespace

void ServiceRegistry::Set(std::type_index type, std::shared_ptr<void> service) {
  std::unique_lock lock(mu_);
  if (service) {
    services_[type] = std::move(service);
  } else {
    services_.erase(type);
  }
}

std::shared_ptr<void> ServiceRegistry::Find(std::type_index type) const {
  std::shared_lock lock(mu_);
  auto it = services_.find(type);
  return it == services_.end() ? nullptr : it->second;
}

Context WithRegistry(const Context& parent, std::shared_ptr<ServiceRegistry> registry) {
  return WithValue(parent, RegistryValue{std::move(registry)});
}

std::shared_ptr<ServiceRegistry> RegistryFromContext(const Context& ctx) {
  const auto* value = ctx.Value<RegistryValue>();
  return value ? value->registry : nullptr;
}

}  // namespace tarvex
