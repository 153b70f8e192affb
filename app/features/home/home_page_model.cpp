/*
 * Takes a snapshot of the bound sources and derives everything the page shows from it. `Bind` or
 * `Changed` makes the hub emit, each live model's `Refresh` copies the sources' values into its
 * fields, rebuilds the hints and emits its own `changed`, and the getters then answer from those
 * fields. Actions go the other way: they call back into the sources, the router or the sheet and
 * dialog notifiers and leave the fields alone, so an effect shows only after the next refresh.
 * Work that waits for a dialog, sheet or test runs as a detached coroutine, which may outlive the
 * model.
 */
#include "app/features/home/home_page_model.h"

#include <QFileInfo>

#include <utility>

#include "app/core/logger/logger_controller.h"
#include "app/core/router/bottom_sheets/bottom_sheets_notifier.h"
#include "app/core/router/dialog/dialog_notifier.h"
#include "app/core/router/router.h"
#include "app/features/settings/data/config_options.h"
#include "app/utils/uri_utils.h"

namespace app::features::home {
namespace {

using connection::ConnectionState;
using Kind = quarnvpncore::model::ConnectionStatus::Kind;

// Returns a reference to the pointer itself, so `Bind` can assign through it. It starts as null,
// which readers take as nothing bound.
const HomeSources*& BoundSources() {
  static const HomeSources* sources = nullptr;
  return sources;
}

const char* SeverityName(InsightSeverity severity) {
  switch (severity) {
    case InsightSeverity::kCritical: return "critical";
    case InsightSeverity::kWarning: return "warning";
    case InsightSeverity::kInfo: return "info";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "info";
}

// The task stays in a local of the coroutine's frame, so it lives until the sheet's wait ends.
QCoro::Task<void> ShowAddProfileSheet() {
  auto sheet = core::router::bottom_sheets::BottomSheetsNotifier::Instance()->ShowAddProfile();
  co_await std::move(sheet);
}

QCoro::Task<void> ShowQuickSettingsSheet() {
  auto sheet = core::router::bottom_sheets::BottomSheetsNotifier::Instance()->ShowQuickSettings();
  co_await std::move(sheet);
}

}  // namespace

// Keeps only the address: the sources must outlive the binding, or be unbound with null first.
// Pages are told at once, so the functions should be set before this call.
void HomeSources::Bind(const HomeSources* sources) {
  BoundSources() = sources;
  Changed();
}

const HomeSources* HomeSources::Bound() { return BoundSources(); }

void HomeSources::Changed() { emit HomeSourcesHub::Instance()->changed(); }

HomeSourcesHub* HomeSourcesHub::Instance() {
  // Never deleted, so a model destroyed late in the program's exit still has a valid sender to
  // disconnect from.
  static HomeSourcesHub* hub = new HomeSourcesHub();
  return hub;
}

HomePageModel::HomePageModel(QObject* parent) : QObject(parent), AppLogger("HomePage") {
  refresh_ = connect(HomeSourcesHub::Instance(), &HomeSourcesHub::changed, this,
                     &HomePageModel::Refresh);
  // Reads the sources once now, since a page created after `Bind` would otherwise stay empty until
  // the next change.
  Refresh();
}

HomePageModel::~HomePageModel() {
  *alive_ = false;
  // Done before the fields are destroyed, so no late signal can run `Refresh` on them.
  disconnect(refresh_);
}

// Every source is optional. An unset `std::function` must be tested first, because calling it
// throws; its field then becomes none.
void HomePageModel::Refresh() {
  const HomeSources* s = HomeSources::Bound();
  state_ = s && s->connection ? s->connection() : std::nullopt;
  evidence_ = s && s->check ? s->check() : std::nullopt;
  delay_ = s && s->active_delay ? s->active_delay() : std::nullopt;
  profile_ = s && s->active_profile ? s->active_profile() : std::nullopt;
  HomeInsightInputs inputs;
  inputs.active_profile = profile_;
  // Loading and error leave the connection unset, so they are not mistaken for disconnected and
  // bring no hint about protection.
  if (state_ && state_->form == ConnectionState::Form::kData) inputs.connection = state_->status.kind;
  inputs.delay = delay_.value_or(0);
  inputs.now = s && s->now ? s->now() : QDateTime::currentDateTimeUtc();
  insights_ = BuildHomeInsights(inputs);
  // Emitted once, after all fields are set, so bindings never read a mix of old and new values.
  emit changed();
}

// Never returns null: English stands in when no source is set or the source gives nothing.
std::shared_ptr<const core::localization::Translations> HomePageModel::Texts() const {
  const HomeSources* s = HomeSources::Bound();
  auto texts = s && s->translations ? s->translations() : nullptr;
  if (!texts) texts = core::localization::Translations::CreateEnglish();
  return texts;
}

bool HomePageModel::bound() const { return state_.has_value(); }

QString HomePageModel::buttonState() const {
  if (!state_ || state_->form == ConnectionState::Form::kLoading) return QStringLiteral("loading");
  if (state_->form == ConnectionState::Form::kError) return QStringLiteral("error");
  switch (state_->status.kind) {
    case Kind::kDisconnected: return QStringLiteral("disconnected");
    case Kind::kConnecting: return QStringLiteral("connecting");
    case Kind::kConnected: return QStringLiteral("connected");
    case Kind::kDisconnecting: return QStringLiteral("disconnecting");
  }
  return QStringLiteral("loading");
}

QColor HomePageModel::buttonColor() const {
  const ConnectionButtonTheme& theme = ConnectionButtonTheme::Default();
  if (!state_ || state_->form == ConnectionState::Form::kLoading) return theme.idle_color;
  if (state_->form == ConnectionState::Form::kError) return QColor::fromRgba(kErrorColor);
  switch (state_->status.kind) {
    case Kind::kConnected: {
      // Missing evidence counts as unverified, so a fresh connection has the unverified colour
      // until a check succeeds.
      const bool verified =
          evidence_ && evidence_->check == connection::ConnectionCheck::kVerified;
      return verified ? theme.connected_color : QColor::fromRgba(kUnverifiedColor);
    }
    case Kind::kConnecting: {
      // A copy, so the lowered opacity does not reach the shared theme.
      QColor color = theme.idle_color;
      color.setAlphaF(0.6f);
      return color;
    }
    case Kind::kDisconnecting: return QColor::fromRgba(kDisconnectingColor);
    case Kind::kDisconnected: break;
  }
  return theme.idle_color;
}

// Enabled when a tap has a clear meaning: connect, disconnect, or try again after an error.
// `Press` relies on true here implying that `state_` has a value.
bool HomePageModel::buttonEnabled() const {
  if (!state_ || state_->form == ConnectionState::Form::kLoading) return false;
  if (state_->form == ConnectionState::Form::kError) return true;
  return state_->status.kind == Kind::kConnected || state_->status.kind == Kind::kDisconnected;
}

QString HomePageModel::buttonLabel() const {
  if (!state_ || state_->form != ConnectionState::Form::kData) return {};
  // `texts` owns the translations that `c` refers to, so it has to stay in scope while `c` is
  // used.
  const auto texts = Texts();
  const auto& c = texts->connection();
  switch (state_->status.kind) {
    case Kind::kConnected: return c.disconnect();
    case Kind::kConnecting: return c.connecting();
    case Kind::kDisconnecting: return c.disconnecting();
    case Kind::kDisconnected: return c.tapToConnect();
  }
  return {};
}

QString HomePageModel::detailText() const {
  if (!state_ || !state_->Is(Kind::kConnected)) return {};
  const auto texts = Texts();
  // With no evidence yet, a default `CheckEvidence` is presented, which reads as a check still
  // running.
  const connection::CheckEvidence evidence = evidence_.value_or(connection::CheckEvidence{});
  return connection::CheckPresentation::Present(evidence, *texts) + QLatin1Char('\n') +
         texts->connectionReview().scope();
}

// None, zero and negative delays all mean testing. `delayText` and `delayAccessibleName` repeat
// these limits and must change together with them: 120 gives "value" and "120 ms", 0 gives
// "testing" and an empty text.
QString HomePageModel::delayKind() const {
  if (!delay_ || *delay_ < 1) return QStringLiteral("testing");
  if (*delay_ > kDelayTimeout) return QStringLiteral("timeout");
  return QStringLiteral("value");
}

QString HomePageModel::delayText() const {
  if (!delay_ || *delay_ < 1) return {};
  if (*delay_ > kDelayTimeout) {
    const auto texts = Texts();
    return texts->common().timeout();
  }
  return QString::number(*delay_) + QStringLiteral(" ms");
}

QString HomePageModel::delayAccessibleName() const {
  const auto texts = Texts();
  const auto& d = texts->pages().proxies().delay();
  if (!delay_ || *delay_ < 1) return d.testing();
  if (*delay_ > kDelayTimeout) return d.timeout();
  return d.result(*delay_);
}

// Keeps the order of `insights_`, because `runInsight` takes a position in that list. The action
// itself is not exported.
QVariantList HomePageModel::insights() const {
  QVariantList out;
  for (const HomeInsight& insight : insights_) {
    out.push_back(QVariantMap{{"id", QString::fromStdString(insight.id)},
                              {"severity", QString::fromLatin1(SeverityName(insight.severity))},
                              {"title", insight.title},
                              {"message", insight.message},
                              {"icon", QString::fromStdString(insight.icon)},
                              {"actionLabel", insight.action_label}});
  }
  return out;
}

// False both while the profile is not loaded and when there is none; the getters below need this
// check before dereferencing twice.
bool HomePageModel::hasActiveProfile() const { return profile_ && profile_->has_value(); }

QString HomePageModel::activeProfileId() const {
  return hasActiveProfile() ? QString::fromStdString(profile::model::IdOf(**profile_)) : QString();
}

QString HomePageModel::activeProfileName() const {
  return hasActiveProfile() ? QString::fromStdString(profile::model::NameOf(**profile_))
                            : QString();
}

QUrl HomePageModel::markUrl() const {
  const QUrl url = utils::ProgramAssetUrl(QStringLiteral("images/quarnvpn_mark.png"));
  // A URL that is not a local file gives an empty path, which does not exist, so it too ends as an
  // empty URL.
  return QFileInfo::exists(url.toLocalFile()) ? url : QUrl();
}

void HomePageModel::pressConnection() { core::logger::RunDetached(Press()); }

// Connected goes straight to the toggle. Any other enabled state needs an active profile and then
// the user's consent to the notice.
QCoro::Task<void> HomePageModel::Press() {
  if (!buttonEnabled()) co_return;
  const HomeSources* s = HomeSources::Bound();
  if (s == nullptr) co_return;
  // Expires when the model is destroyed, which can happen while a dialog is open.
  std::weak_ptr<bool> alive = alive_;
  if (!state_->Is(Kind::kConnected)) {
    if (!hasActiveProfile()) {
      auto dialog = core::router::dialog::DialogNotifier::Instance()->ShowNoActiveProfile();
      co_await std::move(dialog);
      auto sheet = ShowAddProfileSheet();
      co_await std::move(sheet);
      // The tap ends here even if a profile was just added; connecting takes another tap.
      co_return;
    }
    const bool notice_disabled = s->experimental_notice_disabled && s->experimental_notice_disabled();
    auto notice = core::router::dialog::DialogNotifier::Instance()->ShowExperimentalFeatureNotice(
        settings::data::ConfigOptions::hasExperimentalFeatures(), notice_disabled);
    const bool go_on = co_await std::move(notice);
    if (!go_on || !alive.lock()) co_return;
    // Read again, as the sources may have been rebound or unbound during the wait.
    s = HomeSources::Bound();
    if (s == nullptr) co_return;
  }
  if (s->toggle) s->toggle(true);
}

void HomePageModel::testDelay() { core::logger::RunDetached(TestDelay()); }

// Does nothing while the delay is none, but a delay of 0 still allows a test. After the wait the
// model is touched only if it still exists, since `logger()` belongs to it.
QCoro::Task<void> HomePageModel::TestDelay() {
  const HomeSources* s = HomeSources::Bound();
  if (s == nullptr || !s->url_test || !delay_) co_return;
  std::weak_ptr<bool> alive = alive_;
  auto test = s->url_test();
  const bool started = co_await std::move(test);
  if (!started && alive.lock()) {
    logger().Error("Error during URL test: the active groups did not come in time");
  }
}

void HomePageModel::runInsight(int index) {
  // The list may have shrunk since the view was drawn. The negative check comes before the cast,
  // which would turn -1 into a huge index.
  if (index < 0 || index >= static_cast<int>(insights_.size())) return;
  switch (insights_[static_cast<size_t>(index)].action) {
    case InsightAction::kAddProfile: openAddProfile(); return;
    case InsightAction::kConnect:
      // False marks a connect that did not come from the button, which passes true.
      if (const HomeSources* s = HomeSources::Bound(); s && s->toggle) s->toggle(false);
      return;
    case InsightAction::kOpenProxies: openRoute(QStringLiteral("proxies")); return;
  }
}

void HomePageModel::refreshCheck() {
  if (const HomeSources* s = HomeSources::Bound(); s && s->invalidate_check) s->invalidate_check();
}

void HomePageModel::openQuickSettings() { core::logger::RunDetached(ShowQuickSettingsSheet()); }

void HomePageModel::openAddProfile() { core::logger::RunDetached(ShowAddProfileSheet()); }

void HomePageModel::openRoute(const QString& name) {
  // Without a router the request is dropped.
  if (core::router::Router* router = core::router::GoRouterNotifer::Instance()->router()) {
    (void)router->goNamed(name);
  }
}

}  // namespace app::features::home
