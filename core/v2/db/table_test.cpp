/*
 * Runs the record tables against real LevelDB stores in a temporary folder. The fixture captures
 * the process's standard log, where each failed attempt to open a store leaves a line, so tests
 * can tell a first-time success from a retried one. The cases go from a missing store through
 * ordinary use and a mismatched layout to a store locked by another process.
 */
#include "core/v2/db/table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/v2/qcommon/app_settings.h"
#include "core/v2/sensitivelog/stdlog.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::db {
namespace {

using qcommon::AppSettings;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Profile {
  static constexpr std::string_view kTableName = "ProfileEntity";
  std::string Id;
  std::string Name;
};
// The macro defines the JSON conversions that the Record concept asks for. It must stand in the
// namespace of the type, where argument-dependent lookup finds them.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Profile, Id, Name)

// The same table read with an incompatible layout.
struct NumberedProfile {
  // Equal to Profile's table name, so both types open the same store and differ just in the type
  // of Name.
  static constexpr std::string_view kTableName = "ProfileEntity";
  std::string Id;
  int Name = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(NumberedProfile, Id, Name)

// Each test works in a working folder of its own, as Setup makes the working folder current.
class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    // Collects the lines in log_. The callback holds the fixture's address, so TearDown has to
    // replace it before the fixture is gone.
    sensitivelog::SetStdLogDestination([this](std::string_view line) {
      log_.emplace_back(line);
      return tarvex::Ok();
    });
  }
  void TearDown() override {
    sensitivelog::SetStdLogDestination(nullptr);
    std::filesystem::current_path(previous_);
  }

  tarvex::testing::TempDir dir_;
  std::filesystem::path previous_;
  std::vector<std::string> log_;
};

// Keeps the permission bits and drops the file type that st_mode also carries.
mode_t Mode(const char* path) {
  struct stat st {};
  EXPECT_EQ(::stat(path, &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(TableTest, GetOnAFreshFolderMakesAPrivateStoreAndFailsAtTheEndOfInput) {
  // Even a read creates the store when it was missing, which is how both folders come to exist.
  // The new store has no such key, so the decoder gets no bytes.
  auto got = GetTable<AppSettings>().Get(std::string(qcommon::kSettingsJsonKey));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), HasSubstr("unexpected end of input"));
  EXPECT_EQ(Mode("data"), 0700u);
  EXPECT_EQ(Mode("data/AppSettings.db"), 0700u);
}

TEST_F(TableTest, UpdateInsertGetDeleteAndAll) {
  auto settings = GetTable<AppSettings>();
  // Two records with one Id in one call: the second stays.
  ASSERT_TRUE(settings.UpdateInsert(AppSettings{"k", "first"}, AppSettings{"k", "second"}).ok());
  auto got = settings.Get(std::string("k"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Value, "second");

  auto profiles = GetTable<Profile>();
  ASSERT_TRUE(profiles.UpdateInsert(Profile{"c", "3"}, Profile{"a", "1"}, Profile{"b", "2"}).ok());
  auto all = profiles.All();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);  // key byte order, not insertion order
  EXPECT_EQ((*all)[0].Id, "a");
  EXPECT_EQ((*all)[1].Id, "b");
  EXPECT_EQ((*all)[2].Id, "c");

  // Deleting a missing key is no failure, so the call succeeds and two of the three records
  // remain.
  ASSERT_TRUE(profiles.Delete(std::string("b"), std::string("missing")).ok());
  all = profiles.All();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  // An empty log means that no open had to be retried: each operation had closed its store before
  // the next one began.
  EXPECT_TRUE(log_.empty());
}

TEST_F(TableTest, ARecordOfAnotherLayoutFailsToDecode) {
  ASSERT_TRUE(GetTable<Profile>().UpdateInsert(Profile{"p", "text"}).ok());
  // Name was stored as a string and is now read as a number; the conversion's exception comes back
  // as an error value. One such record also makes All fail.
  auto got = GetTable<NumberedProfile>().Get(std::string("p"));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), HasSubstr("type must be number"));
  EXPECT_FALSE(GetTable<NumberedProfile>().All().ok());
}

// A second process holds the store: every attempt fails on the store's lock, for about 5 s, and
// each is written to the standard log.
TEST_F(TableTest, AStoreHeldElsewhereFailsAfterAHundredAttempts) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("/usr/bin/python3"));
  ASSERT_TRUE(tarvex::testing::Shell("/usr/bin/python3 -c 'import plyvel'"))
      << "python3-plyvel is missing (scripts/install-deps.sh installs it)";
  // Creates the store up front, as plyvel does not create a missing one by default, and closes it
  // again so that the holder can take the lock.
  ASSERT_TRUE(GetTable<AppSettings>().UpdateInsert(AppSettings{"k", "v"}).ok());
  std::string ready = dir_.File("ready");
  // The holder creates the ready file after its open succeeded, so the file's presence proves that
  // the lock is taken. Its 60 s sleep must outlast the roughly 5 s of retries below.
  tarvex::testing::Process holder(
      {"/usr/bin/python3", "-c",
       "import plyvel, time, sys\n"
       "db = plyvel.DB('data/AppSettings.db')\n"
       "open(sys.argv[1], 'w').close()\n"
       "time.sleep(60)\n",
       ready},
      dir_.File("holder.log"), dir_.path());
  // Waits up to 200 times 50 ms, 10 s in all, for Python to start and open the store.
  for (int i = 0; i < 200 && !std::filesystem::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(ready)) << holder.Output();

  // The lock blocks the 80 non-creating attempts and the 20 later ones alike, so the log gets
  // lines numbered 0 to 99.
  auto got = GetTable<AppSettings>().Get(std::string("k"));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), StartsWith("failed to open database AppSettings, error: "));
  EXPECT_THAT(got.error().message(), HasSubstr("LOCK"));
  ASSERT_EQ(log_.size(), 100u);
  EXPECT_THAT(log_.front(), HasSubstr("Failed attempt 0 to initialize the database: "));
  EXPECT_THAT(log_.back(), HasSubstr("Failed attempt 99 to initialize the database: "));
  // Ending the process releases its file lock, so the store can be opened again without any
  // cleanup.
  holder.Stop();
  // Free again: the next read succeeds.
  got = GetTable<AppSettings>().Get(std::string("k"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Value, "v");
}

}  // namespace
}  // namespace core::v2::db
