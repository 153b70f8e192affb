/*
 * Filters incoming texts by scheme and passes links on in order of arrival, holding them back
 * until `Listen` has been called and the queued `Flush` has run.
 */
#include "app/core/router/deep_linking/deep_link_service.h"

#include <QMetaObject>
#include <QUrl>

namespace app::core::router::deep_linking {

bool IsAppLink(const QString& text) {
  const qsizetype colon = text.indexOf(':');
  // Index 0 is an empty scheme (":x") and -1 a text without a colon.
  if (colon <= 0) return false;
  const QString scheme = text.left(colon).toLower();
  if (!Schemes().contains(scheme)) return false;
  return QUrl(text, QUrl::StrictMode).isValid();
}

std::optional<QString> LinkFromArguments(const QStringList& arguments) {
  for (const QString& argument : arguments) {
    if (IsAppLink(argument)) return argument;
  }
  return std::nullopt;
}

void DeepLinkService::Deliver(const QString& link) {
  if (!IsAppLink(link)) return;
  // Between `Listen` and the flush, new links still join the queue; emitting them at once would
  // put them ahead of older ones.
  if (listening_ && pending_.isEmpty()) {
    emit linkReceived(link);
    return;
  }
  pending_.push_back(link);
}

void DeepLinkService::DeliverArguments(const QStringList& arguments) {
  if (auto link = LinkFromArguments(arguments)) Deliver(*link);
}

void DeepLinkService::Listen() {
  if (listening_) return;
  listening_ = true;
  QMetaObject::invokeMethod(this, &DeepLinkService::Flush, Qt::QueuedConnection);
}

void DeepLinkService::Flush() {
  while (!pending_.isEmpty()) emit linkReceived(pending_.takeFirst());
}

}  // namespace app::core::router::deep_linking
