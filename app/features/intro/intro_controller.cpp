/*
 * Backs the intro page with one process-wide controller that QML and C++ share. Bind swaps in the
 * run's services and follows the region option, so the page rereads the region whenever it
 * changes. pageShown turns those services into hooks for AutoRegionSelection, and chooseRegion
 * opens the picker; each keeps its coroutine in a member that the matching Finished method awaits.
 * The services are raw pointers that the controller does not own, so they must outlive both the
 * binding and a running task.
 */
#include "app/features/intro/intro_controller.h"

#include <QJSEngine>

#include "app/core/localization/translations.h"
#include "app/core/router/adaptive_layout/page_registry.h"
#include "app/features/intro/auto_region_selection.h"
#include "app/features/settings/widget/preference_widgets.h"
#include "app/utils/uri_utils.h"

namespace app::features::intro {

namespace {

using settings::model::Region;

// The picker's order, and its indexes count along this list: answer 5 means kTr, and a stored
// kOther is shown as index 7.
constexpr Region kRegions[] = {Region::kIr, Region::kCn, Region::kRu, Region::kAf,
                               Region::kId, Region::kTr, Region::kBr, Region::kOther};

// The guessed language, unless a locale was already chosen (stored before, or by hand while the
// guess ran): a choice is never replaced by a guess.
QCoro::Task<tarvex::Status> ChangeLocale(core::localization::LocalePreferences* locale,
                                         core::localization::AppLocale value,
                                         const core::logger::Logger& log) {
  if (!locale) co_return tarvex::Error::New("no locale preferences");
  if (locale->chosen()) {
    log.Debug("keeping the chosen locale " +
              core::localization::AppLocaleLogText(locale->state()));
    // Reported as success, since an error here would make the time-zone path count as failed and
    // send a needless geo-IP request.
    co_return tarvex::Ok();
  }
  const bool stored = co_await locale->changeLocale(value);
  if (!stored) co_return tarvex::Error::New("the interface language could not be stored");
  co_return tarvex::Ok();
}

}  // namespace

void SetUpIntro(IntroServices services) {
  IntroController::Instance()->Bind(std::move(services));
  core::router::adaptive_layout::PageRegistry::Instance()->registerPage(
      "IntroPage", QUrl("qrc:/qt-project.org/imports/QuarnVPN/Intro/IntroPage.qml"));
}

IntroController* IntroController::Instance() {
  // Never deleted, so the pointer stays valid until the process ends and no destructor runs during
  // static teardown.
  static auto* instance = new IntroController(nullptr);
  return instance;
}

IntroController* IntroController::create(QQmlEngine*, QJSEngine*) {
  // Without this the QML engine would own the singleton and delete it on its own destruction,
  // while Instance() went on returning the pointer.
  QJSEngine::setObjectOwnership(Instance(), QJSEngine::CppOwnership);
  return Instance();
}

void IntroController::Bind(IntroServices services) {
  // Cancelled before the services are replaced, because the subscription belongs to the old
  // options, which the caller may destroy after this call.
  region_subscription_.Cancel();
  services_ = std::move(services);
  if (services_.options) {
    region_subscription_ =
        services_.options->region().Listen([this](const Region&) { emit regionChanged(); });
  }
  // Sent even when no options are bound, so the page drops the previous region and shows "other".
  emit regionChanged();
}

QString IntroController::region() const {
  const Region value = services_.options ? services_.options->region().Read() : Region::kOther;
  return QString::fromStdString(settings::model::NameOf(value));
}

QUrl IntroController::sourceUrl() const { return QUrl(QUARN_SOURCE_URL); }

QUrl IntroController::licenseUrl() const { return QUrl(QUARN_LICENSE_URL); }

QUrl IntroController::markUrl() const {
  return utils::ProgramAssetUrl(QStringLiteral("images/quarnvpn_mark.png"));
}

QString IntroController::Text(const QString& key) const {
  if (services_.translations && services_.translations->root()) {
    const auto value = (*services_.translations->root())[key];
    // Anything but a plain string falls through to the key, so a wrong key shows up on the page as
    // itself.
    if (const auto* text = std::get_if<QString>(&value)) return *text;
  }
  return key;
}

QString IntroController::RegionText(Region region) const {
  return Text(QString::fromStdString(RegionTextKey(region)));
}

void IntroController::pageShown() {
  // Taken before the services are looked at: a display before Bind would use up the only start, so
  // binding has to come first.
  if (!AutoRegionSelection::TakeFirstStart()) return;
  settings::data::ConfigOptions* options = services_.options;
  AutoRegionHooks hooks;
  hooks.detect = services_.detect ? services_.detect : [] {
    return tarvex::Result<QString>(RegionDetector::Detect());
  };
  hooks.store_region = [options](Region region) -> tarvex::Status {
    if (!options) return tarvex::Error::New("no options");
    options->region().Notifier().Update(region);
    // Update's result is not available here, so reading the option back is what turns a failed
    // write into an error that ends the path.
    if (options->region().Read() != region) return tarvex::Error::New("the region was not stored");
    return tarvex::Ok();
  };
  hooks.reset_direct_dns = [options]() -> tarvex::Status {
    if (!options) return tarvex::Error::New("no options");
    options->directDnsAddress().Notifier().Reset();
    return tarvex::Ok();
  };
  // The locale pointer is copied now, so a later Bind does not redirect a selection that is
  // already running.
  hooks.change_locale = [this, locale = services_.locale](core::localization::AppLocale value) {
    return ChangeLocale(locale, value, log_);
  };
  hooks.geo_ip_url =
      services_.geo_ip_url.isEmpty() ? QString(QUARN_GEO_IP_URL) : services_.geo_ip_url;
  hooks.proxy_port = services_.proxy_port ? services_.proxy_port() : 0;
  auto selection = std::make_shared<AutoRegionSelection>(std::move(hooks));
  // The selection is passed as a parameter because a coroutine copies its parameters into its
  // frame. A capture would die with this temporary lambda, and Run uses the object across its
  // suspensions.
  auto_selection_.emplace([](std::shared_ptr<AutoRegionSelection> keep) -> QCoro::Task<void> {
    co_await keep->Run();
  }(selection));
}

QCoro::Task<void> IntroController::AutoSelectionFinished() {
  if (auto_selection_) co_await *auto_selection_;
}

void IntroController::chooseRegion() {
  if (!services_.options) return;
  settings::data::ConfigOptions* options = services_.options;
  settings::widget::ChoicePreferenceWidget<Region, QString> row{
      .preference = &options->region(),
      .choices = {std::begin(kRegions), std::end(kRegions)},
      .title = Text("pages.settings.routing.region"),
      .show_flag = true,
      .icon = "place",
      .present = [this](const Region& region) { return RegionText(region); },
      .on_changed = [options](const Region&) { options->directDnsAddress().Notifier().Reset(); }};
  auto* dialogs =
      services_.dialogs ? services_.dialogs : core::router::dialog::DialogNotifier::Instance();
  // The row is moved into the coroutine's frame for the same reason: chooseRegion returns while
  // the picker is still open.
  region_choice_.emplace([](settings::widget::ChoicePreferenceWidget<Region, QString> widget,
                            core::router::dialog::DialogNotifier* service) -> QCoro::Task<void> {
    co_await widget.Tap(*service);
  }(std::move(row), dialogs));
}

QCoro::Task<void> IntroController::RegionChoiceFinished() {
  if (region_choice_) co_await *region_choice_;
}

void IntroController::start() {
  if (starting_) return;
  // Set before the signal, so a handler that calls start() again returns at the guard. Nothing
  // sets it back to false.
  starting_ = true;
  emit startingChanged();
  if (services_.analytics && !services_.analytics->enabled()) {
    log_.Info("disabling analytics per user request");
    services_.analytics->disableAnalytics();
  }
  if (services_.intro_completed) services_.intro_completed->Notifier().Update(true);
}

void IntroController::openSource() { utils::UriUtils::TryLaunch(sourceUrl()); }

void IntroController::openLicense() { utils::UriUtils::TryLaunch(licenseUrl()); }

}  // namespace app::features::intro
