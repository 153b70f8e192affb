/*
 * Tests the database class against real SQLite files in a temporary folder, with no mocked parts.
 * A test hands coroutine tasks to `Await`, which blocks until they end, and then compares the
 * answers or reads the tables back with raw SQL. `Column` and `Counts` turn rows into plain
 * strings, so that an SQL error or an odd result shows up in the comparison. The tests of
 * concurrent tasks go through `PausedTransaction`, which holds a transaction open while other
 * calls are issued and records what each side saw and answered. Watchers append to vectors, so
 * both the number and the order of notifications can be checked.
 */
#include "app/core/db/db.h"

#include <QDir>
#include <QFuture>
#include <QPromise>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace app::core::db {
namespace {

using ::testing::HasSubstr;

// Runs an event loop until the task has finished, so results coming from the worker thread can be
// delivered meanwhile. As the call blocks, lambdas passed into a task may capture the test's
// locals by reference.
template <class T>
T Await(QCoro::Task<T> task) {
  return QCoro::waitFor(std::move(task));
}

// The rows of both tables as "<profiles>/<app proxies>", from kCounts.
constexpr const char* kCounts =
    "SELECT (SELECT count(*) FROM profile_entries) AS p, "
    "(SELECT count(*) FROM app_proxy_entries) AS a;";
// Reads the two cells by position, so it fits kCounts and no other query: two profiles and one app
// proxy give "2/1". A failed query gives its error text instead, which then appears in the failed
// comparison.
std::string Counts(const tarvex::Result<SqlRows>& rows) {
  if (!rows.ok()) return rows.error().message();
  if (rows->rows.size() != 1) return "no row";
  return std::to_string(std::get<int64_t>(rows->rows[0][0])) + "/" +
         std::to_string(std::get<int64_t>(rows->rows[0][1]));
}

// Leaves the flags out; `InsertsUpsertsUpdatesAndDeletes` shows that such a row starts with flags
// 0.
AppProxyEntriesCompanion App(const std::string& name) {
  return AppProxyEntriesCompanion::Insert(AppProxyMode::kInclude, name);
}

class DbTest : public ::testing::Test {
 protected:
  QString Path() const { return dir_.filePath(Db::kFileName); }
  // Sets just the required fields, leaving the optional ones absent. The time is a fixed UTC
  // instant, so its stored text can be compared literally.
  ProfileEntriesCompanion Profile(const std::string& id, const std::string& name = "Home") {
    return ProfileEntriesCompanion::Insert(id, ProfileType::kRemote, true, name,
                                           QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC));
  }
  // Answers one column of the result as strings, in row order, whatever mix of texts and integers
  // it holds. `name` has to be among the columns the query returns.
  std::vector<std::string> Column(Db& db, const std::string& sql, const char* name) {
    auto rows = Await(db.Select(sql));
    // ASSERT_TRUE would not compile in a function that returns a value, hence this check and the
    // early return below.
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (const auto& row : rows->rows) {
      const auto& cell = row[static_cast<size_t>(rows->Column(name))];
      if (const auto* text = std::get_if<std::string>(&cell)) {
        out.push_back(*text);
      } else if (const auto* number = std::get_if<int64_t>(&cell)) {
        out.push_back(std::to_string(*number));
      } else {
        // A real number would also end up here, so the helper suits text, integer and NULL
        // columns.
        out.emplace_back("NULL");
      }
    }
    return out;
  }

  // Runs a transaction that inserts "p1", is suspended until `others` have been issued by another
  // task, then reads kCounts through its handle into `seen` and commits (or fails when `commit`
  // is false). The outcomes of the others go to `outcomes`; answers the transaction's.
  using Others = std::function<std::vector<QCoro::Task<tarvex::Status>>(Db&)>;
  // Two promises fix the interleaving without timers: `reached` tells the scenario that the insert
  // is done, and `go_on` lets the body continue once the other calls are issued. `body`, `seen`
  // and `outcomes` are used by reference, which holds because `Await` does not return before the
  // whole scenario is over.
  tarvex::Status PausedTransaction(Db& db, bool commit, const Others& others, std::string& seen,
                                   std::vector<tarvex::Status>& outcomes) {
    QPromise<void> reached;
    QPromise<void> go_on;
    reached.start();
    go_on.start();
    auto body = [&](Db& tx) -> QCoro::Task<tarvex::Status> {
      if (auto s = co_await tx.InsertProfile(Profile("p1")); !s.ok()) co_return s;
      reached.finish();
      // The transaction stays open across this suspension, which is the window in which the other
      // task issues its calls.
      co_await go_on.future();
      // Read through the handle, so the transaction's own uncommitted "p1" is counted. Anything
      // let in from outside would show here as well.
      seen = Counts(co_await tx.Select(kCounts));
      // An error as the body's answer is what makes the transaction roll back.
      if (!commit) co_return tarvex::Error::New("given up");
      co_return tarvex::Ok();
    };
    tarvex::Status outcome = tarvex::Ok();
    auto scenario = [&]() -> QCoro::Task<void> {
      // A QCoro task starts running when it is created, so the transaction is under way before it
      // is awaited below.
      QCoro::Task<tarvex::Status> transaction = db.Transaction(body);
      co_await reached.future();
      // Has to come before `go_on.finish()`; otherwise the transaction could end first and the
      // calls would no longer compete with it. The tasks are kept rather than awaited here, since
      // they cannot finish while the transaction is open and awaiting them would block the
      // scenario for good.
      std::vector<QCoro::Task<tarvex::Status>> started = others(db);
      go_on.finish();
      outcome = co_await std::move(transaction);
      // Awaited in the order of issue, so `outcomes[i]` belongs to the i-th task that `others`
      // returned.
      for (auto& task : started) outcomes.push_back(co_await std::move(task));
    };
    Await(scenario());
    return outcome;
  }

  // Each test gets a fixture object of its own and with it an empty folder, which is removed when
  // the fixture is destroyed.
  QTemporaryDir dir_;
};

TEST_F(DbTest, ANewFileIsCreatedOwnerOnlyAtTheCurrentVersion) {
  Db db(Path());
  ASSERT_TRUE(Await(db.EnsureOpen()).ok());
  // A new file has `user_version` 0 and is created straight at 5, without going through the steps
  // between.
  EXPECT_EQ(Column(db, "PRAGMA user_version;", "user_version"), std::vector<std::string>{"5"});
  // Ordering by rowid gives the order of creation. `geo_asset_entries`, which some migration steps
  // use, must not appear in a new file.
  EXPECT_EQ(
      Column(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid;", "name"),
      (std::vector<std::string>{"profile_entries", "app_proxy_entries"}));
  EXPECT_EQ(Column(db, "PRAGMA table_info(profile_entries);", "name"),
            (std::vector<std::string>{"id", "type", "active", "name", "url", "last_update",
                                      "update_interval", "upload", "download", "total", "expire",
                                      "web_page_url", "support_url", "populated_headers",
                                      "profile_override", "user_override"}));
  // The mask drops the file type bits and keeps the nine permission bits, so any access for group
  // or others makes the comparison fail.
  struct stat st {};
  ASSERT_EQ(::stat(Path().toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DbTest, RowsComeBackThroughTheirConversions) {
  Db db(Path());
  ProfileEntriesCompanion row = Profile("p1");
  // The column holds whole seconds: 90.5 is stored as 90 and read back as 90 seconds, so the
  // fraction is lost on the way.
  row.update_interval =
      std::optional<std::chrono::duration<double>>(std::chrono::duration<double>(90.5));
  row.url = std::optional<std::string>("https://sub.example.com/x?token=1");
  // A time with an offset keeps it in the stored text, unlike the UTC time of `last_update`, which
  // ends in "Z". Read back, 03:04:05.600 at +02:00 must be the instant 01:04:05.600 UTC.
  row.expire = std::optional<QDateTime>(
      QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5, 600), QTimeZone(2 * 3600)));
  row.upload = std::optional<int64_t>(12);
  row.populated_headers = std::optional<std::string>(R"({"profile-title":"x"})");
  ASSERT_TRUE(Await(db.InsertProfile(row)).ok());
  EXPECT_EQ(Column(db, "SELECT * FROM profile_entries;", "update_interval"),
            std::vector<std::string>{"90"});
  EXPECT_EQ(Column(db, "SELECT * FROM profile_entries;", "last_update"),
            std::vector<std::string>{"2024-05-01T12:00:00.000Z"});
  EXPECT_EQ(Column(db, "SELECT * FROM profile_entries;", "expire"),
            std::vector<std::string>{"2025-01-02T03:04:05.600 +02:00"});
  auto rows = Await(db.SelectProfiles());
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  const ProfileEntry& e = rows->front();
  EXPECT_EQ(e.update_interval, std::chrono::seconds(90));
  EXPECT_EQ(e.expire->toUTC(), QDateTime(QDate(2025, 1, 2), QTime(1, 4, 5, 600), Qt::UTC));
  EXPECT_EQ(e.last_update, QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC));
  EXPECT_EQ(e.upload, 12);
  // `download` was never set on the row, so it comes back as nullopt rather than as 0.
  EXPECT_EQ(e.download, std::nullopt);
  EXPECT_EQ(e.type, ProfileType::kRemote);
  EXPECT_TRUE(e.active);
}

TEST_F(DbTest, DateTimeTexts) {
  struct Case {
    std::string text;
    QDateTime utc;
  };
  const QDateTime noon(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
  // Six spellings of one instant: 14:00 at +02:00, 09:30 at -02:30 and 13:00 at +01 are all 12:00
  // UTC, and a text without an offset is expected to mean UTC too. The space before the offset,
  // its colon and its minutes may each be left out.
  const Case cases[] = {
      {"2024-05-01T12:00:00.000Z", noon},       {"2024-05-01T12:00:00.000", noon},
      {"2024-05-01T14:00:00.000 +02:00", noon}, {"2024-05-01T14:00:00.000+0200", noon},
      {"2024-05-01T09:30:00.000 -0230", noon},  {"2024-05-01T13:00:00.000+01", noon}};
  for (const Case& c : cases) {
    auto time = DateTimeFromSql(c.text);
    ASSERT_TRUE(time.ok()) << c.text;
    EXPECT_EQ(time->toUTC(), c.utc) << c.text;
  }
  EXPECT_FALSE(DateTimeFromSql("yesterday").ok());
  // The offset is 3630 seconds, or one hour and 30 seconds, which the hours and minutes of the
  // text form cannot express. The conversion must fail rather than round it.
  auto odd = DateTimeToSql(QDateTime(QDate(2024, 5, 1), QTime(12, 0), QTimeZone(3600 + 30)));
  ASSERT_FALSE(odd.ok());
  EXPECT_THAT(odd.error().message(), HasSubstr("Cannot be mapped to SQL: Invalid UTC offset"));
}

TEST_F(DbTest, TheIntegrityCheckRefusesBeforeSqlite) {
  Db db(Path());
  struct Case {
    ProfileEntriesCompanion row;
    std::string message;
  };
  // Complete except for `last_update`, so that the expected message can come from that field
  // alone.
  ProfileEntriesCompanion no_update;
  no_update.id = std::string("p2");
  no_update.type = ProfileType::kLocal;
  no_update.active = false;
  no_update.name = std::string("x");
  // The last case has several faults at once and expects them joined in one message, so the check
  // does not stop at the first missing field.
  const Case cases[] = {{Profile("p1", ""), "name: Must at least be 1 characters long."},
                        {no_update, "last_update: missing"},
                        {ProfileEntriesCompanion(), "id: missing active: missing name: missing"}};
  for (const Case& c : cases) {
    tarvex::Status status = Await(db.InsertProfile(c.row));
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error().message(), HasSubstr(c.message));
  }
  ProfileEntriesCompanion rename;
  // An update may leave fields out, but those it sets are checked like an insert's. "p3" is
  // inserted first so that the condition has a row to match.
  rename.name = std::string();
  ASSERT_TRUE(Await(db.InsertProfile(Profile("p3"))).ok());
  EXPECT_FALSE(Await(db.UpdateProfiles(rename, {"id = ?", {std::string("p3")}, {}})).ok());
  EXPECT_FALSE(Await(db.InsertAppProxy(AppProxyEntriesCompanion())).ok());
  // Just "p3" is left, so none of the refused inserts reached the table.
  EXPECT_EQ(Column(db, "SELECT * FROM profile_entries;", "id"), std::vector<std::string>{"p3"});
}

TEST_F(DbTest, InsertsUpsertsUpdatesAndDeletes) {
  Db db(Path());
  ASSERT_TRUE(Await(db.InsertProfile(Profile("p1", "One"))).ok());
  // The default on a conflict is to fail. With kUpdate the same id overwrites the row, and a new
  // id such as "p2" is simply inserted.
  EXPECT_FALSE(Await(db.InsertProfile(Profile("p1", "Again"))).ok());
  ASSERT_TRUE(Await(db.InsertProfile(Profile("p1", "Renamed"), OnConflict::kUpdate)).ok());
  ASSERT_TRUE(Await(db.InsertProfile(Profile("p2", "Two"), OnConflict::kUpdate)).ok());
  EXPECT_EQ(Column(db, "SELECT * FROM profile_entries ORDER BY id;", "name"),
            (std::vector<std::string>{"Renamed", "Two"}));
  ProfileEntriesCompanion off;
  off.active = false;
  // The braces hold the condition, its parameters and the ordering, in that order. The answer is
  // the number of changed rows.
  auto changed = Await(db.UpdateProfiles(off, {"id = ?", {std::string("p2")}, {}}));
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 1);
  // "p2" was switched off just above, so the condition matches "p1" alone. The flag is compared as
  // the integer 1, the way it is stored.
  auto deleted = Await(db.DeleteProfiles({"active = ?", {int64_t{1}}, {}}));
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(Column(db, "SELECT * FROM profile_entries;", "id"), std::vector<std::string>{"p2"});

  ASSERT_TRUE(Await(db.InsertAppProxy(
                        AppProxyEntriesCompanion::Insert(AppProxyMode::kInclude, "org.example")))
                  .ok());
  // The same package may appear once for each mode. The insert after this one repeats an existing
  // pair of mode and package and is refused, though its flags differ.
  ASSERT_TRUE(Await(db.InsertAppProxy(
                        AppProxyEntriesCompanion::Insert(AppProxyMode::kExclude, "org.example", 3)))
                  .ok());
  EXPECT_FALSE(Await(db.InsertAppProxy(AppProxyEntriesCompanion::Insert(AppProxyMode::kInclude,
                                                                        "org.example", 1)))
                   .ok());
  // The custom text is an SQL expression evaluated for each row, so the old flags take part: 3 | 4
  // gives 7 for the excluded row and 0 | 4 gives 4 for the included one.
  ASSERT_TRUE(Await(db.UpdateAppProxies(AppProxyEntriesCompanion::Custom("flags | 4"),
                                        {"pkg_name = ?", {std::string("org.example")}, {}}))
                  .ok());
  auto apps = Await(db.SelectAppProxies({"", {}, "mode"}));
  ASSERT_TRUE(apps.ok());
  EXPECT_EQ(*apps, (std::vector<AppProxyEntry>{{AppProxyMode::kExclude, "org.example", 7},
                                               {AppProxyMode::kInclude, "org.example", 4}}));
  EXPECT_EQ(apps->front().CopyWith(1).flags, 1);
}

TEST_F(DbTest, TransactionsAreAllOrNothingAndNestedOnesJoin) {
  Db db(Path());
  // The profile counts the watcher was told, in order. A rolled back change must add nothing, and
  // a transaction with several writes must add one entry.
  std::vector<size_t> heard;
  const int id = Await(db.WatchProfiles({"", {}, "name, id"}, [&](const auto& rows) {
    ASSERT_TRUE(rows.ok());
    heard.push_back(rows->size());
  }));
  tarvex::Status failed = Await(db.Transaction([&](Db& tx) -> QCoro::Task<tarvex::Status> {
    co_await tx.InsertProfile(Profile("p1"));
    // The inner call joins the open transaction instead of starting one. Its conflict becomes the
    // outer answer, and the "p1" inserted before it must be gone too.
    co_return co_await tx.Transaction([&](Db& inner) -> QCoro::Task<tarvex::Status> {
      co_return co_await inner.InsertProfile(Profile("p1"));  // a conflict
    });
  }));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(Column(db, "SELECT count(*) AS n FROM profile_entries;", "n"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(heard, std::vector<size_t>{0});

  tarvex::Status ok = Await(db.Transaction([&](Db& tx) -> QCoro::Task<tarvex::Status> {
    if (auto s = co_await tx.InsertProfile(Profile("p1")); !s.ok()) co_return s;
    co_return co_await tx.InsertProfile(Profile("p2"));
  }));
  EXPECT_TRUE(ok.ok());
  // Two inserts but one new entry, with both rows: watchers are told after the commit and not
  // after each write.
  EXPECT_EQ(heard, (std::vector<size_t>{0, 2}));

  // Deletes "p1" and adds the app "a" as one unit, which leaves one profile and one app for the
  // checks below.
  ASSERT_TRUE(
      Await(db.Batch(
                {{kProfileEntries, "DELETE FROM profile_entries WHERE id = ?", {std::string("p1")}},
                 {kAppProxyEntries,
                  "INSERT INTO app_proxy_entries (mode, pkg_name) VALUES (?, ?)",
                  {std::string("include"), std::string("a")}}}))
          .ok());
  EXPECT_EQ(heard, (std::vector<size_t>{0, 2, 1}));
  // The DELETE works by itself and the second statement fails, so the remaining profile must come
  // back with the rollback.
  EXPECT_FALSE(Await(db.Batch({{kProfileEntries, "DELETE FROM profile_entries", {}},
                               {kProfileEntries, "INSERT INTO nowhere VALUES (1)", {}}}))
                   .ok());
  EXPECT_EQ(Column(db, "SELECT count(*) AS n FROM profile_entries;", "n"),
            std::vector<std::string>{"1"});

  // A batch through the handle is part of the transaction: a failing one undoes all of it.
  const std::string insert_app = "INSERT INTO app_proxy_entries (mode, pkg_name) VALUES (?, ?)";
  for (const bool batch_fails : {true, false}) {
    std::vector<Statement> statements = {
        {kAppProxyEntries, insert_app, {std::string("include"), std::string("b")}}};
    if (batch_fails) statements.push_back({kProfileEntries, "INSERT INTO nowhere VALUES (1)", {}});
    tarvex::Status status = Await(db.Transaction([&](Db& tx) -> QCoro::Task<tarvex::Status> {
      if (auto s = co_await tx.InsertProfile(Profile("p4")); !s.ok()) co_return s;
      (void)co_await tx.Batch(std::move(statements));
      // The body ignores the batch's error and answers success on purpose; the transaction must
      // fail all the same.
      co_return tarvex::Ok();
    }));
    EXPECT_EQ(status.ok(), !batch_fails);
    // From one profile and one app, the failing round must leave "1/1". The other round adds "p4"
    // and "b", giving "2/2" and the final 2 in `heard`.
    EXPECT_EQ(Counts(Await(db.Select(kCounts))), batch_fails ? "1/1" : "2/2") << batch_fails;
  }
  EXPECT_EQ(heard, (std::vector<size_t>{0, 2, 1, 2}));

  db.Unwatch(id);
  ASSERT_TRUE(Await(db.InsertProfile(Profile("p3"))).ok());
  // The insert of "p3" is no longer reported, so the four earlier entries are all there are.
  EXPECT_EQ(heard.size(), 4u);
}

TEST_F(DbTest, WhatOtherTasksIssueDuringATransactionRunsAfterItsEnd) {
  struct Other {
    const char* name;
    std::function<QCoro::Task<tarvex::Status>(Db&)> start;
  };
  // An insert, a batch and a transaction, each adding one app row, so the same counts are expected
  // whichever way the write is made.
  const Other others[] = {
      {"insert", [](Db& db) { return db.InsertAppProxy(App("org.other")); }},
      {"batch",
       [](Db& db) {
         return db.Batch({{kAppProxyEntries,
                           "INSERT INTO app_proxy_entries (mode, pkg_name) VALUES (?, ?)",
                           {std::string("include"), std::string("org.other")}}});
       }},
      {"transaction", [](Db& db) {
         return db.Transaction([](Db& tx) -> QCoro::Task<tarvex::Status> {
           co_return co_await tx.InsertAppProxy(App("org.other"));
         });
       }}};
  int n = 0;
  for (const Other& other : others) {
    for (const bool commit : {true, false}) {
      SCOPED_TRACE(std::string(other.name) + (commit ? " during a commit" : " during a rollback"));
      // Three calls times two endings give six files, case0 to case5. A shared file would carry
      // rows from one case into the next.
      Db db(dir_.filePath(QString("case%1.sqlite").arg(n++)));
      std::vector<std::string> heard;
      (void)Await(
          db.Watch({kProfileEntries, kAppProxyEntries}, kCounts, {},
                   [&](const tarvex::Result<SqlRows>& rows) { heard.push_back(Counts(rows)); }));
      std::string seen;
      std::vector<tarvex::Status> outcomes;
      tarvex::Status status = PausedTransaction(
          db, commit,
          [&](Db& outside) {
            std::vector<QCoro::Task<tarvex::Status>> tasks;
            tasks.push_back(other.start(outside));
            return tasks;
          },
          seen, outcomes);
      EXPECT_EQ(status.ok(), commit);
      EXPECT_EQ(seen, "1/0");  // the other one did not run inside the transaction
      ASSERT_EQ(outcomes.size(), 1u);
      EXPECT_TRUE(outcomes[0].ok()) << outcomes[0].error().message();
      // The other write succeeds whether or not the transaction does; a rollback takes away the
      // profile but not the app that was added afterwards.
      EXPECT_EQ(Counts(Await(db.Select(kCounts))), commit ? "1/1" : "0/1");
      // The commit's watchers run before the other's write.
      EXPECT_EQ(heard, commit ? (std::vector<std::string>{"0/0", "1/0", "1/1"})
                              : (std::vector<std::string>{"0/0", "0/1"}));
    }
  }
}

// Three calls queue up behind a paused transaction, the middle one being a transaction itself. The
// last must wait for that one as well, instead of slipping in once the first has ended.
TEST_F(DbTest, WaitingCallsGoInTheirOrderAndATransactionAmongThemWaitsAgain) {
  Db db(Path());
  std::string seen;
  std::string seen_by_second;
  std::vector<tarvex::Status> outcomes;
  auto second = [&](Db& tx) -> QCoro::Task<tarvex::Status> {
    seen_by_second = Counts(co_await tx.Select(kCounts));
    co_return co_await tx.InsertAppProxy(App("second"));
  };
  tarvex::Status status = PausedTransaction(
      db, true,
      [&](Db& outside) {
        std::vector<QCoro::Task<tarvex::Status>> tasks;
        tasks.push_back(outside.InsertAppProxy(App("before")));
        tasks.push_back(outside.Transaction(second));
        tasks.push_back(outside.InsertAppProxy(App("after")));
        return tasks;
      },
      seen, outcomes);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(seen, "1/0");
  // The second transaction sees "p1" and the app "before", but not "after", which was issued
  // behind it.
  EXPECT_EQ(seen_by_second, "1/1");
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.ok()) << outcome.error().message();
  // The rowids follow the order of insertion, so this is the order in which the writes really ran.
  EXPECT_EQ(Column(db, "SELECT pkg_name FROM app_proxy_entries ORDER BY rowid;", "pkg_name"),
            (std::vector<std::string>{"before", "second", "after"}));
}

// SQLite creates a missing file but not a missing folder, so the first open fails. The folder is
// then made, which would let a new attempt succeed; getting the same message again shows that none
// is made.
TEST_F(DbTest, AFailedOpenIsRemembered) {
  const QString folder = dir_.filePath("missing");
  Db db(QDir(folder).filePath(Db::kFileName));
  tarvex::Status first = Await(db.EnsureOpen());
  ASSERT_FALSE(first.ok());
  ASSERT_TRUE(QDir().mkpath(folder));
  tarvex::Status second = Await(db.EnsureOpen());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), first.error().message());
  bool ran = false;
  tarvex::Status transaction = Await(db.Transaction([&](Db&) -> QCoro::Task<tarvex::Status> {
    ran = true;
    co_return tarvex::Ok();
  }));
  ASSERT_FALSE(transaction.ok());
  EXPECT_EQ(transaction.error().message(), first.error().message());
  // The body must not start without an open database, as its handle would have nothing to work on.
  EXPECT_FALSE(ran);
  EXPECT_FALSE(Await(db.SelectProfiles()).ok());  // not left waiting for the failed transaction
}

}  // namespace
}  // namespace app::core::db
