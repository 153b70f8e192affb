/*
 * Builds the route tables and answers questions about them: which route a location matches, which
 * location a name stands for, and which link a location carries. Matching and naming walk the same
 * tree in opposite directions: Match splits a path and decodes its parameters, while
 * LocationOfName finds a route and encodes them back into a path. The functions work on their
 * arguments and keep no state between calls. A match holds pointers into the table it was given,
 * so that table must outlive it and stay unmodified.
 */
#include "app/core/router/routing_config.h"

#include <QStringList>
#include <QUrl>

namespace app::core::router {

namespace {

RouteDef Page(QString path, QString name, QString page,
              std::optional<TransitionType> transition = std::nullopt,
              std::vector<RouteDef> children = {}) {
  return RouteDef{std::move(path), std::move(name), std::move(page), transition,
                  std::move(children)};
}

// Empty parts are dropped, so "/home", "/home/" and "//home" all give the one segment "home", and
// "/" gives none.
QStringList Segments(const QString& path) { return path.split('/', Qt::SkipEmptyParts); }

// Matches `segments` against `route`, deepest first; fills `chain` and `params`.
bool MatchRoute(const RouteDef& route, const QStringList& segments,
                std::vector<const RouteDef*>& chain, QVariantMap& params) {
  // Paths are full at each level, so a child compares from the first segment again. For
  // "/settings/route-options/per-app-proxy" the settings root fits 1 of 3 segments, route-options
  // 2 of 3, and per-app-proxy all 3, which ends the search.
  const QStringList pattern = Segments(route.path);
  if (pattern.size() > segments.size()) return false;
  // Kept apart from params until the whole path has matched, so a branch that fails leaves nothing
  // behind there.
  QVariantMap found;
  for (qsizetype i = 0; i < pattern.size(); ++i) {
    if (pattern[i].startsWith(':')) {
      found.insert(pattern[i].mid(1), QUrl::fromPercentEncoding(segments[i].toUtf8()));
    } else if (pattern[i] != segments[i]) {
      return false;
    }
  }
  // Pushed before the children are tried, so the chain runs from the root down. If no child fits
  // it is popped again, and the caller can try the next route with the same chain.
  chain.push_back(&route);
  if (pattern.size() == segments.size()) {
    params.insert(found);
    return true;
  }
  for (const RouteDef& child : route.children) {
    if (MatchRoute(child, segments, chain, params)) {
      params.insert(found);
      return true;
    }
  }
  chain.pop_back();
  return false;
}

// Depth first in table order, so the first route of that name wins. The result points into
// `routes`.
const RouteDef* FindByName(const std::vector<RouteDef>& routes, const QString& name) {
  for (const RouteDef& route : routes) {
    if (route.name == name) return &route;
    if (const RouteDef* found = FindByName(route.children, name)) return found;
  }
  return nullptr;
}

}  // namespace

RoutingConfig LoadingConfig() {
  RoutingConfig config;
  config.loading = true;
  // This route stands outside the sections, so "/home" already matches while loading, with section
  // -1.
  config.top_level.push_back(Page("/home", "home", ""));
  config.redirect_limit = 5;
  return config;
}

// Sections and destinations are filled in step, index for index, and GetNameOfBranch repeats the
// same order on its own. A section added or moved here must change in all three.
RoutingConfig BuildRoutingConfig(bool is_mobile, bool has_any_profile) {
  RoutingConfig config;
  config.loading = false;
  config.is_mobile = is_mobile;
  config.show_profiles = !is_mobile && has_any_profile;
  const auto slide = TransitionType::kSlide;
  const auto fade = TransitionType::kFade;

  std::vector<RouteDef> home_children = {
      Page("/home/proxies", "proxies", "ProxiesOverviewPage", fade)};
  // Mobile has no profiles section, so the details page hangs below home. It keeps its name, so
  // navigation by name works in both layouts once the route is there.
  if (is_mobile) {
    home_children.push_back(
        Page("/home/profile-details/:id", "profileDetails", "ProfileDetailsPage", fade));
  }
  config.sections.push_back(Page("/home", "home", "HomePage", std::nullopt, home_children));
  config.destinations.push_back({"home", "pages.home.title", "power_settings_new"});

  if (config.show_profiles) {
    config.sections.push_back(
        Page("/profiles", "profiles", "ProfilesPage", std::nullopt,
             {Page("/profiles/:id", "profileDetails", "ProfileDetailsPage", fade)}));
    config.destinations.push_back({"profiles", "pages.profiles.title", "view_list"});
  }

  std::vector<RouteDef> settings_children = {
      Page("/settings/general", "general", "GeneralPage", slide),
      Page(
          "/settings/route-options", "routeOptions", "RouteOptionsPage", slide,
          {Page("/settings/route-options/per-app-proxy", "perAppProxy", "PerAppProxyPage", slide)}),
      Page("/settings/dns-options", "dnsOptions", "DnsOptionsPage", slide),
      Page("/settings/inbound-options", "inboundOptions", "InboundOptionsPage", slide),
      Page("/settings/tls-tricks", "tlsTricks", "TlsTricksPage", slide),
      Page("/settings/warp-options", "warpOptions", "WarpOptionsPage", slide),
  };
  // These two are sections of their own on larger layouts; here they become settings pages under
  // the same names.
  if (is_mobile) {
    settings_children.push_back(Page("/settings/logs", "logs", "LogsPage", slide));
    settings_children.push_back(Page("/settings/about", "about", "AboutPage", slide));
  }
  config.sections.push_back(
      Page("/settings", "settings", "SettingsPage", std::nullopt, settings_children));
  config.destinations.push_back({"settings", "pages.settings.title", "settings"});

  if (!is_mobile) {
    config.sections.push_back(Page("/logs", "logs", "LogsPage"));
    config.destinations.push_back({"logs", "pages.logs.title", "description"});
    config.sections.push_back(Page("/about", "about", "AboutPage"));
    config.destinations.push_back({"about", "pages.about.title", "info"});
  }
  config.top_level.push_back(Page("/intro", "intro", "IntroPage"));
  return config;
}

QString GetNameOfBranch(bool is_mobile, bool show_profiles, int index) {
  QStringList names;
  if (is_mobile) {
    names = {"home", "settings"};
  } else {
    names = {"home"};
    if (show_profiles) names << "profiles";
    names << "settings"
          << "logs"
          << "about";
  }
  return index >= 0 && index < names.size() ? names[index] : QString();
}

QString PathOf(const QString& location) {
  qsizetype end = location.size();
  // Whichever mark comes first ends the path: "/a?x#y" and "/a#y?x" both give "/a".
  for (QChar stop : {QChar('?'), QChar('#')}) {
    const qsizetype at = location.indexOf(stop);
    if (at >= 0 && at < end) end = at;
  }
  QString path = location.left(end);
  return path.isEmpty() ? QStringLiteral("/") : path;
}

std::optional<QString> UrlParameterOf(const QString& location) {
  const qsizetype question = location.indexOf('?');
  if (question < 0) return std::nullopt;
  QString query = location.mid(question + 1);
  if (const qsizetype hash = query.indexOf('#'); hash >= 0) query.truncate(hash);
  // Splitting comes before decoding, so an encoded "&" (%26) stays inside its value. The first
  // "url=" wins, and one with nothing after it gives an empty string, not none.
  for (const QString& pair : query.split('&')) {
    if (pair.startsWith(QLatin1String("url="))) {
      return QUrl::fromPercentEncoding(pair.mid(4).toUtf8());
    }
  }
  return std::nullopt;
}

bool IsLinkScheme(const QString& location) {
  static const QStringList kSchemes = {"quarnvpn", "v2ray",     "v2rayn", "v2rayng",
                                       "clash",    "clashmeta", "tarvex"};
  const qsizetype colon = location.indexOf(':');
  if (colon <= 0) return false;
  return kSchemes.contains(location.left(colon).toLower());
}

// Sections are tried before the top-level routes, and the index of the first that fits becomes the
// section. One chain and one parameter map serve all the tries, which relies on MatchRoute leaving
// them as they were when it fails.
std::optional<RouteMatch> Match(const RoutingConfig& config, const QString& location) {
  const QStringList segments = Segments(PathOf(location));
  RouteMatch match;
  for (size_t i = 0; i < config.sections.size(); ++i) {
    if (MatchRoute(config.sections[i], segments, match.chain, match.params)) {
      match.section = static_cast<int>(i);
      match.path = PathOf(location);
      return match;
    }
  }
  for (const RouteDef& route : config.top_level) {
    if (MatchRoute(route, segments, match.chain, match.params)) {
      match.path = PathOf(location);
      return match;
    }
  }
  return std::nullopt;
}

std::optional<QString> LocationOfName(const RoutingConfig& config, const QString& name,
                                      const QVariantMap& params) {
  const RouteDef* route = FindByName(config.sections, name);
  if (!route) route = FindByName(config.top_level, name);
  if (!route) return std::nullopt;
  QStringList out;
  for (const QString& segment : Segments(route->path)) {
    if (segment.startsWith(':')) {
      const QString value = params.value(segment.mid(1)).toString();
      // An empty value is refused like a missing one: "/profiles/" would lose its last segment in
      // matching and open the profiles root.
      if (value.isEmpty()) return std::nullopt;
      // Encoding keeps a "/" in the value from splitting it into two segments: "a/b" becomes
      // "a%2Fb".
      out << QString::fromUtf8(QUrl::toPercentEncoding(value));
    } else {
      out << segment;
    }
  }
  return "/" + out.join('/');
}

}  // namespace app::core::router
