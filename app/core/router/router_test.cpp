/*
 * Checks the routing stack from the width classes up to the router: the tables built for each
 * layout, the lookups in them, and the redirect, back and section behaviour. Most router tests go
 * through Shell, which joins a breakpoint, a table notifier and a router, so that a new width or a
 * first profile travels through the notifier into the router before the location is checked. The
 * sheet request and the move home from an error come after the event loop has run, so those tests
 * call Frame() between acting and checking.
 */
#include "app/core/router/router.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

namespace app::core::router {
namespace {

QStringList Keys(const Router& router) {
  QStringList keys;
  for (const QVariant& d : router.destinations()) keys << d.toMap().value("key").toString();
  return keys;
}

// The page stack from the section root down to the page on top, in that order.
QStringList PagePaths(const Router& router) {
  QStringList paths;
  for (const QVariant& p : router.pages()) paths << p.toMap().value("path").toString();
  return paths;
}

// A router over the app-wide pieces of its own: breakpoint, table and a recorder of the
// add-profile sheet's requests.
struct Shell {
  // A width of 0 leaves the breakpoint without a value, so the router stays on the loading table.
  // The intro flag and the recorder are set up before the width is delivered, so the first real
  // table already resolves with both in place.
  explicit Shell(double width = 1000, bool intro = true, const QString& initial = {})
      : config(&breakpoint), go_router(&config, initial) {
    router()->setIntroCompleted(intro);
    QObject::connect(router(), &Router::addProfileRequested,
                     [this](const QString& url, bool external) {
                       sheets << url;
                       EXPECT_TRUE(external);
                     });
    if (width > 0) breakpoint.updateWidth(width);
  }
  Router* router() { return go_router.router(); }
  // Lets the after-frame work run (the sheet, the error page's move home).
  void Frame() {
    // Several passes leave room for work that itself posts more work.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }

  // The order matters: config points at breakpoint and go_router at config, so each is built after
  // what it uses and destroyed before it.
  ActiveBreakpointNotifier breakpoint{nullptr};
  RoutingConfigNotifier config;
  GoRouterNotifer go_router;
  QStringList sheets;
};

// A limit belongs to the wider class: 599.5 is still mobile and 600 is tablet, 839 is tablet and
// 840 is desktop.
TEST(Breakpoint, WidthsAndText) {
  struct Case {
    double width;
    Breakpoints breakpoint;
  } cases[] = {{0, Breakpoints::kMobile},     {368, Breakpoints::kMobile},
               {599.5, Breakpoints::kMobile}, {600, Breakpoints::kTablet},
               {839, Breakpoints::kTablet},   {840, Breakpoints::kDesktop},
               {2000, Breakpoints::kDesktop}};
  for (const Case& c : cases) EXPECT_EQ(Breakpoint(c.width).breakpoint(), c.breakpoint) << c.width;
  EXPECT_EQ(Breakpoint(500).ToString(), "Breakpoint{name: mobile, width: 500}");
  EXPECT_TRUE(Breakpoint(900).isDesktop());
}

TEST(ActiveBreakpointNotifier, WakesListenersOnlyOnChange) {
  ActiveBreakpointNotifier notifier(nullptr);
  // Before the first width there is no answer, which is not the same as false.
  EXPECT_EQ(notifier.isMobileBreakpoint(), std::nullopt);
  QSignalSpy changed(&notifier, &ActiveBreakpointNotifier::changed);
  notifier.updateWidth(500);
  notifier.updateWidth(550);
  // 500 gives the first class and signals; 550 is still mobile and stays silent.
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(notifier.isMobileBreakpoint(), true);
  notifier.updateWidth(700);
  notifier.updateWidth(900);
  // 700 enters tablet and 900 enters desktop, so two signals join the first one, although the
  // mobile answer is false for both.
  EXPECT_EQ(changed.count(), 3);
  EXPECT_EQ(notifier.isMobileBreakpoint(), false);
}

TEST(RoutingConfig, TablesByLayoutAndProfiles) {
  struct Case {
    bool mobile, profiles;
    QStringList branches;
  } cases[] = {
      {false, false, {"home", "settings", "logs", "about"}},
      {false, true, {"home", "profiles", "settings", "logs", "about"}},
      {true, false, {"home", "settings"}},
      {true, true, {"home", "settings"}},
  };
  for (const Case& c : cases) {
    RoutingConfig config = BuildRoutingConfig(c.mobile, c.profiles);
    QStringList names;
    // Walks the indices until the empty name past the end, which checks that the branch names,
    // destinations and sections agree position by position. It passes config.show_profiles, not
    // c.profiles, because on mobile the first stays false even when profiles exist.
    for (int i = 0; GetNameOfBranch(c.mobile, config.show_profiles, i) != ""; ++i) {
      names << GetNameOfBranch(c.mobile, config.show_profiles, i);
      EXPECT_EQ(config.destinations[i].key, names.back());
      EXPECT_EQ(config.sections[i].name, names.back());
    }
    EXPECT_EQ(names, c.branches);
  }
}

TEST(RoutingConfig, NamesReachTheirPaths) {
  const RoutingConfig desktop = BuildRoutingConfig(false, true);
  const RoutingConfig mobile = BuildRoutingConfig(true, true);
  const RoutingConfig bare = BuildRoutingConfig(false, false);
  EXPECT_EQ(LocationOfName(desktop, "profileDetails", {{"id", "a b"}}), "/profiles/a%20b");
  // The same name leads below home here, as the mobile table has no profiles section.
  EXPECT_EQ(LocationOfName(mobile, "profileDetails", {{"id", "x"}}), "/home/profile-details/x");
  // No location for two different reasons: the bare table lacks the route, and the next call
  // leaves out the id.
  EXPECT_EQ(LocationOfName(bare, "profileDetails", {{"id", "x"}}), std::nullopt);
  EXPECT_EQ(LocationOfName(desktop, "profileDetails"), std::nullopt);
  EXPECT_EQ(LocationOfName(desktop, "perAppProxy"), "/settings/route-options/per-app-proxy");
  EXPECT_EQ(LocationOfName(mobile, "about"), "/settings/about");
  EXPECT_EQ(LocationOfName(desktop, "about"), "/about");

  // The query takes no part in matching. The chain is the profiles root and its details child,
  // hence 2, and profiles comes after home, hence section 1.
  auto match = Match(desktop, "/profiles/a%20b?x=1");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->params.value("id").toString(), "a b");
  EXPECT_EQ(match->section, 1);
  EXPECT_EQ(match->chain.size(), 2u);
  EXPECT_EQ(match->route().transition, TransitionType::kFade);
  EXPECT_EQ(Match(desktop, "/settings/general")->route().transition, TransitionType::kSlide);
  EXPECT_EQ(Match(desktop, "/settings")->route().transition, std::nullopt);
  EXPECT_FALSE(Match(desktop, "/nowhere"));
  // Settings and general both fit, but a third segment is left that no child takes, and a partial
  // match counts as none.
  EXPECT_FALSE(Match(desktop, "/settings/general/more"));
  EXPECT_EQ(Match(desktop, "/intro")->section, -1);
}

TEST(Router, LoadingTableUntilTheFirstWidth) {
  Shell shell(0, false, "/");
  EXPECT_TRUE(shell.router()->loading());
  EXPECT_EQ(shell.router()->location(), "/home");
  EXPECT_TRUE(shell.router()->pages().isEmpty());
  // The new table makes the router resolve "/home" again, and this time the intro gate applies.
  shell.breakpoint.updateWidth(1000);
  EXPECT_FALSE(shell.router()->loading());
  EXPECT_EQ(shell.router()->location(), "/intro");
}

TEST(Router, IntroGateKeepsTheLinkUntilCompleted) {
  Shell shell(1000, false);
  // The link holds characters that mean something in a query (&, #, + and %), so it survives only
  // when encoded whole as one value.
  const QString link = "vless://id@host:443?a=1&b=2+3#name%20x";
  shell.router()->go("/settings/dns-options");
  EXPECT_EQ(shell.router()->location(), "/intro");
  shell.router()->deliverLink(link);
  EXPECT_EQ(shell.router()->location(),
            "/intro?url=" + QString::fromUtf8(QUrl::toPercentEncoding(link)));
  EXPECT_TRUE(shell.router()->location().contains("%26"));
  EXPECT_TRUE(shell.router()->location().contains("%23"));
  EXPECT_TRUE(shell.router()->location().contains("%2B"));
  // The % of the link's own "%20" is encoded too, giving "%2520", so one decoding returns the link
  // exactly as it came.
  EXPECT_TRUE(shell.router()->location().contains("%25"));
  // The link has moved from the pending slot into the location, which carries it until the intro
  // is completed.
  EXPECT_EQ(shell.router()->pendingLink(), "");
  shell.Frame();
  EXPECT_TRUE(shell.sheets.isEmpty());

  shell.router()->setIntroCompleted(true);
  // Completing the intro resolves the current location again; its url parameter is found there, so
  // the user goes home and the link goes to the sheet.
  EXPECT_EQ(shell.router()->location(), "/home");
  shell.Frame();
  EXPECT_EQ(shell.sheets, QStringList{link});
  // A later refresh opens nothing again.
  shell.router()->refresh();
  shell.Frame();
  EXPECT_EQ(shell.sheets.size(), 1);
}

TEST(Router, LinksWithTheIntroDone) {
  Shell shell;
  shell.router()->go("/settings/dns-options");
  shell.router()->deliverLink("ss://YWVzOnBhc3M@h:1#a&b");
  EXPECT_EQ(shell.router()->location(), "/home");
  EXPECT_EQ(shell.router()->pendingLink(), "");
  shell.Frame();
  EXPECT_EQ(shell.sheets, QStringList{"ss://YWVzOnBhc3M@h:1#a&b"});

  // Encoding turns "%41" into "%2541"; a single decoding gives back "%41", where a second would
  // wrongly give "A".
  shell.router()->go("/home?url=" + QUrl::toPercentEncoding("sub://x?y=1&z=%41"));
  EXPECT_EQ(shell.router()->location(), "/home");
  // A location that is itself a link is passed on whole, with its own url parameter left encoded.
  shell.router()->go("clash://install-config?url=https%3A%2F%2Fe.example%2Fs");
  EXPECT_EQ(shell.router()->location(), "/home");
  shell.Frame();
  EXPECT_EQ(
      shell.sheets.mid(1),
      (QStringList{"sub://x?y=1&z=%41", "clash://install-config?url=https%3A%2F%2Fe.example%2Fs"}));
  // The intro page itself is left for home.
  shell.router()->go("/intro");
  EXPECT_EQ(shell.router()->location(), "/home");
}

TEST(Router, SchemeLocationWaitsOnTheIntro) {
  // The start location can be a link as well; with the intro open it waits in the url parameter.
  Shell shell(1000, false, "tarvex://import/x");
  EXPECT_EQ(shell.router()->location(), "/intro?url=tarvex%3A%2F%2Fimport%2Fx");
}

TEST(Router, UnknownLocationsGoHomeAfterAFrame) {
  Shell shell;
  shell.router()->go("/nowhere/at/all");
  EXPECT_TRUE(shell.router()->error());
  EXPECT_TRUE(shell.router()->pages().isEmpty());
  shell.Frame();
  EXPECT_FALSE(shell.router()->error());
  EXPECT_EQ(shell.router()->routeName(), "home");
  EXPECT_FALSE(shell.router()->goNamed("nothing"));
}

TEST(Router, MoreThanFiveRedirectsEndOnTheErrorPage) {
  // A bare router has no intro source and starts with the intro not completed, so "/about" needs a
  // redirect.
  Router router;
  RoutingConfig config = BuildRoutingConfig(false, false);
  config.redirect_limit = 0;  // the intro gate's one redirect is already too many
  router.SetConfig(config);
  router.go("/about");
  EXPECT_TRUE(router.error());
}

TEST(Router, ProfilesSectionFollowsTheFirstProfile) {
  Shell shell;
  EXPECT_EQ(Keys(*shell.router()), (QStringList{"home", "settings", "logs", "about"}));
  shell.router()->go("/logs");
  shell.config.SetHasAnyProfile(true);
  EXPECT_EQ(Keys(*shell.router()), (QStringList{"home", "profiles", "settings", "logs", "about"}));
  EXPECT_EQ(shell.router()->location(), "/logs");
  // Profiles is inserted at index 1, which moves logs from 2 to 3: the section is worked out from
  // the new table while the location stays.
  EXPECT_EQ(shell.router()->section(), 3);
}

TEST(Router, NarrowWindowLosesAboutAndGoesHome) {
  Shell shell;
  shell.router()->go("/about");
  // The mobile table knows this page only as "/settings/about". The old path is not translated, so
  // it ends in the error state, while the name still finds the page below.
  shell.breakpoint.updateWidth(500);
  EXPECT_EQ(Keys(*shell.router()), (QStringList{"home", "settings"}));
  EXPECT_TRUE(shell.router()->error());
  shell.Frame();
  EXPECT_EQ(shell.router()->routeName(), "home");
  EXPECT_TRUE(shell.router()->goNamed("about"));
  EXPECT_EQ(shell.router()->location(), "/settings/about");
  // Crossing 840 keeps the table.
  Shell wide;
  wide.router()->go("/logs");
  QSignalSpy changed(wide.router(), &Router::configChanged);
  // 1000 to 700 is desktop to tablet; neither is mobile, so no new table reaches the router.
  wide.breakpoint.updateWidth(700);
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(wide.router()->location(), "/logs");
}

TEST(Router, BackAndSections) {
  Shell shell;
  shell.router()->go("/settings/route-options/per-app-proxy");
  EXPECT_EQ(PagePaths(*shell.router()), (QStringList{"/settings", "/settings/route-options",
                                                     "/settings/route-options/per-app-proxy"}));
  EXPECT_TRUE(shell.router()->back());
  EXPECT_EQ(shell.router()->location(), "/settings/route-options");
  shell.router()->selectDestination(0);
  EXPECT_EQ(shell.router()->location(), "/home");
  // The settings section shows where it was left; choosing it again returns to its root.
  shell.router()->selectDestination(1);
  EXPECT_EQ(shell.router()->location(), "/settings/route-options");
  shell.router()->selectDestination(1);
  EXPECT_EQ(shell.router()->location(), "/settings");
  // Back on the settings root goes home; on the home root nothing happens.
  EXPECT_TRUE(shell.router()->back());
  EXPECT_EQ(shell.router()->routeName(), "home");
  EXPECT_FALSE(shell.router()->back());
  // Without profiles index 1 is settings; with them it would be "profiles".
  EXPECT_EQ(shell.router()->branchName(1), "settings");
}

}  // namespace
}  // namespace app::core::router
