/*
 * Exercises the data-access object, its two live followers and the row mappers against a real
 * database file in a temporary directory. Each fixture test gets its own file and a predictable
 * digit source, so renamed duplicates come out the same on each run. Coroutines are driven to
 * their end by `Await`, which lets the tests read as plain sequential code. The mapper test needs
 * no database and works on rows built by hand.
 */
#include "app/features/profile/data/profile_dao.h"

#include <QCoro/QCoroTask>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "app/testing/log_recorder.h"

namespace app::features::profile::data {
namespace {

using core::db::ProfileType;
using ::testing::ElementsAre;

// Spins an event loop until the task is done and hands back its result.
template <class T>
T Await(QCoro::Task<T> task) {
  return QCoro::waitFor(std::move(task));
}

// A fixed moment in the past, so a row with this as its expiry counts as expired whenever the
// tests run.
const QDateTime kTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);

class ProfileDaoTest : public ::testing::Test {
 protected:
  ProfileEntriesCompanion Row(const std::string& id, const std::string& name, bool active,
                              std::optional<std::string> url = "https://example.com/" ) {
    auto row = ProfileEntriesCompanion::Insert(id, ProfileType::kRemote, active, name, kTime);
    row.url = url;
    return row;
  }
  // A failed ASSERT leaves just this helper; the calling test records the failure and carries on.
  void Insert(ProfileEntriesCompanion row) {
    auto status = Await(dao_.insert(std::move(row)));
    ASSERT_TRUE(status.ok()) << status.error().message();
  }
  // Reads the table directly, so the active rule is checked without relying on the class under
  // test.
  std::vector<std::string> Active() {
    auto rows = Await(db_.SelectProfiles(core::db::Filter{"\"active\" = 1", {}, ""}));
    std::vector<std::string> ids;
    for (const auto& row : *rows) ids.push_back(row.id);
    return ids;
  }

  // Declaration order matters: members are destroyed in reverse, so the database closes before its
  // directory is removed. `next_digit_` likewise comes before the `dao_` that reads it.
  QTemporaryDir dir_;
  core::db::Db db_{dir_.filePath("db.sqlite")};
  int next_digit_ = 0;
  ProfileDao dao_{db_, [this] { return next_digit_++ % 9; }};
};

TEST_F(ProfileDaoTest, InsertMakesNamesUniqueAndKeepsOneActive) {
  Insert(Row("1", "Home", true));
  // "Home" is taken, so digit 0 is appended and the row is stored as "Home0". The third insert
  // draws digit 1 and becomes "Home1".
  Insert(Row("2", "Home", true));
  Insert(Row("3", "Home", true));
  auto rows = *Await(db_.SelectProfiles());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "Home");
  EXPECT_TRUE(std::regex_match(rows[1].name, std::regex("^Home[0-8]+$"))) << rows[1].name;
  EXPECT_TRUE(std::regex_match(rows[2].name, std::regex("^Home[0-8]+$"))) << rows[2].name;
  EXPECT_NE(rows[1].name, rows[2].name);
  EXPECT_THAT(Active(), ElementsAre("3"));

  Insert(Row("4", "Other", false));
  EXPECT_THAT(Active(), ElementsAre("3"));
  // The empty name makes the insert fail after the active flags were already cleared inside the
  // transaction. "3" still being active shows that the clearing was undone.
  EXPECT_FALSE(Await(dao_.insert(Row("5", "", true))).ok());
  EXPECT_THAT(Active(), ElementsAre("3"));
  EXPECT_EQ(Await(db_.SelectProfiles())->size(), 4u);
}

TEST_F(ProfileDaoTest, DeleteAndEditKeepTheSingleActiveRule) {
  Insert(Row("1", "a", false));
  Insert(Row("2", "b", false));
  Insert(Row("3", "c", true));
  ASSERT_TRUE(Await(dao_.deleteById("3", true)).ok());
  // Checks the count and not the id, since which remaining row takes over is not fixed.
  EXPECT_EQ(Active().size(), 1u);
  // Picks whichever of "1" and "2" is not active, so that `false` is true to the table.
  ASSERT_TRUE(Await(dao_.deleteById(Active()[0] == "1" ? "2" : "1", false)).ok());
  EXPECT_EQ(Active().size(), 1u);

  app::testing::ScopedLogRecorder log;
  ProfileEntriesCompanion rename;
  rename.name = std::string("renamed");
  // Editing a missing row is a success; the log line is its only trace.
  ASSERT_TRUE(Await(dao_.edit("missing", rename)).ok());
  EXPECT_TRUE(log.Has("ProfileDao INFO profile with id : [missing] deleted"))
      << (log.lines().empty() ? "" : log.lines().back());
  ProfileEntriesCompanion activate;
  activate.active = true;
  // Inserted inactive, so the flag can only come from the edit that follows.
  Insert(Row("9", "z", false));
  ASSERT_TRUE(Await(dao_.edit("9", activate)).ok());
  EXPECT_THAT(Active(), ElementsAre("9"));
}

TEST_F(ProfileDaoTest, GetByUrlMatchesSubstringsWithoutWildcards) {
  Insert(Row("1", "sub", false, "https://example.com/sub?x=1"));
  Insert(Row("2", "abc", false, "abc"));
  struct Case {
    std::string url;
    std::optional<std::string> id;
  };
  // As patterns, "a_c" would match "abc" and "%" would match both rows; finding nothing proves
  // they are taken literally. The upper-case inputs show that letter case is ignored.
  for (const Case& c : {Case{"HTTPS://EXAMPLE.com/sub", "1"}, Case{"a_c", std::nullopt},
                        Case{"%", std::nullopt}, Case{"ABC", "2"}, Case{"missing", std::nullopt}}) {
    auto row = Await(dao_.getByUrl(c.url));
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->has_value() ? std::optional<std::string>((*row)->id) : std::nullopt, c.id)
        << c.url;
  }
}

TEST_F(ProfileDaoTest, WatchAllOrdersActiveThenUsableThenBySortKey) {
  // All traffic used: (0 + 10) / 10 is 1, which is not below 1. The far expiry makes traffic the
  // only reason this row is ranked last. Its name starts with "a-" so that sorting by name alone
  // would put it ahead of "b".
  auto used = Row("used", "a-used", false);
  used.upload = std::optional<int64_t>(10);
  used.download = std::optional<int64_t>(0);
  used.total = std::optional<int64_t>(10);
  used.expire = std::optional<QDateTime>(kTime.addYears(100));
  // The opposite case: no traffic used, but the expiry has passed.
  auto expired = Row("expired", "a-expired", false);
  expired.upload = std::optional<int64_t>(0);
  expired.download = std::optional<int64_t>(0);
  expired.total = std::optional<int64_t>(10);
  expired.expire = std::optional<QDateTime>(kTime);
  // A total of 0 makes the division null, which counts as usable, so this row takes its place by
  // name after "b".
  auto zero = Row("zero", "c", false);
  zero.upload = std::optional<int64_t>(5);
  zero.download = std::optional<int64_t>(5);
  zero.total = std::optional<int64_t>(0);
  Insert(used);
  Insert(expired);
  Insert(zero);
  Insert(Row("b", "b", false));
  Insert(Row("a", "a", false));
  Insert(Row("act", "z", true));
  std::vector<std::string> ids;
  int watch = Await(dao_.watchAll(ProfilesSort::kName, SortMode::kAscending,
                                  [&](const tarvex::Result<std::vector<ProfileEntry>>& rows) {
                                    ids.clear();
                                    for (const auto& row : *rows) ids.push_back(row.id);
                                  }));
  // The list is already filled once the watch has started. "act" leads despite its name "z", and
  // the two unusable rows close the list in name order.
  EXPECT_THAT(ids, ElementsAre("act", "a", "b", "zero", "expired", "used"));
  dao_.Unwatch(watch);
}

TEST_F(ProfileDaoTest, ActiveProfileAndPresenceFollowTheTable) {
  std::vector<bool> presence;
  HasAnyProfile any(dao_);
  Await(any.Start([&](bool value) { presence.push_back(value); }));
  ActiveProfile active(dao_);
  int heard = 0;
  // Registered before `Start`, or the initial empty state would be missed.
  active.Listen([&](const auto&) { ++heard; });
  Await(active.Start());
  EXPECT_TRUE(active.state().ok() && !active.state()->has_value());
  Insert(Row("1", "one", true));
  Insert(Row("2", "two", false));
  ASSERT_TRUE(active.state().ok() && active.state()->has_value());
  EXPECT_EQ(model::IdOf(**active.state()), "1");
  EXPECT_EQ(heard, 2);  // the empty start, then "1"; the inactive insert changes nothing
  // "2" goes first, so deleting "1" finds no row left to promote and the table ends up empty.
  ASSERT_TRUE(Await(dao_.deleteById("2", false)).ok());
  ASSERT_TRUE(Await(dao_.deleteById("1", true)).ok());
  // The second insert and the first delete move the count between 1 and 2, which is no change of
  // presence.
  EXPECT_THAT(presence, ElementsAre(false, true, false));
}

TEST(ProfileMapperTest, RowsMapBothWays) {
  model::RemoteProfileEntity remote;
  remote.id = "r";
  remote.name = "R";
  remote.url = "https://x/";
  remote.last_update = kTime;
  remote.options = model::ProfileOptions{std::chrono::seconds(3600)};
  remote.sub_info = model::SubscriptionInfo{1, 2, 3, kTime, "https://web", std::nullopt};
  remote.populated_headers = model::Headers{{"profile-title", "R"}};
  // A default override is still a value: it is stored as text and differs from having none.
  remote.user_override = model::UserOverride{};
  auto row = ProfileEntityMapper::ToInsertEntry(remote);
  EXPECT_EQ(*row.update_interval.value(), std::chrono::duration<double>(3600));
  EXPECT_EQ(row.user_override.value(), model::UserOverride{}.ToStr());
  EXPECT_FALSE(ProfileEntityMapper::ToUpdateEntry(remote).url.present());
  EXPECT_FALSE(ProfileEntityMapper::ToUpdateEntry(remote).active.present());

  // The same profile as a stored row. `type` is not set, so the comparison below relies on its
  // default being remote.
  ProfileEntry entry;
  entry.id = "r";
  entry.name = "R";
  entry.url = "https://x/";
  entry.last_update = kTime;
  entry.update_interval = std::chrono::seconds(3600);
  entry.upload = 1;
  entry.download = 2;
  entry.total = 3;
  entry.expire = kTime;
  entry.web_page_url = "https://web";
  entry.populated_headers = R"({"profile-title":"R"})";
  entry.user_override = model::UserOverride{}.ToStr();
  EXPECT_EQ(*ProfileEntryMapper::ToEntity(entry), model::ProfileEntity(remote));

  struct Case {
    const char* name;
    std::function<void(ProfileEntry&)> change;
    bool ok;
  };
  // Each case spoils one thing in a copy of the valid row, so the result can be put down to that
  // change.
  const Case cases[] = {
      {"no expire drops the subscription", [](ProfileEntry& e) { e.expire.reset(); }, true},
      {"broken user override", [](ProfileEntry& e) { e.user_override = "{"; }, false},
      {"user override not an object", [](ProfileEntry& e) { e.user_override = "[]"; }, false},
      {"headers not an object", [](ProfileEntry& e) { e.populated_headers = "1"; }, false},
      {"remote without url", [](ProfileEntry& e) { e.url.reset(); }, false},
      {"local ignores the url", [](ProfileEntry& e) {
         e.type = ProfileType::kLocal;
         e.url.reset();
       }, true},
  };
  for (const Case& c : cases) {
    ProfileEntry changed = entry;
    c.change(changed);
    auto entity = ProfileEntryMapper::ToEntity(changed);
    ASSERT_EQ(entity.ok(), c.ok) << c.name;
    // Only the case without `expire` gets here: the profile loads, but its subscription block is
    // gone although the other usage values are set.
    if (c.ok && changed.type == ProfileType::kRemote) {
      EXPECT_FALSE(std::get<model::RemoteProfileEntity>(*entity).sub_info) << c.name;
    }
  }
}

}  // namespace
}  // namespace app::features::profile::data
