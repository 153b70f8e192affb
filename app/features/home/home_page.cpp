/*
 * Adapts the run's services to the callbacks the home page reads from, and turns the services' own
 * change notifications into one shared signal. The constructor fills the callbacks, connects the
 * notifications and binds the sources last, so that no half-filled set is visible. A service that
 * is null leaves its callback unset or answering with nothing.
 */
#include "app/features/home/home_page.h"

#include <QString>
#include <QUrl>

#include <utility>

#include "app/core/router/adaptive_layout/page_registry.h"

namespace app::features::home {

void RegisterHomePage() {
  core::router::adaptive_layout::PageRegistry::Instance()->registerPage(
      QStringLiteral("HomePage"),
      QUrl(QStringLiteral("qrc:/qt-project.org/imports/QuarnVPN/Home/HomePage.qml")));
}

HomeScreen::HomeScreen(HomeScreenServices services)
    : connection_(services.connection),
      check_(services.check),
      active_proxy_(services.active_proxy) {
  // These callbacks capture this, so they are valid only while the screen lives. The QPointer
  // members turn null when their object is destroyed, which is why each call tests them again.
  sources_.connection = [this]() -> std::optional<connection::ConnectionState> {
    if (!connection_) return std::nullopt;
    return connection_->state();
  };
  sources_.toggle = [this](bool explicit_connect) {
    if (connection_) connection_->toggleConnection(explicit_connect);
  };
  sources_.check = [this]() -> std::optional<connection::CheckEvidence> {
    if (!check_) return std::nullopt;
    return check_->evidence();
  };
  sources_.invalidate_check = [this] {
    if (check_) check_->Invalidate();
  };
  sources_.active_delay = [this]() -> std::optional<int> {
    if (!active_proxy_) return std::nullopt;
    auto value = active_proxy_->value();
    if (!value) return std::nullopt;
    return static_cast<int>(value->url_test_delay);
  };
  sources_.url_test = [this]() -> QCoro::Task<bool> {
    // Everything needed is taken from the screen before the co_await; after it the coroutine uses
    // only its own locals.
    QPointer<proxy::ActiveProxyNotifier> active = active_proxy_;
    if (!active) co_return false;
    auto test = active->UrlTest();
    co_return co_await std::move(test);
  };
  // A plain pointer, unlike the three QPointer members, so the source has to outlive the binding.
  if (domain::vpn::ActiveProfileSource* profile = services.active_profile) {
    sources_.active_profile =
        [profile]() -> std::optional<std::optional<profile::model::ProfileEntity>> {
      // Not loaded gives an empty outer optional; loaded without a profile gives a filled outer
      // one around an empty inner one. The hints treat the two differently.
      if (!profile->loaded()) return std::nullopt;
      return profile->Current();
    };
    profile_listener_ = profile->Listen(
        [](const std::optional<profile::model::ProfileEntity>&) { HomeSources::Changed(); });
  }
  // The callback holds its own share of the store. A missing value, or one that is not a bool,
  // leaves the notice enabled.
  if (auto store = services.store) {
    sources_.experimental_notice_disabled = [store] {
      const auto value = store->Get("disable_experimental_feature_notice");
      const bool* disabled = value ? std::get_if<bool>(&*value) : nullptr;
      return disabled != nullptr && *disabled;
    };
  }
  if (core::localization::TranslationsProvider* translations = services.translations) {
    sources_.translations = [translations] { return translations->root(); };
  }
  // The signal connections below use context_ as their receiver, so they end when it is destroyed
  // with the screen.
  auto changed = [] { HomeSources::Changed(); };
  if (connection_) {
    QObject::connect(connection_, &connection::ConnectionNotifier::stateChanged, &context_,
                     changed);
  }
  if (check_) {
    QObject::connect(check_, &connection::check::ConnectionCheckProvider::evidenceChanged,
                     &context_, changed);
  }
  if (active_proxy_) {
    QObject::connect(active_proxy_, &proxy::ActiveProxyNotifier::stateChanged, &context_,
                     changed);
  }
  if (services.translations != nullptr) {
    QObject::connect(services.translations, &core::localization::TranslationsProvider::rootChanged,
                     &context_, changed);
  }
  HomeSources::Bind(&sources_);
}

HomeScreen::~HomeScreen() {
  context_.disconnect();
  profile_listener_.reset();
  // The bound pointer leads to a member of this object, so it is withdrawn before the members go.
  HomeSources::Bind(nullptr);
}

}  // namespace app::features::home
