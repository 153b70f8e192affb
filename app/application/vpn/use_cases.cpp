/*
 * Runs a connect, disconnect or reconnect as a coroutine that waits for the repository's matching
 * operation and co_returns its ConnectionResult, so a failure reported there reaches the caller as
 * it is.
 */
#include "app/application/vpn/use_cases.h"

#include <utility>

namespace app::application::vpn {

QCoro::Task<ConnectionResult> ConnectUseCase::Execute(std::optional<ProfileEntity> profile,
                                                      bool disable_memory_limit,
                                                      bool explicit_connect) {
  // The profile is moved out of the coroutine's own parameter, and an empty optional travels on as
  // empty.
  co_return co_await repository_.Connect(std::move(profile), disable_memory_limit,
                                         explicit_connect);
}

QCoro::Task<ConnectionResult> DisconnectUseCase::Execute() {
  co_return co_await repository_.Disconnect();
}

QCoro::Task<ConnectionResult> ReconnectUseCase::Execute(std::optional<ProfileEntity> profile,
                                                        bool disable_memory_limit) {
  co_return co_await repository_.Reconnect(std::move(profile), disable_memory_limit);
}

}  // namespace app::application::vpn
