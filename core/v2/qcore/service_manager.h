#pragma once

// The hook registry that setup and every start call: services registered in two ordered lists
// answer dispose, start, and the main service's pre-start, start and close. The product
// registers none, so every call succeeds at once; hosts and tests may register their own.
//
// Thread safety: registration is meant for the time before `Setup`; the hooks may run from any
// thread.

#include <memory>

#include "tarvex/common/error.h"
#include "tarvex/option/options.h"

namespace core::v2::qcore {

class RegisteredService {
 public:
  virtual ~RegisteredService() = default;
  virtual tarvex::Status Dispose() { return tarvex::Ok(); }
  virtual tarvex::Status Start() { return tarvex::Ok(); }
  virtual tarvex::Status OnMainServiceClose() { return tarvex::Ok(); }
  virtual tarvex::Status OnMainServicePreStart(const tarvex::option::Options&) {
    return tarvex::Ok();
  }
  virtual tarvex::Status OnMainServiceStart() { return tarvex::Ok(); }
};

enum class ServiceList { kFirst, kSecond };
void RegisterService(ServiceList list, std::shared_ptr<RegisteredService> service);
// Removes every registered service.
void ClearServices();

// DisposeServices, then the start hook of the first list and of the second, in order.
tarvex::Status StartServices();
// The dispose hook of the second list, then of the first.
tarvex::Status DisposeServices();
// The hook of every service of the first list, then of the second; the first error is returned.
tarvex::Status OnMainServicePreStart(const tarvex::option::Options& options);
tarvex::Status OnMainServiceStart();
tarvex::Status OnMainServiceClose();

}  // namespace core::v2::qcore
