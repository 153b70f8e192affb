#pragma once

// The route table: one shell route whose sections keep their own pages, and the intro page
// outside it. It is rebuilt for the layout class (mobile or larger) and for whether any profile
// exists; until the first width is known it is the loading table, one empty "/home".
//
// Paths are full ("/settings/route-options/per-app-proxy"); a segment ":id" is a parameter.
// Pages are named by the screen that draws them ("HomePage"), which the views look up.

#include <QString>
#include <QVariantMap>

#include <optional>
#include <vector>

namespace app::core::router {

enum class TransitionType { kSlide, kFade };

struct RouteDef {
  QString path;
  QString name;
  QString page;
  // Sub-routes slide or fade in; section roots and the intro page have no transition.
  std::optional<TransitionType> transition;
  std::vector<RouteDef> children;
};

// One destination of the navigation: the section's focus-scope key, its label's text key and
// its Material icon.
struct ShellRouteAction {
  QString key;
  QString label_key;
  QString icon;
};

struct RoutingConfig {
  bool loading = true;
  bool is_mobile = false;
  bool show_profiles = false;
  // The shell's sections in order (each a root route with its sub-routes).
  std::vector<RouteDef> sections;
  // Routes outside the shell.
  std::vector<RouteDef> top_level;
  std::vector<ShellRouteAction> destinations;
  int redirect_limit = 5;
};

RoutingConfig LoadingConfig();
RoutingConfig BuildRoutingConfig(bool is_mobile, bool has_any_profile);

// The focus-scope key of section `index`: on mobile "home", "settings"; otherwise "home",
// "profiles" (only with profiles shown), "settings", "logs", "about". Empty past the end.
QString GetNameOfBranch(bool is_mobile, bool show_profiles, int index);

// A location matched against a table: the routes from the section root (or top-level route)
// down to the matched one, the path parameters and the section (-1 outside the shell).
struct RouteMatch {
  std::vector<const RouteDef*> chain;
  QVariantMap params;
  int section = -1;
  // The matched path, without query.
  QString path;
  const RouteDef& route() const { return *chain.back(); }
};

// The path of a location: before its query or fragment; "" counts as "/".
QString PathOf(const QString& location);
// The decoded value of the query parameter "url", or none.
std::optional<QString> UrlParameterOf(const QString& location);

std::optional<RouteMatch> Match(const RoutingConfig& config, const QString& location);
// The location of the route `name` with `params` filled in, or none when the table has no such
// route (or a parameter is missing).
std::optional<QString> LocationOfName(const RoutingConfig& config, const QString& name,
                                      const QVariantMap& params = {});

// The link schemes that arrive as whole locations.
bool IsLinkScheme(const QString& location);

}  // namespace app::core::router
