#include "app/features/home/home_page.h"

#include <QString>
#include <QUrl>

#include "app/core/router/adaptive_layout/page_registry.h"

namespace app::features::home {

void RegisterHomePage() {
  core::router::adaptive_layout::PageRegistry::Instance()->registerPage(
      QStringLiteral("HomePage"),
      QUrl(QStringLiteral("qrc:/qt-project.org/imports/QuarnVPN/Home/HomePage.qml")));
}

}  // namespace app::features::home
