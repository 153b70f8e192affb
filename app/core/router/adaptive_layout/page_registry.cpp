#include "app/core/router/adaptive_layout/page_registry.h"

#include <QJSEngine>

namespace app::core::router::adaptive_layout {

PageRegistry* PageRegistry::Instance() {
  static auto* instance = new PageRegistry(nullptr);
  return instance;
}

PageRegistry* PageRegistry::create(QQmlEngine*, QJSEngine*) {
  QJSEngine::setObjectOwnership(Instance(), QJSEngine::CppOwnership);
  return Instance();
}

void PageRegistry::registerPage(const QString& name, const QUrl& component) {
  pages_.insert(name, component);
}

}  // namespace app::core::router::adaptive_layout
