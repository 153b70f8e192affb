#pragma once

// The home screen as the application starts it: the page registered as the route table's
// "HomePage", and its sources over the run's connection notifier, connection check, active proxy,
// active profile and preferences, refreshed at each of their changes.

#include <QObject>
#include <QPointer>

#include <memory>

#include "app/core/localization/locale_preferences.h"
#include "app/core/preferences/preferences_store.h"
#include "app/domain/vpn/vpn_repository.h"
#include "app/features/connection/check/connection_check.h"
#include "app/features/connection/connection_notifier.h"
#include "app/features/home/home_page_model.h"
#include "app/features/proxy/active_proxy_notifier.h"

namespace app::features::home {

// Registers `HomePage` as the screen of the route table's page of that name.
void RegisterHomePage();

struct HomeScreenServices {
  connection::ConnectionNotifier* connection = nullptr;
  connection::check::ConnectionCheckProvider* check = nullptr;
  proxy::ActiveProxyNotifier* active_proxy = nullptr;
  domain::vpn::ActiveProfileSource* active_profile = nullptr;
  std::shared_ptr<core::preferences::PreferencesStore> store;  // the notice's switch
  core::localization::TranslationsProvider* translations = nullptr;
};

// Binds the pages' sources for as long as it lives; a holder released first reads as absent.
class HomeScreen {
 public:
  explicit HomeScreen(HomeScreenServices services);
  ~HomeScreen();

 private:
  QPointer<connection::ConnectionNotifier> connection_;
  QPointer<connection::check::ConnectionCheckProvider> check_;
  QPointer<proxy::ActiveProxyNotifier> active_proxy_;
  HomeSources sources_;
  std::shared_ptr<void> profile_listener_;
  QObject context_;
};

}  // namespace app::features::home
