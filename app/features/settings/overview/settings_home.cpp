/*
 * Connects the settings QML to C++ through two process-wide singletons, one for the section list
 * and options menu and one for the quick-settings sheet. SetUpSettingsHome binds both to their
 * services and registers their QML components by name. The menu slots start coroutines that hand
 * the work to SettingsMenuOperations, with imports passing through a dialog first. The sheet's
 * getters read the preferences afresh on each call and its setters write to them without emitting.
 * The listeners made in Bind turn a preference change into the changed signal, which makes QML
 * read again.
 */
#include "app/features/settings/overview/settings_home.h"

#include <QJSEngine>
#include <QVariantMap>

#include "app/core/logger/logger_controller.h"
#include "app/core/router/adaptive_layout/page_registry.h"
#include "app/core/router/bottom_sheets/bottom_sheets_notifier.h"
#include "app/core/router/router.h"
#include "app/features/settings/overview/settings_presenters.h"

namespace app::features::settings::overview {

namespace {

// Falls back to English both when no source is set and when the source returns null, because
// callers dereference the result unchecked. The English set is built once, on first need.
std::shared_ptr<const core::localization::Translations> TextsOf(
    const std::function<std::shared_ptr<const core::localization::Translations>()>& source) {
  if (source) {
    if (auto texts = source()) return texts;
  }
  static const auto english = core::localization::Translations::CreateEnglish();
  return english;
}

// Keeps a preference subscription alive in a type-erased list.
template <class Provider>
std::shared_ptr<void> Keep(Provider& provider, std::function<void()> on_change) {
  using Subscription = typename Provider::Subscription;
  // Each provider has its own Subscription type. shared_ptr<void> remembers the deleter of the
  // type it was made with, so clearing the list still destroys each subscription properly. The new
  // value is ignored because the getters read it themselves.
  return std::make_shared<Subscription>(
      provider.Listen([on_change = std::move(on_change)](const auto&) { on_change(); }));
}

}  // namespace

void SetUpSettingsHome(SettingsHomeServices home, QuickSettingsServices quick) {
  SettingsHome::Instance()->Bind(std::move(home));
  QuickSettings::Instance()->Bind(std::move(quick));
  const QString root = "qrc:/qt-project.org/imports/QuarnVPN/Settings/Overview/";
  core::router::adaptive_layout::PageRegistry::Instance()->registerPage(
      "SettingsPage", QUrl(root + "SettingsPage.qml"));
  core::router::bottom_sheets::BottomSheetsNotifier::Instance()->registerComponent(
      "quickSettings", QUrl(root + "QuickSettingsModal.qml"));
}

std::vector<SettingsSection> SettingsSections(bool is_mobile) {
  std::vector<SettingsSection> sections = {
      {"pages.settings.general.title", "layers", "general"},
      {"pages.settings.routing.title", "route", "routeOptions"},
      {"pages.settings.dns.title", "dns", "dnsOptions"},
      {"pages.settings.inbound.title", "input", "inboundOptions"},
      {"pages.settings.tlsTricks.title", "shield", "tlsTricks"},
      {"pages.settings.warp.title", "cloud", "warpOptions"},
  };
  // The extra entries are appended, so the first six keep their positions in both layouts.
  if (is_mobile) {
    sections.push_back({"pages.logs.title", "description", "logs"});
    sections.push_back({"pages.about.title", "info", "about"});
  }
  return sections;
}

SettingsHome* SettingsHome::Instance() {
  // Never deleted, so a coroutine still waiting on a dialog keeps a valid this.
  static auto* instance = new SettingsHome(nullptr);
  return instance;
}

SettingsHome* SettingsHome::create(QQmlEngine*, QJSEngine*) {
  // Without this the QML engine could take ownership of the returned object and delete it while
  // C++ code still uses the same instance.
  QJSEngine::setObjectOwnership(Instance(), QJSEngine::CppOwnership);
  return Instance();
}

QVariantList SettingsHome::sections(bool isMobile) const {
  QVariantList out;
  for (const SettingsSection& section : SettingsSections(isMobile)) {
    out.push_back(QVariantMap{
        {"titleKey", section.title_key}, {"icon", section.icon}, {"route", section.route}});
  }
  return out;
}

QCoro::Task<void> SettingsHome::Import(bool from_file) {
  // Read once, before the wait: a later Bind does not redirect an import that is already asking,
  // so the operations object must outlive the open dialog.
  SettingsMenuOperations* operations = services_.operations;
  if (!operations) co_return;
  auto* dialogs =
      services_.dialogs ? services_.dialogs : core::router::dialog::DialogNotifier::Instance();
  const auto t = TextsOf(services_.translations);
  const bool confirmed = co_await dialogs->ShowConfirmation(
      TextOf(*t, u"common.msg.import.confirm"),
      TextOf(*t, u"dialogs.confirmation.settings.import.msg"));
  if (!confirmed) co_return;
  if (from_file) {
    co_await operations->ImportFromJsonFile();
  } else {
    co_await operations->ImportFromClipboard();
  }
}

QCoro::Task<void> SettingsHome::Export(bool to_file, bool exclude_private) {
  SettingsMenuOperations* operations = services_.operations;
  if (!operations) co_return;
  if (to_file) {
    co_await operations->ExportJsonFile(exclude_private);
  } else {
    co_await operations->ExportJsonClipboard(exclude_private);
  }
}

// Slots return void, so the tasks go to RunDetached instead of being awaited. Export takes
// to_file, then exclude_private: Export(false, true) is the anonymous clipboard export.
void SettingsHome::importFromClipboard() { core::logger::RunDetached(Import(false)); }
void SettingsHome::importFromFile() { core::logger::RunDetached(Import(true)); }
void SettingsHome::exportAnonymousToClipboard() { core::logger::RunDetached(Export(false, true)); }
void SettingsHome::exportAnonymousToFile() { core::logger::RunDetached(Export(true, true)); }
void SettingsHome::exportAllToClipboard() { core::logger::RunDetached(Export(false, false)); }
void SettingsHome::exportAllToFile() { core::logger::RunDetached(Export(true, false)); }

void SettingsHome::resetOptions() {
  if (services_.operations) core::logger::RunDetached(services_.operations->ResetOption());
}

QuickSettings* QuickSettings::Instance() {
  static auto* instance = new QuickSettings(nullptr);
  return instance;
}

QuickSettings* QuickSettings::create(QQmlEngine*, QJSEngine*) {
  QJSEngine::setObjectOwnership(Instance(), QJSEngine::CppOwnership);
  return Instance();
}

void QuickSettings::Bind(QuickSettingsServices services) {
  // The old subscriptions go before the services are replaced; kept any longer, they would emit
  // changed for options that are no longer bound.
  subscriptions_.clear();
  services_ = std::move(services);
  if (data::ConfigOptions* o = services_.options) {
    auto notify = [this] { emit changed(); };
    subscriptions_.push_back(Keep(o->serviceMode(), notify));
    subscriptions_.push_back(Keep(o->enableWarp(), notify));
    subscriptions_.push_back(Keep(o->warpDetourMode(), notify));
  }
  // Emitted even without options, so that QML drops the previous binding's values and reads the
  // defaults.
  emit changed();
}

std::shared_ptr<const core::localization::Translations> QuickSettings::Texts() const {
  return TextsOf(services_.translations);
}

// The 1 must match the place of kTun in kServiceModeChoices, which modeTexts and selectMode use
// for the same segments.
int QuickSettings::modeIndex() const {
  if (!services_.options) return 0;
  return services_.options->serviceMode().Read() == model::ServiceMode::kTun ? 1 : 0;
}

QStringList QuickSettings::modeTexts() const {
  const auto t = Texts();
  QStringList texts;
  for (model::ServiceMode mode : model::kServiceModeChoices) texts << PresentShort(mode, *t);
  return texts;
}

bool QuickSettings::warpEnabled() const {
  return services_.options && services_.options->enableWarp().Read();
}

QString QuickSettings::warpTitle() const {
  const model::WarpDetourMode mode = services_.options ? services_.options->warpDetourMode().Read()
                                                       : model::WarpDetourMode::kProxyOverWarp;
  return PresentExplain(mode, *Texts());
}

// Compares modes, not indexes: with kProxy stored, modeIndex is already 0, yet selectMode(0) still
// stores kSystemProxy because the two modes differ. Selecting the stored mode writes nothing.
void QuickSettings::selectMode(int index) {
  if (!services_.options || index < 0 ||
      index >= static_cast<int>(model::kServiceModeChoices.size())) {
    return;
  }
  const model::ServiceMode mode = model::kServiceModeChoices[static_cast<size_t>(index)];
  if (services_.options->serviceMode().Read() == mode) return;
  services_.options->serviceMode().Notifier().Update(mode);
}

void QuickSettings::setWarp(bool enabled) {
  if (services_.options) services_.options->enableWarp().Notifier().Update(enabled);
}

void QuickSettings::openWarpOptions() {
  // Comes before the navigation, so directly connected handlers have run by the time the route
  // changes.
  emit closeRequested();
  if (services_.go_named) {
    services_.go_named("warpOptions");
  } else {
    core::router::GoRouterNotifer::Instance()->router()->goNamed("warpOptions");
  }
}

}  // namespace app::features::settings::overview
