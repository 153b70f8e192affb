/*
 * Resolves locations to a chain of routes and keeps the current one. Navigation calls, a new
 * configuration, a delivered link and a finished intro all end in `Resolve`, which follows
 * redirects, hands found links to the add-profile sheet, matches the result and signals a change.
 * `RoutingConfigNotifier` rebuilds the route table when the breakpoint or the existence of
 * profiles changes, and `GoRouterNotifer` feeds that table to the one router. Matches point into
 * the table, so a match must not outlive it.
 */
#include "app/core/router/router.h"

#include <QJSEngine>
#include <QTimer>
#include <QUrl>

#include "app/core/logger/logger.h"

namespace app::core::router {

namespace {

const logger::Logger& Log() {
  static const logger::Logger logger("GoRouter");
  return logger;
}

QString TransitionName(const std::optional<TransitionType>& transition) {
  if (!transition) return QString();
  return *transition == TransitionType::kSlide ? QStringLiteral("slide") : QStringLiteral("fade");
}

// The location of `route` with the match's parameters.
QString Fill(const RouteDef& route, const QVariantMap& params) {
  // Replaces each ":name" segment by its parameter, percent-encoded so that a slash in a value
  // cannot start a new segment. "/profiles/:id" with id "a b" gives "/profiles/a%20b", and "/"
  // stays "/".
  QStringList out;
  for (const QString& segment : route.path.split('/', Qt::SkipEmptyParts)) {
    out << (segment.startsWith(':') ? QString::fromUtf8(QUrl::toPercentEncoding(
                                          params.value(segment.mid(1)).toString()))
                                    : segment);
  }
  return "/" + out.join('/');
}

}  // namespace

// Decides one redirect step; `Resolve` repeats it until the location stays the same. A link is
// taken from the location itself, else from `pending_link`, else from the location's url
// parameter. The function's one side effect is clearing `pending_link` when it uses it.
RedirectResult Redirect(const QString& location, bool intro_completed, QString& pending_link,
                        const RoutingConfig& config) {
  // Nothing is consumed while loading, so a pending link waits for the real configuration.
  if (config.loading) return {};
  std::optional<QString> link;
  if (IsLinkScheme(location)) {
    link = location;
  } else if (!pending_link.isEmpty()) {
    link = pending_link;
    pending_link.clear();
  } else {
    link = UrlParameterOf(location);
  }
  if (!intro_completed) {
    if (!link) return {QStringLiteral("/intro"), std::nullopt};
    // The link travels inside the intro's own location. Once the intro is completed, the next
    // `Resolve` finds it there through `UrlParameterOf` and passes it on with "/home".
    return {"/intro?url=" + QString::fromUtf8(QUrl::toPercentEncoding(*link)), std::nullopt};
  }
  const bool on_intro = !IsLinkScheme(location) && PathOf(location) == QLatin1String("/intro");
  // A completed intro is left for home, and so is a location that brought a link. Anything else
  // stays where it is.
  if (!on_intro && !link) return {};
  return {QStringLiteral("/home"), link};
}

Router::Router(const QString& initial_route, QObject* parent) : QObject(parent) {
  const QString initial = initial_route.isEmpty() ? QStringLiteral("/") : initial_route;
  location_ = initial == QLatin1String("/") ? QStringLiteral("/home") : initial;
  Resolve(location_);
}

void Router::SetIntroCompletedSource(IntroCompletedSource source) {
  intro_source_ = std::move(source);
}

// `read` and `write` are checked separately; without them the flag lives in memory and is lost at
// exit.
bool Router::introCompleted() const {
  return intro_source_.read ? intro_source_.read() : intro_completed_memory_;
}

void Router::setIntroCompleted(bool completed) {
  if (intro_source_.write) {
    intro_source_.write(completed);
  } else {
    intro_completed_memory_ = completed;
  }
  // Redirects depend on this flag, so the current location is judged again. This is what leaves
  // "/intro" after completion.
  refresh();
}

void Router::SetConfig(RoutingConfig config) {
  // The match points into the old table.
  match_.reset();
  config_ = std::move(config);
  for (auto it = section_locations_.begin(); it != section_locations_.end();) {
    // A remembered location that the new table cannot match would lead to the error page when its
    // section is selected.
    it = Match(config_, it.value()) ? std::next(it) : section_locations_.erase(it);
  }
  // With no match left, this signals a location change even if the location is the same, so the
  // pages are rebuilt from the new table.
  Resolve(location_);
  emit configChanged();
}

QString Router::routeName() const { return match_ ? match_->route().name : QString(); }

QVariantList Router::pages() const {
  QVariantList pages;
  if (!match_ || config_.loading) return pages;
  // Runs from the outermost route to the current one. Each page gets the parameters of the whole
  // match, not just those of its own segment.
  for (const RouteDef* route : match_->chain) {
    pages << QVariantMap{{"path", Fill(*route, match_->params)},
                         {"name", route->name},
                         {"page", route->page},
                         {"params", match_->params},
                         {"transition", TransitionName(route->transition)}};
  }
  return pages;
}

QVariantList Router::destinations() const {
  QVariantList list;
  for (const ShellRouteAction& action : config_.destinations) {
    list << QVariantMap{{"key", action.key}, {"labelKey", action.label_key}, {"icon", action.icon}};
  }
  return list;
}

void Router::go(const QString& location) { Resolve(location); }

// True means that the name is known; a redirect may still lead elsewhere.
bool Router::goNamed(const QString& name, const QVariantMap& params) {
  auto location = LocationOfName(config_, name, params);
  if (!location) {
    Log().Warning("no route named [" + name.toStdString() + "]");
    return false;
  }
  Resolve(*location);
  return true;
}

// Goes to the parent route in the chain, not to the location visited before. False tells the
// caller that there was nothing to go back to.
bool Router::back() {
  if (!match_ || error_) return false;
  if (match_->chain.size() == 1) {
    if (match_->route().name == QLatin1String("settings")) return goNamed("home");
    return false;
  }
  Resolve(Fill(*match_->chain[match_->chain.size() - 2], match_->params));
  return true;
}

void Router::selectDestination(int index) {
  if (index < 0 || index >= static_cast<int>(config_.sections.size())) return;
  const QString root = config_.sections[index].path;
  // Selecting the current section returns to its root; another section reopens where it was last
  // left, or at its root on the first visit.
  if (index == section()) {
    Resolve(root);
  } else {
    Resolve(section_locations_.value(root, root));
  }
}

void Router::deliverLink(const QString& link) {
  // The link is stored first and picked up by the redirect that `refresh` triggers. While the
  // configuration is loading it stays pending.
  SetPendingLink(link);
  refresh();
}

void Router::refresh() {
  emit refreshed();
  Resolve(location_);
}

QString Router::branchName(int index) const {
  return GetNameOfBranch(config_.is_mobile, config_.show_profiles, index);
}

void Router::SetPendingLink(const QString& link) {
  if (link == pending_link_) return;
  pending_link_ = link;
  emit pendingLinkChanged();
}

void Router::Resolve(const QString& location) {
  QString current = location;
  // `Redirect` clears the pending link through a reference without a signal, so the change is
  // detected by comparison and signalled after the loop.
  const QString pending_before = pending_link_;
  std::vector<QString> links;
  for (int redirects = 0;; ++redirects) {
    RedirectResult step = Redirect(current, introCompleted(), pending_link_, config_);
    // One navigation can yield two links. With the intro completed and "b" pending, going to link
    // "a" gives "/home" with "a"; the next step at "/home" takes "b" and ends the loop.
    if (step.link_for_sheet) links.push_back(*step.link_for_sheet);
    if (!step.result || *step.result == current) break;
    // With a limit of 5, five redirects are followed and a sixth shows the error page.
    if (redirects == config_.redirect_limit) {
      Log().Warning("too many redirects for [" + location.toStdString() + "]");
      if (pending_link_ != pending_before) emit pendingLinkChanged();
      ShowError(current);
      return;
    }
    current = *step.result;
  }
  if (pending_link_ != pending_before) emit pendingLinkChanged();
  for (const QString& link : links) {
    // Deferred to the event loop, so the sheet is requested after the location has settled. The
    // timer is dropped if the router is destroyed first.
    QTimer::singleShot(0, this, [this, link] { emit addProfileRequested(link, true); });
  }
  auto match = Match(config_, current);
  if (!match) {
    ShowError(current);
    return;
  }
  // Resolving the same location against the same table gives no signal, so a plain refresh does
  // not rebuild the pages.
  const bool changed = error_ || current != location_ || !match_ || match_->chain != match->chain;
  location_ = current;
  match_ = std::move(match);
  error_ = false;
  if (match_->section >= 0) {
    // Keyed by the section's root path and not its index, because indexes can shift when the table
    // changes. `selectDestination` looks it up by the same path.
    section_locations_[config_.sections[match_->section].path] = location_;
  }
  if (changed) emit locationChanged();
}

void Router::ShowError(const QString& location) {
  location_ = location;
  match_.reset();
  error_ = true;
  emit locationChanged();
  // The error page goes home once its frame is drawn.
  QTimer::singleShot(0, this, [this] {
    // A navigation that succeeded before the timer fired has cleared `error_` and must not be
    // overridden.
    if (error_) goNamed("home");
  });
}

RoutingConfigNotifier::RoutingConfigNotifier(ActiveBreakpointNotifier* breakpoint, QObject* parent)
    : QObject(parent), breakpoint_(breakpoint) {
  connect(breakpoint_, &ActiveBreakpointNotifier::changed, this, &RoutingConfigNotifier::Rebuild);
  Rebuild();
}

void RoutingConfigNotifier::SetHasAnyProfile(bool has_any_profile) {
  if (has_any_profile == has_any_profile_) return;
  has_any_profile_ = has_any_profile;
  Rebuild();
}

void RoutingConfigNotifier::Rebuild() {
  const std::optional<bool> is_mobile = breakpoint_->isMobileBreakpoint();
  // An unknown breakpoint gives the loading configuration, which holds back redirects and pages.
  RoutingConfig next =
      is_mobile ? BuildRoutingConfig(*is_mobile, has_any_profile_) : LoadingConfig();
  // These three fields cover the inputs of the table, so equal fields mean an equal table.
  // Skipping it keeps the router from dropping its match when, say, a resize stays within one
  // breakpoint.
  if (next.loading == value_.loading && next.is_mobile == value_.is_mobile &&
      next.show_profiles == value_.show_profiles) {
    return;
  }
  value_ = std::move(next);
  emit changed();
}

GoRouterNotifer::GoRouterNotifer(RoutingConfigNotifier* config, const QString& initial_route,
                                 QObject* parent)
    : QObject(parent), config_(config), router_(new Router(initial_route, this)) {
  // The router needs the present table at once, since `changed` reports later ones only.
  router_->SetConfig(config_->value());
  connect(config_, &RoutingConfigNotifier::changed, router_,
          [this] { router_->SetConfig(config_->value()); });
}

GoRouterNotifer* GoRouterNotifer::Instance(const QString& initial_route) {
  static auto* config = new RoutingConfigNotifier(ActiveBreakpointNotifier::Instance());
  // Statics are initialised once, so `initial_route` counts in the first call alone. A start route
  // has to be passed before QML reaches `create`.
  static auto* instance = new GoRouterNotifer(config, initial_route);
  return instance;
}

GoRouterNotifer* GoRouterNotifer::create(QQmlEngine*, QJSEngine*) {
  // Keeps the QML engine from deleting an instance that C++ code shares.
  QJSEngine::setObjectOwnership(Instance(), QJSEngine::CppOwnership);
  return Instance();
}

}  // namespace app::core::router
