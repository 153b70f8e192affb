// Subscription downloads against the scripted HTTP server, with nothing on 127.0.0.1:12334 or
// with microsocks there standing in for a running core (this user's or another user's). The
// tests use the fixed port 12334 and share a ctest lock with the standalone tests.

#include "core/v2/qcore/profile/profile.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/v2/db/table.h"
#include "core/v2/qcommon/app_settings.h"
#include "core/v2/qcommon/request/request_test_support.h"
#include "core/v2/qcore/instance/instance.h"
#include "tarvex/common/base64/base64.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::qcore::profile {
namespace {

using qcommon::request::testing::Microsocks;
using qcommon::request::testing::ScriptedServer;

// Two share links that convert into an engine configuration, so a test using this body passes the
// content check. No line begins with "#", so the "#first" and "#second" tails are not read as
// comment keys.
constexpr char kLinks[] =
    "ss://YWVzLTEyOC1nY206cGFzcw==@127.0.0.1:8388#first\n"
    "ss://YWVzLTEyOC1nY206cGFzcw==@127.0.0.1:8389#second\n";

// Builds the script of one path: an array holding one reply object. `json::array` keeps the outer
// list an array, while the inner list of pairs becomes the object.
nlohmann::json Answer(int status, std::string body,
                      nlohmann::json headers = nlohmann::json::object()) {
  return nlohmann::json::array({{{"status", status}, {"body", body}, {"headers", headers}}});
}

mode_t ModeOf(const std::string& path) {
  // The mask drops the file type bits and keeps the permission and special bits. A missing file
  // gives 0, which fails a comparison with 0600 or 0700.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class ProfileDownloadTest : public ::testing::Test {
 protected:
  // The tables and data/profiles are found relative to the current directory, so moving into a
  // fresh temporary folder gives each test an empty store. The old directory is saved before the
  // move.
  void SetUp() override {
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    // The temporary engine's warm-up stays on this machine.
    instance::SetConnectivityCheckUrl("http://127.0.0.1:9/");
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time `dir_` goes away.
  void TearDown() override { std::filesystem::current_path(cwd_); }

  static size_t StoredProfiles() {
    auto all = db::GetTable<ProfileEntityRecord>().All();
    return all.ok() ? all->size() : 0;
  }
  static size_t ProfileFiles() {
    // The folder appears only with the first stored body, and `directory_iterator` throws on a
    // missing path, so absence is answered as 0 beforehand.
    if (!std::filesystem::exists(kProfilesFolder)) return 0;
    return std::distance(std::filesystem::directory_iterator(kProfilesFolder),
                         std::filesystem::directory_iterator());
  }

  tarvex::testing::TempDir dir_;
  std::filesystem::path cwd_;
};

TEST_F(ProfileDownloadTest, AddByUrlStoresTheRecordAndTheBodyOnce) {
  // A listener on this port that belongs to this user would carry the download, so the port has to
  // be free for the direct path to be the one tested.
  ASSERT_FALSE(tarvex::testing::WaitForPort(kLocalCorePort, std::chrono::milliseconds(0)))
      << "something listens on 127.0.0.1:12334";
  // The title is Base64 because it holds characters outside ASCII. The zero total and expiry are
  // there to be turned into the unlimited values.
  const nlohmann::json headers = {
      {"Profile-Title", "base64:" + tarvex::common::base64::Encode(std::string_view("Título ✅"))},
      {"Subscription-Userinfo", "upload=10; download=20; total=0; expire=0"},
      {"Profile-Update-Interval", "12"},
      {"Profile-Web-Page-Url", "https://sub.example/page"}};
  ScriptedServer server(dir_, {{"/sub", Answer(200, kLinks, headers)}});
  ASSERT_TRUE(server.Ready());
  const std::string url = server.Url("/sub?token=1");

  auto added = AddByUrl(url, "", /*mark_as_active=*/true);
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(added->name(), "Título ✅");
  EXPECT_EQ(added->url(), url);
  EXPECT_TRUE(std::regex_match(
      added->id(),
      std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  // A present-day Unix time passes this bound in microseconds, but not in seconds or milliseconds.
  EXPECT_GT(added->last_update(), 1700000000000000);
  // The header counts hours and the field milliseconds: 12 * 3600 * 1000 = 43200000.
  EXPECT_EQ(added->options().update_interval(), 43200000);
  EXPECT_EQ(added->sub_info().upload(), 10);
  EXPECT_EQ(added->sub_info().download(), 20);
  // The header's total=0 and expire=0 arrive as kUnlimitedTotal and kNoExpiry. The literals pin
  // the values of those constants as well.
  EXPECT_EQ(added->sub_info().total(), 9223372036854775807);
  EXPECT_EQ(added->sub_info().expire(), 92233720368);
  EXPECT_EQ(added->sub_info().web_page_url(), "https://sub.example/page");
  EXPECT_TRUE(added->has_override_quarnvpn_options());

  const std::string file = std::string(kProfilesFolder) + "/" + added->id() + ".info";
  tarvex::testing::WriteText(dir_.File("expected.txt"), kLinks);
  // `cmp` compares byte for byte, which shows that the body is stored as received and not in its
  // converted form.
  EXPECT_TRUE(tarvex::testing::Shell("cmp -s '" + dir_.path() + "/" + file + "' '" +
                                     dir_.File("expected.txt") + "'"));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(kProfilesFolder), 0700u);
  auto active = db::GetTable<qcommon::AppSettings>().Get(std::string(qcommon::kActiveProfileKey));
  ASSERT_TRUE(active.ok()) << active.error().message();
  EXPECT_EQ(active->Value, added->id());
  EXPECT_EQ(server.Requests().size(), 1u);
  // No user agent of the program's own.
  EXPECT_EQ(server.RequestHeader(0, "User-Agent"), "tarvex-http/1.0");

  // Again: the stored record, no request.
  auto again = AddByUrl(url, "other name", false);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Equal bytes mean that neither the new name nor a new update time was applied: a known url
  // returns its record before `name` is looked at.
  EXPECT_EQ(again->SerializeAsString(), added->SerializeAsString());
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(StoredProfiles(), 1u);
}

TEST_F(ProfileDownloadTest, TheBodysCommentKeysOverrideTheHeaders) {
  // The lower-case comment key has to replace the header "Profile-Title", so key names must meet
  // in one canonical form before the name is chosen.
  const std::string body = std::string("#profile-title: Name\n") + kLinks;
  ScriptedServer server(
      dir_, {{"/sub", Answer(200, body, {{"Profile-Title", "Header Name"}})},
             {"/list.txt", Answer(200, kLinks)},
             {"/dir/", Answer(200, kLinks)},
             {"/pages", Answer(200, kLinks, {{"Profile-Web-Page-Url", "https://p.example/"}})}});
  ASSERT_TRUE(server.Ready());
  auto named = AddByUrl(server.Url("/sub"), "", false);
  ASSERT_TRUE(named.ok()) << named.error().message();
  EXPECT_EQ(named->name(), "Name");
  EXPECT_EQ(tarvex::testing::ReadText(std::string(kProfilesFolder) + "/" + named->id() + ".info"),
            body);

  struct Case {
    std::string url, name;
  };
  // None of these replies carries a title, so the URL names the profile: the last path element up
  // to its dot, the fragment when there is one, or host and port when the path ends in "/". The
  // fragment also makes the second url differ from the first, so it gets its own record instead of
  // finding the stored one.
  for (const Case& c :
       std::vector<Case>{{server.Url("/list.txt"), "list"},
                         {server.Url("/list.txt#By Fragment"), "By Fragment"},
                         {server.Url("/dir/"), "127.0.0.1:" + std::to_string(server.port())}}) {
    auto added = AddByUrl(c.url, "", false);
    ASSERT_TRUE(added.ok()) << c.url << ": " << added.error().message();
    EXPECT_EQ(added->name(), c.name) << c.url;
  }
  auto given = AddByUrl(server.Url("/pages"), "Given", false);
  ASSERT_TRUE(given.ok()) << given.error().message();
  EXPECT_EQ(given->name(), "Given");
  // The page address is kept only together with usage counters, and this reply has no
  // Subscription-Userinfo.
  EXPECT_FALSE(given->has_sub_info());
}

TEST_F(ProfileDownloadTest, AnOwnLocalCoreCarriesTheDownloadAndItsRefusals) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("microsocks"));
  // Started without a change of user, so the listener check accepts it as this user's own core.
  Microsocks core(dir_, kLocalCorePort);
  ScriptedServer server(dir_, {{"/sub", Answer(200, kLinks)},
                               {"/private", Answer(401, "who are you")},
                               {"/gone", Answer(404, "<html><body>Not Found</body></html>")}});
  ASSERT_TRUE(core.Ready());
  ASSERT_TRUE(server.Ready());

  auto added = AddByUrl(server.Url("/sub"), "", false);
  ASSERT_TRUE(added.ok()) << added.error().message();
  // The proxy's output names the port it connected to, which proves that the download went through
  // it and did not fall back to a direct request.
  EXPECT_NE(core.Output().find(std::to_string(server.port())), std::string::npos) << core.Output();

  // 401 through the local core: no direct attempt follows.
  auto refused = AddByUrl(server.Url("/private"), "", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "error downloading profile: Authentication error: 401");
  // A 404 page is downloaded and then fails the check: no file, no record.
  auto missing = AddByUrl(server.Url("/gone"), "", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("error updating profile content: "))
      << missing.error().message();
  // One request each for /sub, /private and /gone. A second attempt after the 401 or the 404 would
  // raise the count.
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(StoredProfiles(), 1u);
  EXPECT_EQ(ProfileFiles(), 1u);
}

TEST_F(ProfileDownloadTest, AnotherUsersListenerOnTheLocalPortIsNotTrusted) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("microsocks"));
  ASSERT_TRUE(tarvex::testing::PeerInstalled("setpriv"));
  // `setpriv` starts the proxy under user and group 65534. Changing the user needs privileges, so
  // this test has to run with them.
  Microsocks stranger(dir_, kLocalCorePort,
                      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ScriptedServer server(dir_, {{"/sub", Answer(200, kLinks)}});
  ASSERT_TRUE(stranger.Ready());
  ASSERT_TRUE(server.Ready());
  // Checked by itself first, so that a failure here points at the ownership check and not at the
  // download.
  EXPECT_FALSE(internal::LocalListenerIsOurs(kLocalCorePort));

  auto added = AddByUrl(server.Url("/sub"), "", false);
  ASSERT_TRUE(added.ok()) << added.error().message();
  // Fetched directly: the stranger saw nothing.
  EXPECT_EQ(stranger.Output().find(std::to_string(server.port())), std::string::npos)
      << stranger.Output();
}

TEST_F(ProfileDownloadTest, BadServersFailClearlyAndStoreNothing) {
  // The first three paths fail during the download. The last one succeeds with damaged metadata: a
  // comment without a colon, one with an empty key, broken usage pairs, an unclosed file name and
  // a title that is not Base64.
  nlohmann::json script = {
      {"/loop", Answer(302, "", {{"Location", "/loop"}})},
      {"/huge", Answer(200, std::string(qcommon::request::kMaxFetchBodySize + 1, 'x'))},
      {"/slow", {{{"status", 200}, {"body", kLinks}, {"delay", 12}}}},
      {"/weird", Answer(200, std::string("#profile-title\n#: x\n") + kLinks,
                        {{"Subscription-Userinfo", ";;==;upload=abc;total=-"},
                         {"Content-Disposition", "filename=\"unterminated"},
                         {"Profile-Title", "base64:%%%%"}})},
  };
  ScriptedServer server(dir_, script);
  ASSERT_TRUE(server.Ready());

  struct Case {
    std::string path, error_part;
  };
  // For /slow only the common prefix is expected, since the rest of its text depends on how the
  // attempts end.
  for (const Case& c : std::vector<Case>{{"/loop", "stopped after 10 redirects"},
                                         {"/huge", "too large"},
                                         {"/slow", "error downloading profile: "}}) {
    auto got = AddByUrl(server.Url(c.path), "", false);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_TRUE(got.error().message().starts_with("error downloading profile: "))
        << got.error().message();
    EXPECT_NE(got.error().message().find(c.error_part), std::string::npos) << got.error().message();
  }
  EXPECT_EQ(StoredProfiles(), 0u);
  EXPECT_EQ(ProfileFiles(), 0u);

  // Malformed usage, title and disposition: stored with what could be read.
  auto weird = AddByUrl(server.Url("/weird"), "", false);
  ASSERT_TRUE(weird.ok()) << weird.error().message();
  // Neither the title nor the disposition yields a name, so the last path element is used.
  EXPECT_EQ(weird->name(), "weird");
  // "abc" and "-" both parse as 0. For upload that is the value itself, while a total of 0 means
  // unlimited.
  EXPECT_EQ(weird->sub_info().upload(), 0);
  EXPECT_EQ(weird->sub_info().total(), kUnlimitedTotal);
}

TEST_F(ProfileDownloadTest, AnUnreachableServerReportsEveryAttempt) {
  // The port was free when asked for, so connections to it are refused and every way of
  // downloading gets its turn.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(tarvex::testing::FreePort()) + "/sub";
  auto got = AddByUrl(url, "", false);
  ASSERT_FALSE(got.ok());
  const std::string& message = got.error().message();
  EXPECT_TRUE(message.starts_with("error downloading profile: ")) << message;
  // The ending depends on how the temporary engine's attempt fails. Either text shows that it was
  // reached after the direct one.
  EXPECT_TRUE(message.find(",error running instance: ") != std::string::npos ||
              message.find(", Fragment: ") != std::string::npos)
      << message;
  EXPECT_EQ(StoredProfiles(), 0u);
}

}  // namespace
}  // namespace core::v2::qcore::profile
