/*
 * Drives the sheet service through its `openRequested` signal, which carries an id, the sheet's
 * name and its argument map. With a host set, a coroutine stays suspended until `finish` gets the
 * id from that signal. A second test checks that nothing is announced while there is no host.
 */
#include "app/core/router/bottom_sheets/bottom_sheets_notifier.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace app::core::router::bottom_sheets {
namespace {

TEST(BottomSheetsNotifier, WithoutAScreenNothingOpens) {
  BottomSheetsNotifier sheets(nullptr);
  QSignalSpy requested(&sheets, &BottomSheetsNotifier::openRequested);
  // Returns only because the task completes without a host; a task left suspended would hang the
  // test here.
  QCoro::waitFor(sheets.ShowAddProfile(QString("vless://x")));
  sheets.showAddProfile("vless://x");
  EXPECT_EQ(requested.count(), 0);
}

TEST(BottomSheetsNotifier, SheetsAndTheirArguments) {
  BottomSheetsNotifier sheets(nullptr);
  QObject screen;
  sheets.setHost(&screen);
  QSignalSpy requested(&sheets, &BottomSheetsNotifier::openRequested);

  auto added = sheets.ShowAddProfile(QString("ss://a#b&c"), true);
  ASSERT_EQ(requested.count(), 1);
  EXPECT_EQ(requested[0][1].toString(), "addProfile");
  const QVariantMap arguments = requested[0][2].toMap();
  EXPECT_EQ(arguments.value("url").toString(), "ss://a#b&c");
  EXPECT_TRUE(arguments.value("external").toBool());
  // Has to come before the wait: `waitFor` blocks, and nothing else here closes the sheet.
  sheets.finish(requested[0][0].toInt());
  QCoro::waitFor(std::move(added));

  // An invalid variant is a missing link, so the map must lack the key altogether.
  sheets.showAddProfile(QVariant(), false);
  EXPECT_FALSE(requested[1][2].toMap().contains("url"));
  auto apps = sheets.ShowAutoAppsSelection(preferences::PerAppProxyMode::kExclude);
  EXPECT_EQ(requested[2][2].toMap().value("mode").toString(), "exclude");
  sheets.finish(requested[2][0].toInt());
  QCoro::waitFor(std::move(apps));

  EXPECT_TRUE(BottomSheetsNotifier::isFullHeight("addProfile"));
  EXPECT_TRUE(BottomSheetsNotifier::isFullHeight("profilesOverview"));
  EXPECT_FALSE(BottomSheetsNotifier::isFullHeight("quickSettings"));
  EXPECT_FALSE(BottomSheetsNotifier::isFullHeight("autoAppsSelection"));
}

}  // namespace
}  // namespace app::core::router::bottom_sheets
