/*
 * Lets callers start VPN operations through small objects that keep just a reference to the
 * repository, so several of them can work on the same one.
 */
#pragma once

// The connect, disconnect and reconnect use cases: each holds the VPN repository and hands its
// request on unchanged.

#include <optional>

#include <qcoro/qcorotask.h>

#include "app/domain/vpn/vpn_repository.h"

namespace app::application::vpn {

using domain::vpn::ConnectionResult;
using domain::vpn::ProfileEntity;

class ConnectUseCase {
 public:
  explicit ConnectUseCase(domain::vpn::VpnRepository& repository) : repository_(repository) {}
  // The profile comes in by value because a coroutine can outlive the caller's argument; its frame
  // keeps an object of its own.
  QCoro::Task<ConnectionResult> Execute(std::optional<ProfileEntity> profile,
                                        bool disable_memory_limit, bool explicit_connect);

 private:
  // Not owned: the repository must outlive the use case.
  domain::vpn::VpnRepository& repository_;
};

class DisconnectUseCase {
 public:
  explicit DisconnectUseCase(domain::vpn::VpnRepository& repository) : repository_(repository) {}
  QCoro::Task<ConnectionResult> Execute();

 private:
  domain::vpn::VpnRepository& repository_;
};

class ReconnectUseCase {
 public:
  explicit ReconnectUseCase(domain::vpn::VpnRepository& repository) : repository_(repository) {}
  QCoro::Task<ConnectionResult> Execute(std::optional<ProfileEntity> profile,
                                        bool disable_memory_limit);

 private:
  domain::vpn::VpnRepository& repository_;
};

}  // namespace app::application::vpn
