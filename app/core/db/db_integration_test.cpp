// Old database files made by the sqlite3 tool from fixtures/*.sql, opened through `Db`.

#include <QDir>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "app/core/db/db.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace app::core::db {
namespace {

using tarvex::testing::PeerInstalled;
using tarvex::testing::ReadText;
using tarvex::testing::Shell;
using tarvex::testing::TempDir;

// Spins an event loop until the task has finished, so a test can use the coroutine API in
// straight-line code.
template <class T>
T Await(QCoro::Task<T> task) {
  return QCoro::waitFor(std::move(task));
}

// Needs the sqlite3 tool, and fails rather than skips without it. Fixture paths are relative, so
// the tests must run from the folder that contains `fixtures`.
class OldFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(PeerInstalled("sqlite3")); }
  // The database made from `fixture`.
  std::string Make(const std::string& fixture) {
    const std::string path = dir_.File(fixture + ".db");
    EXPECT_TRUE(Shell("sqlite3 " + path + " < fixtures/" + fixture + ".sql"));
    return path;
  }
  // What the sqlite3 tool prints for `sql` on `path`.
  std::string Cli(const std::string& path, const std::string& sql) {
    const std::string out = dir_.File("out.txt");
    // The statement stands in double quotes for the shell, so it may hold single quotes but no
    // double ones. The output file is overwritten by each call, and the text read back keeps its
    // final newline.
    EXPECT_TRUE(Shell("sqlite3 " + path + " \"" + sql + "\" > " + out));
    return ReadText(out);
  }

  TempDir dir_;
};

TEST_F(OldFilesTest, AVersionOneFileIsMigratedToFive) {
  const std::string path = Make("v1");
  {
    // The inner scope destroys the database object before the tool looks at the file.
    Db db(QString::fromStdString(path));
    ASSERT_TRUE(Await(db.EnsureOpen()).ok());
    // The filter's fields are where, params and order; sorting by id is what makes the indexed
    // checks below dependable.
    auto rows = Await(db.SelectProfiles({"", {}, "id"}));
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    for (const ProfileEntry& e : *rows) {
      EXPECT_EQ(e.type, ProfileType::kRemote);
      EXPECT_EQ(e.profile_override, std::nullopt);
      EXPECT_EQ(e.user_override, std::nullopt);
      EXPECT_EQ(e.populated_headers, std::nullopt);
    }
    EXPECT_EQ((*rows)[0].update_interval, std::chrono::seconds(3600));
    EXPECT_EQ((*rows)[1].last_update.toUTC(), QDateTime(QDate(2024, 5, 2), QTime(6, 30), Qt::UTC));
  }
  EXPECT_EQ(Cli(path, "PRAGMA user_version;"), "5\n");
  // The migrated file keeps its columns in the order they were added.
  EXPECT_EQ(Cli(path, "SELECT group_concat(name, ',') FROM pragma_table_info('profile_entries');"),
            "id,type,active,name,url,last_update,update_interval,upload,download,total,expire,"
            "web_page_url,support_url,profile_override,user_override,populated_headers\n");
  // `quote` prints NULL for a null but '' for an empty text, which plain output would show alike.
  EXPECT_EQ(Cli(path,
                "SELECT type, quote(profile_override), quote(user_override), "
                "quote(populated_headers) FROM profile_entries ORDER BY id;"),
            "remote|NULL|NULL|NULL\nremote|NULL|NULL|NULL\n");
  EXPECT_EQ(Cli(path, "SELECT count(*) FROM app_proxy_entries;"), "0\n");
  // Zero matches in the schema table means that `geo_asset_entries` is not in the migrated file.
  EXPECT_EQ(Cli(path, "SELECT count(*) FROM sqlite_master WHERE name = 'geo_asset_entries';"),
            "0\n");
}

TEST_F(OldFilesTest, LaterVersionsOpenAtFive) {
  struct Case {
    std::string fixture;
    std::string query;
    std::string expected;
  };
  // Each query shows that something survived the opening: the stored overrides for v3 and v4, and
  // the column count for the other two, where v7 keeps 17 columns against 16 for v4_renamed.
  const Case cases[] = {
      {"v3", "SELECT profile_override FROM profile_entries;",
       "http://cp.example.com/generate_204\n"},
      {"v4", "SELECT user_override FROM profile_entries;", "{\"mixed-port\":2080}\n"},
      // Left between the rename and the version write by an older build.
      {"v4_renamed", "SELECT count(*) FROM pragma_table_info('profile_entries');", "16\n"},
      {"v7", "SELECT count(*) FROM pragma_table_info('profile_entries');", "17\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string path = Make(c.fixture);
    {
      Db db(QString::fromStdString(path));
      ASSERT_TRUE(Await(db.EnsureOpen()).ok());
    }
    EXPECT_EQ(Cli(path, "PRAGMA user_version;"), "5\n");
    EXPECT_EQ(Cli(path, c.query), c.expected);
  }
}

TEST_F(OldFilesTest, AStepInterruptedAfterItsRenameRunsAgainWhole) {
  const std::string path = Make("v4");
  {
    Db::Options options;
    // The hook fails the migration right after its rename, standing in for a crash at that point.
    options.hooks.after_rename = [] { return tarvex::Status(tarvex::Error::New("power cut")); };
    Db db(QString::fromStdString(path), options);
    tarvex::Status status = Await(db.EnsureOpen());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "power cut");
    // The same object does not try again: the remembered error fails the select as well.
    EXPECT_FALSE(Await(db.SelectProfiles()).ok());
  }
  // The version was not advanced, so the next opening starts from version 4 again.
  EXPECT_EQ(Cli(path, "PRAGMA user_version;"), "4\n");
  {
    // A new object without the hook makes a fresh attempt, which must cope with what the first one
    // left behind. The 16 columns below match the v4_renamed case above.
    Db db(QString::fromStdString(path));
    ASSERT_TRUE(Await(db.EnsureOpen()).ok());
  }
  EXPECT_EQ(Cli(path, "PRAGMA user_version;"), "5\n");
  EXPECT_EQ(Cli(path, "SELECT count(*) FROM pragma_table_info('profile_entries');"), "16\n");
}

// The error comes from converting a row: one fixture has a type text outside the enum, the other a
// null name. The select reports it instead of leaving out the bad row.
TEST_F(OldFilesTest, RowsThatDoNotReadFailTheSelect) {
  struct Case {
    std::string fixture;
    std::string message;
  };
  const Case cases[] = {{"v7", "\"shared\" is not a value of ProfileType"},
                        {"lax", "Null value in the not-null column name"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    Db db(QString::fromStdString(Make(c.fixture)));
    auto rows = Await(db.SelectProfiles());
    ASSERT_FALSE(rows.ok());
    // Matches a part of the message, so added context around it does not break the test.
    EXPECT_THAT(rows.error().message(), ::testing::HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace app::core::db
