/*
 * Passes a deprecation note to the manager found through the context, or drops it without one.
 */
#include "tarvex/experimental/deprecated/manager.h"

#include "tarvex/common/service_registry.h"

namespace tarvex::experimental::deprecated {

void Report(const Context& ctx, const Note& note) {
  if (auto manager = ServiceFromContext<Manager>(ctx)) manager->ReportDeprecated(note);
}

}  // namespace tarvex::experimental::deprecated
