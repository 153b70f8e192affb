/*
 * Holds the process-wide registry of service constructors, builds services through it, and derives
 * the mode list from a configuration. The Register functions write a slot through Set; the New
 * functions copy it out through Get, check it and call the copy. Registration has to come before
 * the matching New call, which otherwise returns an error. The mode list uses no registry state.
 */
#include "tarvex/experimental/servers.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "tarvex/common/errors.h"

namespace tarvex::experimental {

namespace {

// mu guards the three slots; an empty function means that nothing is registered.
struct Constructors {
  std::mutex mu;
  ClashServerConstructor clash;
  V2RayServerConstructor v2ray;
  CacheFileConstructor cache_file;
};

Constructors& Registered() {
  // Created on first use, so registration from another file's static initializer works, and never
  // deleted, so it stays valid during static destruction at exit.
  static Constructors* constructors = new Constructors();
  return *constructors;
}

template <class F>
F Get(F Constructors::*member) {
  auto& c = Registered();
  std::lock_guard lock(c.mu);
  // Returns a copy made under the lock, which is released before the caller runs it; a constructor
  // may therefore use the registry itself without deadlocking on mu.
  return c.*member;
}

template <class F>
void Set(F Constructors::*member, F value) {
  auto& c = Registered();
  std::lock_guard lock(c.mu);
  c.*member = std::move(value);
}

// A logical rule contributes only through its sub-rules; a clash_mode in its own default_options
// is not read.
void CollectModes(const option::Rule& rule, std::set<std::string>& modes) {
  if (rule.type == option::kRuleTypeLogical) {
    for (const auto& sub : rule.logical_options.rules) CollectModes(sub, modes);
  } else if (!rule.default_options.clash_mode.empty()) {
    modes.insert(rule.default_options.clash_mode);
  }
}

void CollectModes(const option::DNSRule& rule, std::set<std::string>& modes) {
  if (rule.type == option::kRuleTypeLogical) {
    for (const auto& sub : rule.logical_options.rules) CollectModes(sub, modes);
  } else if (!rule.default_options.clash_mode.empty()) {
    modes.insert(rule.default_options.clash_mode);
  }
}

}  // namespace

void RegisterClashServerConstructor(ClashServerConstructor constructor) {
  Set(&Constructors::clash, std::move(constructor));
}
void RegisterV2RayServerConstructor(V2RayServerConstructor constructor) {
  Set(&Constructors::v2ray, std::move(constructor));
}
void RegisterCacheFileConstructor(CacheFileConstructor constructor) {
  Set(&Constructors::cache_file, std::move(constructor));
}

Result<std::shared_ptr<adapter::ClashServer>> NewClashServer(
    const Context& ctx, adapter::Router* router,
    std::shared_ptr<log::ObservableFactory> log_factory, const option::ClashAPIOptions& options) {
  auto constructor = Get(&Constructors::clash);
  if (!constructor) return ErrInvalidArgument();
  return constructor(ctx, router, std::move(log_factory), options);
}

Result<std::shared_ptr<adapter::V2RayServer>> NewV2RayServer(
    std::shared_ptr<log::ContextLogger> logger, const option::V2RayAPIOptions& options) {
  auto constructor = Get(&Constructors::v2ray);
  if (!constructor) return ErrInvalidArgument();
  return constructor(std::move(logger), options);
}

Result<std::shared_ptr<adapter::CacheFile>> NewCacheFile(const Context& ctx,
                                                         const option::CacheFileOptions& options) {
  auto constructor = Get(&Constructors::cache_file);
  if (!constructor) return Error::New("cache file is not included in this build");
  auto cache_file = constructor(ctx, options);
  // This constructor type returns a bare pointer with no error, so null is reported like an absent
  // constructor.
  if (!cache_file) return Error::New("cache file is not included in this build");
  return cache_file;
}

std::vector<std::string> CalculateClashModeList(const option::Options& options) {
  std::set<std::string> modes;
  if (options.route) {
    for (const auto& rule : options.route->rules) CollectModes(rule, modes);
  }
  if (options.dns) {
    for (const auto& rule : options.dns->rules) CollectModes(rule, modes);
  }
  static const char* const kBuiltin[] = {"Rule", "Global", "Direct"};
  std::vector<std::string> list;
  for (const auto& mode : modes) {
    // The match is case-sensitive, so "rule" counts as a custom mode. Custom modes keep the set's
    // byte order: "Zeta" comes before "alpha".
    if (std::find(std::begin(kBuiltin), std::end(kBuiltin), mode) == std::end(kBuiltin)) {
      list.push_back(mode);
    }
  }
  for (const char* builtin : kBuiltin) {
    if (modes.count(builtin) != 0) list.emplace_back(builtin);
  }
  return list;
}

}  // namespace tarvex::experimental
