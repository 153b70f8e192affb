// The profile table's active profile as the connection reads it, over a real database: loaded
// from its first value on, a load that starts it, the listeners' holds, and the switch of the
// active row.

#include "app/infrastructure/vpn/stored_active_profile.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/testing/event_loop.h"
#include "tarvex/testing/files_test_support.h"

namespace app::infrastructure::vpn {
namespace {

using core::db::ProfileEntriesCompanion;
using core::db::ProfileType;

class StoredActiveProfileTest : public ::testing::Test {
 protected:
  void Insert(const std::string& id, bool active) {
    const tarvex::Status status = QCoro::waitFor(dao_.insert(ProfileEntriesCompanion::Insert(
        id, ProfileType::kLocal, active, id + " name", QDateTime::currentDateTimeUtc())));
    ASSERT_TRUE(status.ok()) << status.error().message();
  }
  static std::string Id(const std::optional<domain::vpn::ProfileEntity>& profile) {
    return profile ? features::profile::model::IdOf(*profile) : "none";
  }

  tarvex::testing::TempDir dir_;
  core::db::Db db_{QString::fromStdString(dir_.File("db.sqlite"))};
  features::profile::data::ProfileDao dao_{db_};
  StoredActiveProfile active_{dao_};
};

TEST_F(StoredActiveProfileTest, ALoadStartsItAndListenersHearEachNewActiveRow) {
  Insert("first", true);
  EXPECT_FALSE(active_.loaded());
  EXPECT_EQ(active_.Current(), std::nullopt);

  std::vector<std::string> heard, dropped;
  std::shared_ptr<void> hold =
      active_.Listen([&](const auto& profile) { heard.push_back(Id(profile)); });
  std::shared_ptr<void> gone =
      active_.Listen([&](const auto& profile) { dropped.push_back(Id(profile)); });
  // A load before the start-up step starts it; the step's start joins it.
  EXPECT_EQ(Id(QCoro::waitFor(active_.Load())), "first");
  EXPECT_TRUE(active_.loaded());
  QCoro::waitFor(active_.Start());
  EXPECT_EQ(Id(active_.Current()), "first");
  EXPECT_EQ(heard, std::vector<std::string>{"first"});

  // A dropped hold hears nothing more; a new active row reaches the others.
  gone.reset();
  Insert("second", true);
  ASSERT_TRUE(app::testing::WaitUntil([&] { return heard.back() == "second"; }));
  EXPECT_EQ(Id(active_.Current()), "second");
  EXPECT_EQ(dropped, std::vector<std::string>{"first"});

  // No active row left: none.
  const tarvex::Status deleted = QCoro::waitFor(dao_.deleteById("second", false));
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  ASSERT_TRUE(app::testing::WaitUntil([&] { return heard.back() == "none"; }));
  EXPECT_EQ(active_.Current(), std::nullopt);
  EXPECT_TRUE(active_.loaded());
}

TEST_F(StoredActiveProfileTest, AnEmptyTableLoadsAsNone) {
  EXPECT_EQ(QCoro::waitFor(active_.Load()), std::nullopt);
  EXPECT_TRUE(active_.loaded());
}

}  // namespace
}  // namespace app::infrastructure::vpn
