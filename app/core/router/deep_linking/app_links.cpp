/*
 * Ties scheme registration to the first `Listen` and forwards the service's links signal to
 * signal.
 */
#include "app/core/router/deep_linking/app_links.h"

namespace app::core::router::deep_linking {

AppLinks::AppLinks(DeepLinkService& service, ProtocolHandler& handler, QObject* parent)
    : QObject(parent), service_(service), handler_(handler) {}

void AppLinks::Listen() {
  if (registered_) return;
  registered_ = true;
  RegisterSchemes(handler_);
  connect(&service_, &DeepLinkService::linkReceived, this, &AppLinks::link);
  // The service queues its flush, so waiting links arrive after this call returns.
  service_.Listen();
}

}  // namespace app::core::router::deep_linking
