/*
 * Turns the notifier's state into values QML can read and the page's actions into calls on the
 * notifier. `Bind` must run before a page model is constructed, because the constructor takes its
 * listener from the shared binding and does not try again. After that `stateChanged` leads to
 * `Refresh`, which refills the tiles and emits `changed`, so that the properties are read anew.
 * Actions run detached, and their outcome comes back through the same signal rather than as a
 * result.
 */
#include "app/features/proxy/proxies_page_model.h"

#include <QUrl>
#include <QVariantMap>

#include "app/core/logger/logger_controller.h"
#include "app/core/router/adaptive_layout/page_registry.h"
#include "app/core/router/dialog/dialog_notifier.h"
#include "app/features/proxy/proxy_presentation.h"

namespace app::features::proxy {
namespace {

struct Binding {
  ProxiesOverviewProvider* provider = nullptr;
  std::shared_ptr<const core::localization::Translations> translations;
  utils::UriLauncher launcher;
};

// A function-local static, so the binding is built at its first use and shared by all page models
// of the process.
Binding& Bound() {
  static Binding binding;
  return binding;
}

// English stands in when no translations are bound, so callers get a valid reference either way.
const core::localization::Translations& Texts() {
  static const auto english = core::localization::Translations::CreateEnglish();
  return Bound().translations ? *Bound().translations : *english;
}

// Failures are logged by the notifier; the page shows nothing more.
QCoro::Task<void> Ignore(QCoro::Task<std::optional<ProxyFailure>> task) { (void)co_await task; }

// The map is taken by value: the coroutine runs detached and keeps its own copy after the caller
// has returned.
QCoro::Task<void> ShowDialog(QVariantMap info) {
  co_await core::router::dialog::DialogNotifier::Instance()->ShowProxyInfo(std::move(info));
}

QCoro::Task<void> Launch(QUrl url, utils::UriLauncher launcher) {
  co_await utils::UriUtils::TryLaunch(std::move(url), std::move(launcher));
}

}  // namespace

void RegisterProxiesPage() {
  core::router::adaptive_layout::PageRegistry::Instance()->registerPage(
      QStringLiteral("ProxiesOverviewPage"),
      QUrl(QStringLiteral("qrc:/qt-project.org/imports/QuarnVPN/Proxy/ProxiesOverviewPage.qml")));
  core::router::dialog::DialogNotifier::Instance()->registerComponent(
      QStringLiteral("proxyInfo"),
      QUrl(QStringLiteral("qrc:/qt-project.org/imports/QuarnVPN/Proxy/ProxyInfoDialog.qml")));
}

void ProxiesPageModel::Bind(ProxiesOverviewProvider* provider,
                            std::shared_ptr<const core::localization::Translations> translations,
                            utils::UriLauncher launcher) {
  Bound() = Binding{provider, std::move(translations), std::move(launcher)};
}

ProxiesPageModel::ProxiesPageModel(QObject* parent) : QObject(parent) {
  // Without a provider the model stays unconnected: `status` gives "loading", the sort index is -1
  // and the actions do nothing.
  if (Bound().provider == nullptr) return;
  listener_ = Bound().provider->Listen();
  connections_.push_back(connect(&listener_->notifier(), &ProxiesOverviewNotifier::stateChanged,
                                 this, [this] { Refresh(); }));
  // This announces the new sort index at once; the reordered tiles follow through `stateChanged`
  // when the notifier has rebuilt.
  connections_.push_back(connect(Bound().provider->sort(), &ProxiesSortNotifier::changed, this,
                                 [this] { emit changed(); }));
  // A notifier still alive from an earlier page may hold data already and need not signal again,
  // so its present state is read here.
  Refresh();
}

ProxiesPageModel::~ProxiesPageModel() {
  // Qt would cut these connections only in the base destructor, after the members are gone; until
  // then a signal could reach `Refresh` with `list_` already destroyed.
  for (const auto& c : connections_) disconnect(c);
}

ProxiesOverviewNotifier* ProxiesPageModel::notifier() const {
  return listener_ ? &listener_->notifier() : nullptr;
}

void ProxiesPageModel::Refresh() {
  const auto* n = notifier();
  // The notifier keeps its last group while loading or in error, so the kind is tested too; in
  // those states the list model gets null.
  const bool data = n && n->state().kind == ProxiesOverviewState::Kind::kData && n->state().group;
  list_.SetGroup(data ? &*n->state().group : nullptr);
  emit changed();
}

QString ProxiesPageModel::status() const {
  const auto* n = notifier();
  if (!n) return QStringLiteral("loading");
  switch (n->state().kind) {
    case ProxiesOverviewState::Kind::kLoading: return QStringLiteral("loading");
    case ProxiesOverviewState::Kind::kError: return QStringLiteral("error");
    case ProxiesOverviewState::Kind::kData: break;
  }
  // Data without a group means that the core answered but listed none, which the page shows as
  // "empty".
  return n->state().group ? QStringLiteral("data") : QStringLiteral("empty");
}

QString ProxiesPageModel::errorText() const {
  const auto* n = notifier();
  if (!n || !n->state().failure) return {};
  return n->state().failure->Present(Texts()).type;
}

QString ProxiesPageModel::groupTag() const {
  const auto* n = notifier();
  if (!n || !n->state().group) return {};
  // The tag is read as a view, which need not end in a zero byte, so its length is passed along.
  const std::string_view group_tag = n->state().group->tag;
  return QString::fromUtf8(group_tag.data(), group_tag.size());
}

int ProxiesPageModel::sortIndex() const {
  if (!Bound().provider || !Bound().provider->sort()) return -1;
  // The enum's number serves as the menu index. This holds because `kProxiesSorts`, which also
  // fills `sortChoices` and is indexed by `setSort`, lists the values in enum order: `kDelay` is 2
  // in all three.
  return static_cast<int>(Bound().provider->sort()->state());
}

QStringList ProxiesPageModel::sortChoices() const {
  QStringList out;
  for (ProxiesSort sort : kProxiesSorts) out << PresentSort(sort, Texts());
  return out;
}

int ProxyVisuals::columns(double width) const { return GridColumns(width); }

QColor ProxyVisuals::delayColor(int level, bool dark) const {
  return DelayColor(static_cast<DelayLevel>(level), dark);
}

QColor ProxyVisuals::organisationColor(const QString& organisation) const {
  const auto badge = OrganisationBadgeOf(organisation.toStdString());
  return badge ? badge->color : QColor(Qt::transparent);
}

// Uses the same lookup as `organisationColor`, so an organisation without a badge gets an empty
// key along with the transparent colour.
QString ProxyVisuals::organisationKey(const QString& organisation) const {
  const auto badge = OrganisationBadgeOf(organisation.toStdString());
  return badge ? QString::fromUtf8(badge->key.data(), badge->key.size()) : QString();
}

QString ProxyVisuals::flagSource(const QString& country_code) const {
  return CountryFlagSource(country_code.toStdString());
}

void ProxiesPageModel::select(const QString& tag) {
  auto* n = notifier();
  if (!n || !n->state().group) return;
  // Both tags are passed as strings of their own, because the group's rows can be replaced while
  // the request is under way.
  core::logger::RunDetached(Ignore(n->ChangeProxy(std::string(n->state().group->tag), tag.toStdString())));
}

void ProxiesPageModel::testDelay() {
  if (auto* n = notifier()) core::logger::RunDetached(Ignore(n->UrlTest()));
}

void ProxiesPageModel::setSort(int index) {
  if (!Bound().provider || !Bound().provider->sort()) return;
  // Valid indexes are 0 to 3; anything else, such as the -1 of `sortIndex`, is ignored and stores
  // nothing.
  if (index < 0 || index >= static_cast<int>(std::size(kProxiesSorts))) return;
  Bound().provider->sort()->Update(kProxiesSorts[index]);
}

// Finds the first member with that tag, also in a group kept through loading or an error. The
// pointer leads into the notifier's state and holds until the next state change, so callers use it
// at once and do not store it.
const OutboundRow* ProxiesPageModel::Member(const QString& tag) const {
  const auto* n = notifier();
  if (!n || !n->state().group) return nullptr;
  const std::string wanted = tag.toStdString();
  for (const auto& item : n->state().group->items) {
    if (item.tag == wanted) return &item;
  }
  return nullptr;
}

QVariantList ProxiesPageModel::infoRows(const QString& tag) const {
  QVariantList out;
  const auto* member = Member(tag);
  if (!member) return out;
  for (const InfoRow& row : OutboundInfoRows(*member, Texts())) {
    out.push_back(QVariantMap{{"label", row.label}, {"value", row.value},
                              {"location", row.location}});
  }
  return out;
}

QString ProxiesPageModel::infoTitle(const QString& tag) const {
  const auto* member = Member(tag);
  return member ? QString::fromUtf8(member->tag_display.data(), member->tag_display.size())
                : QString();
}

void ProxiesPageModel::openLocation(const QString& tag) {
  const auto* member = Member(tag);
  if (!member) return;
  // The address is computed before the coroutine starts, so nothing refers to the member once the
  // launch is waiting.
  core::logger::RunDetached(
      Launch(MapUrl(member->ipinfo.latitude, member->ipinfo.longitude), Bound().launcher));
}

void ProxiesPageModel::showInfo(const QString& tag) {
  const auto* member = Member(tag);
  if (!member) return;
  // The dialog gets a snapshot: later lists do not change the rows it shows.
  const QVariantMap info = {
      {"title", QString::fromUtf8(member->tag_display.data(), member->tag_display.size())},
      {"rows", infoRows(tag)},
      {"mapUrl", MapUrl(member->ipinfo.latitude, member->ipinfo.longitude).toString()}};
  core::logger::RunDetached(ShowDialog(info));
}

}  // namespace app::features::proxy
