// The WARP terms' stored consent, the dialog service's answer without a screen, and the
// agreement with what runs after it.

#include "app/infrastructure/vpn/warp_terms.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "tarvex/testing/files_test_support.h"

namespace app::infrastructure::vpn {
namespace {

QCoro::Task<bool> Accept() { co_return true; }
QCoro::Task<void> Count(int* runs) {
  ++*runs;
  co_return;
}

TEST(PreferenceWarpTermsTest, TheConsentIsStoredOnAgreementAndKept) {
  tarvex::testing::TempDir dir;
  const QString path = QString::fromStdString(dir.File("preferences.json"));
  auto store = *core::preferences::PreferencesStore::Load(path);
  int runs = 0;
  PreferenceWarpTerms terms(store, Accept, [&runs] { return Count(&runs); });
  EXPECT_FALSE(terms.ConsentGiven());
  EXPECT_TRUE(QCoro::waitFor(terms.ShowDialog()));
  QCoro::waitFor(terms.Agree());
  EXPECT_TRUE(terms.ConsentGiven());
  EXPECT_EQ(runs, 1);

  // Read again from the file.
  auto reloaded = *core::preferences::PreferencesStore::Load(path);
  EXPECT_TRUE(PreferenceWarpTerms(reloaded).ConsentGiven());
}

TEST(PreferenceWarpTermsTest, WithoutAScreenTheDialogDeclines) {
  tarvex::testing::TempDir dir;
  auto store =
      *core::preferences::PreferencesStore::Load(QString::fromStdString(dir.File("p.json")));
  PreferenceWarpTerms terms(store);
  EXPECT_FALSE(QCoro::waitFor(terms.ShowDialog()));
}

}  // namespace
}  // namespace app::infrastructure::vpn
