/*
 * Checks the profile functions that need no download: the number, duration, usage and header
 * parsers, the UUID source, and the storing of bodies and records. The parser tests run tables of
 * inputs with their expected values, malformed ones included, since servers send such text. The
 * store tests work in a temporary current directory, because the tables and the profiles folder
 * are relative to it. The last test pins the JSON names of the records and the methods of the
 * declared service, which stored data and clients depend on.
 */
#include "core/v2/qcore/profile/profile.h"

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/v2/db/table.h"
#include "core/v2/qcommon/app_settings.h"
#include "tarvex/common/base64/base64.h"
#include "tarvex/testing/files_test_support.h"
#include "v2/profile/profile_service.grpc.pb.h"

namespace core::v2::qcore::profile {
namespace {

using Keys = std::map<std::string, std::vector<std::string>>;

TEST(ParseIntTest, DecimalsOnlyWithLimitsBeyondTheRange) {
  struct Case {
    std::string text;
    int64_t value;
  };
  // The whole text has to be a number: "12abc" gives 0, not 12, and even a leading space gives 0.
  // Only numbers too large or too small are moved to the nearest limit, so twenty nines give the
  // int64 maximum.
  for (const Case& c : std::vector<Case>{
           {"10", 10},
           {"-7", -7},
           {"+7", 7},
           {"0", 0},
           {"", 0},
           {"12abc", 0},
           {"1.5", 0},
           {" 5", 0},
           {"99999999999999999999", std::numeric_limits<int64_t>::max()},
           {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
           {"9223372036854775807", std::numeric_limits<int64_t>::max()},
       }) {
    EXPECT_EQ(ParseInt(c.text), c.value) << c.text;
  }
}

TEST(ParseSubscriptionInfoTest, ReadsTheCountersWithUnlimitedDefaults) {
  struct Case {
    std::string value;
    int64_t upload, download, total, expire;
  };
  // Parts without a usable key and value are skipped and the rest still counts, so
  // "garbage;;=;a=b=c; upload = 5 " gives upload 5 with its spaces trimmed. A repeated key keeps
  // its last value, here 9. Only a total or expire of 0 turns into unlimited: "abc" parses as 0
  // and does, while expire=-1 stays -1.
  for (const Case& c : std::vector<Case>{
           {"upload=10; download=20; total=0; expire=0", 10, 20, kUnlimitedTotal, kNoExpiry},
           {"upload=1;download=2;total=3;expire=4", 1, 2, 3, 4},
           {"Upload=10; download=20", 0, 20, kUnlimitedTotal, kNoExpiry},
           {"", 0, 0, kUnlimitedTotal, kNoExpiry},
           {"garbage;;=;a=b=c; upload = 5 ", 5, 0, kUnlimitedTotal, kNoExpiry},
           {"upload=1; upload=9", 9, 0, kUnlimitedTotal, kNoExpiry},
           {"total=abc; expire=-1", 0, 0, kUnlimitedTotal, -1},
           {"download=99999999999999999999", 0, std::numeric_limits<int64_t>::max(),
            kUnlimitedTotal, kNoExpiry},
       }) {
    auto info = ParseSubscriptionInfo(c.value);
    SCOPED_TRACE(c.value);
    EXPECT_EQ(info.upload(), c.upload);
    EXPECT_EQ(info.download(), c.download);
    EXPECT_EQ(info.total(), c.total);
    EXPECT_EQ(info.expire(), c.expire);
  }
}

TEST(ParseHeadersFromContentTest, ReadsCommentKeysOfTheFirstLines) {
  std::string thirty;
  // Thirty keys, one more than the number of lines that are read, so the limit falls between key29
  // and key30.
  for (int i = 1; i <= 30; ++i)
    thirty += "#key" + std::to_string(i) + ": v" + std::to_string(i) + "\n";
  struct Case {
    std::string body;
    Keys keys;
  };
  const std::vector<Case> cases = {
      {"#profile-title: Name\nss://link\n", {{"profile-title", {"Name"}}}},
      // The last line is read only when a line feed ends it.
      {"#profile-title: Name", {}},
      {"//subscription-userinfo: upload=1; total=2\n",
       {{"subscription-userinfo", {"upload=1; total=2"}}}},
      {"# //Profile-Web-Page-Url : https://sub.example/page\n",
       {{"profile-web-page-url", {"https://sub.example/page"}}}},
      {"#profile-web-page-url:https://sub.example/p\n",
       {{"profile-web-page-url", {"https://sub.example/p"}}}},
      // A commented share link: "/" right after the ':'.
      {"#vmess://abc\n#ss://def\n", {}},
      {"#profile-title:\n#profile-title:   \n#no colon here\n", {}},
      {"plain: line\n #indented: no\n", {}},
      {"#a: 1\n#A: 2\n", {{"a", {"2"}}}},
      {"#key:value\r\n", {{"key", {"value"}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHeadersFromContent(c.body), c.keys) << c.body;

  auto many = ParseHeadersFromContent(thirty);
  EXPECT_EQ(many.size(), 29u);
  EXPECT_EQ(many["key29"], std::vector<std::string>{"v29"});
  EXPECT_EQ(many.count("key30"), 0u);

  // A body that is Base64 as a whole is read decoded (line breaks inside it skipped).
  std::string encoded =
      tarvex::common::base64::Encode(std::string_view("#profile-title: Encoded\nss://link\n"));
  // Puts a line break inside the encoded text, as wrapped Base64 has. Without skipping it the body
  // would not count as Base64 and no key would be found.
  encoded.insert(8, "\r\n");
  EXPECT_EQ(ParseHeadersFromContent(encoded), (Keys{{"profile-title", {"Encoded"}}}));
}

::profile::ProfileEntity Parsed(const std::string& url, const qcommon::request::Header& header,
                                const std::string& name = "") {
  ::profile::ProfileEntity entity;
  // Both fields are set before `Parse`, which reads them: a name already present is kept, and the
  // url supplies the name when the headers have none.
  entity.set_url(url);
  entity.set_name(name);
  Parse(entity, header);
  return entity;
}

TEST(ParseTest, NamesTheProfileFromTitleDispositionOrUrl) {
  const std::string encoded_title =
      "base64:" + tarvex::common::base64::Encode(std::string_view("My Sub ✅"));
  struct Case {
    std::string url;
    qcommon::request::Header header;
    std::string name;
  };
  // A title or a well-formed disposition names the profile; otherwise the url does, by its
  // fragment, its last path element up to the first dot, or its host with the port. So
  // "sub.yaml.bak" becomes "sub", while a disposition's file name keeps its extension. An empty
  // title and an unclosed quote count as absent. Text that is no url ends at kRemoteProfileName.
  const std::vector<Case> cases = {
      {"https://h.example/s", {{"Profile-Title", {encoded_title}}}, "My Sub ✅"},
      // What decodes before bad input is the title.
      {"https://h.example/s", {{"Profile-Title", {"base64:TmFtZQ==!!"}}}, "Name"},
      {"https://h.example/s", {{"Profile-Title", {"  spaced title  "}}}, "spaced title"},
      {"https://h.example/s", {{"Profile-Title", {" ab "}}}, "ab"},
      {"https://h.example/s",
       {{"Content-Disposition", {"attachment; filename=\"from-disposition.yaml\""}}},
       "from-disposition.yaml"},
      {"https://h.example/list.txt",
       {{"Content-Disposition", {"attachment; filename=\"open"}}},
       "list"},
      {"https://h.example/sub/list.txt?token=1", {}, "list"},
      {"https://h.example/sub.yaml.bak", {}, "sub"},
      {"https://h.example/a/b#Fragment%20Name", {}, "Fragment Name"},
      {"https://h.example:8443/", {}, "h.example:8443"},
      {"https://h.example/", {{"Profile-Title", {""}}}, "h.example"},
      {"not a url", {}, kRemoteProfileName},
      {"", {}, kRemoteProfileName},
  };
  for (const Case& c : cases) EXPECT_EQ(Parsed(c.url, c.header).name(), c.name) << c.url;
  // A name set by the caller wins over the "list" that the url would give.
  EXPECT_EQ(Parsed("https://h.example/list.txt", {}, "given").name(), "given");
}

TEST(ParseTest, ReadsIntervalUsageAndPages) {
  auto none = Parsed("https://h.example/s", {});
  // Options and usage stay unset without their headers, so a reader can tell "not sent" from zero.
  // The override message is always present, here empty, with a size of 0 bytes.
  EXPECT_FALSE(none.has_options());
  EXPECT_FALSE(none.has_sub_info());
  EXPECT_TRUE(none.has_override_quarnvpn_options());
  EXPECT_EQ(none.override_quarnvpn_options().ByteSizeLong(), 0u);

  struct Interval {
    std::string value;
    int64_t ms;
  };
  // The value is a plain number of hours: 1.5 * 3600000 = 5400000 ms. A text that brings its own
  // unit, like "12h", reads as 0. The options are present even then, because the header was sent.
  for (const Interval& c : std::vector<Interval>{
           {"12", 43200000}, {"1.5", 5400000}, {"0", 0}, {"abc", 0}, {"12h", 0}, {"", 0}}) {
    auto entity = Parsed("https://h.example/s", {{"Profile-Update-Interval", {c.value}}});
    ASSERT_TRUE(entity.has_options()) << c.value;
    EXPECT_EQ(entity.options().update_interval(), c.ms) << c.value;
  }

  // Page links alone do not create the usage message; they are stored only when
  // Subscription-Userinfo comes with them.
  auto pages_only =
      Parsed("https://h.example/s", {{"Profile-Web-Page-Url", {"https://h.example/page"}},
                                     {"Support-Url", {"https://h.example/help"}}});
  EXPECT_FALSE(pages_only.has_sub_info());

  auto full = Parsed("https://h.example/s",
                     {{"Subscription-Userinfo", {"upload=10; download=20; total=0; expire=0"}},
                      {"Profile-Web-Page-Url", {"https://h.example/page"}},
                      {"Support-Url", {"/help"}}});
  ASSERT_TRUE(full.has_sub_info());
  EXPECT_EQ(full.sub_info().upload(), 10);
  EXPECT_EQ(full.sub_info().total(), kUnlimitedTotal);
  EXPECT_EQ(full.sub_info().web_page_url(), "https://h.example/page");
  // A support link may be a path beginning with "/" and is stored as sent, not joined to the
  // subscription's host.
  EXPECT_EQ(full.sub_info().support_url(), "/help");

  // A page without a scheme or a leading "/" is dropped, and the usage message is stored without
  // it.
  auto bad_pages = Parsed("https://h.example/s", {{"Subscription-Userinfo", {"upload=1"}},
                                                  {"Profile-Web-Page-Url", {"relative/page"}},
                                                  {"Support-Url", {""}}});
  EXPECT_EQ(bad_pages.sub_info().web_page_url(), "");
  EXPECT_EQ(bad_pages.sub_info().support_url(), "");
}

TEST(ParseDurationTest, ReadsDecimalDurationsWithUnits) {
  struct Case {
    std::string text;
    int64_t nanos;
    bool ok;
  };
  // Several parts add up: 1h30m is 3600 s + 1800 s, the same as 1.5h. Only "0" may go without a
  // unit. 99999999999h is about 3.6e23 ns, far above the int64 maximum of about 9.2e18, and fails
  // instead of being moved to the limit as `ParseInt` does.
  for (const Case& c : std::vector<Case>{{"24h", 86400000000000, true},
                                         {"1.5h", 5400000000000, true},
                                         {"1h30m", 5400000000000, true},
                                         {"90s", 90000000000, true},
                                         {"0", 0, true},
                                         {"-1h", -3600000000000, true},
                                         {"h", 0, false},
                                         {"12", 0, false},
                                         {"12hh", 0, false},
                                         {"1..5h", 0, false},
                                         {"99999999999h", 0, false}}) {
    auto got = internal::ParseDuration(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    // The value is read only when the result holds one; a wrong outcome is already reported by the
    // line above.
    if (c.ok && got.ok()) EXPECT_EQ(*got, c.nanos) << c.text;
  }
}

TEST(GenerateUuidTest, MakesDistinctVersionFourUuids) {
  // The third group starts with the version digit 4. The fourth starts with 8, 9, a or b, because
  // the variant fixes the top two bits of that digit to 10.
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = GenerateUuid();
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_TRUE(std::regex_match(*id, v4)) << *id;
    seen.insert(*id);
  }
  // The set drops repeats, so a size of 64 means that no id came twice.
  EXPECT_EQ(seen.size(), 64u);
}

// The tables and the profiles folder live below the current directory.
class ProfileStoreTest : public ::testing::Test {
 protected:
  // Remembers the old directory before moving into the test's own folder, so records and bodies of
  // one test are not seen by another.
  void SetUp() override {
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Leaves the folder before `dir_` is destroyed, and lets the next test start from the original
  // directory.
  void TearDown() override { std::filesystem::current_path(cwd_); }

  tarvex::testing::TempDir dir_;
  std::filesystem::path cwd_;
};

mode_t ModeOf(const std::string& path) {
  // Returns the permission and special bits, or 0 when the file cannot be read, which matches none
  // of the expected modes.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A body that converts, so `UpdateContent` accepts it and refusals below come from the id or the
// other body.
constexpr char kLinks[] =
    "ss://YWVzLTEyOC1nY206cGFzcw==@127.0.0.1:8388#first\n"
    "ss://YWVzLTEyOC1nY206cGFzcw==@127.0.0.1:8389#second\n";

TEST_F(ProfileStoreTest, UpdateContentChecksTheBodyAndKeepsItPrivate) {
  ASSERT_TRUE(UpdateContent("0b9c1a2e-0000-4000-8000-000000000001", kLinks).ok());
  const std::string file = "data/profiles/0b9c1a2e-0000-4000-8000-000000000001.info";
  EXPECT_EQ(tarvex::testing::ReadText(file), kLinks);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf("data/profiles"), 0700u);

  // The id is well formed, so the refusal comes from the body. The file must not exist afterwards,
  // which requires the check to run before the write.
  EXPECT_FALSE(UpdateContent("0b9c1a2e-0000-4000-8000-000000000002", "<html>404</html>").ok());
  EXPECT_FALSE(std::filesystem::exists("data/profiles/0b9c1a2e-0000-4000-8000-000000000002.info"));

  // The id becomes part of a file path, so separators, dots and the empty text are refused. The
  // body is valid in each case, which leaves the id as the only reason, and the message repeats it
  // as given.
  for (std::string id : {"../escape", "", "a/b", "x.info"}) {
    auto refused = UpdateContent(id, kLinks);
    ASSERT_FALSE(refused.ok()) << id;
    EXPECT_EQ(refused.error().message(), "invalid profile id " + id);
  }
  EXPECT_FALSE(std::filesystem::exists("escape.info"));
}

TEST_F(ProfileStoreTest, StoresRecordsAndFindsThemByUrl) {
  ::profile::ProfileEntity entity;
  entity.set_id("11111111-1111-4111-8111-111111111111");
  entity.set_name("stored");
  entity.set_url("https://h.example/sub?token=a");
  entity.set_last_update(1700000000000000);
  entity.mutable_options()->set_update_interval(43200000);
  entity.mutable_sub_info()->set_total(kUnlimitedTotal);
  // Calling the mutable accessor marks the message as present although it is empty. The comparison
  // of serialized bytes below fails if storing loses that mark.
  entity.mutable_override_quarnvpn_options();
  // Written straight to the table, so the lookup is tested without a download. The record's key
  // has to equal the entity's own id.
  ASSERT_TRUE(db::GetTable<ProfileEntityRecord>()
                  .UpdateInsert(ProfileEntityRecord{entity.id(), entity})
                  .ok());

  auto found = GetByUrl("https://h.example/sub?token=a");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->SerializeAsString(), entity.SerializeAsString());

  // Differs from the stored url only in the case of the token, and must not match.
  auto unknown = GetByUrl("https://h.example/sub?token=A");
  ASSERT_FALSE(unknown.ok());
  // "<nil>" stands where the listing's error would be: the table was read without error and held
  // no such url.
  EXPECT_EQ(unknown.error().message(), "error fetching profile by ID: <nil>");

  ASSERT_TRUE(SetActiveProfile(entity).ok());
  // Read back through the settings table, where the active profile is kept as a plain id and not
  // as a copy of the record.
  auto active = db::GetTable<qcommon::AppSettings>().Get(std::string(qcommon::kActiveProfileKey));
  ASSERT_TRUE(active.ok()) << active.error().message();
  EXPECT_EQ(active->Value, entity.id());
}

TEST(ProfileSchemaTest, RecordsUseTheLowerCamelJsonNamesAndTheServiceIsDeclared) {
  ::profile::ProfileEntity entity;
  entity.set_id("id-1");
  entity.set_last_update(5);
  entity.mutable_options()->set_update_interval(7);
  entity.mutable_sub_info()->set_web_page_url("https://p.example/");
  entity.mutable_sub_info()->set_support_url("/help");
  entity.mutable_override_quarnvpn_options();
  nlohmann::json json = ProfileEntityRecord{entity.id(), entity};
  // The protobuf JSON form writes 64-bit integers as strings, hence "5" and "7". Unset fields such
  // as name and url are left out, while the empty override message stays as {} because it is
  // present.
  EXPECT_EQ(json, nlohmann::json::parse(R"({"id": "id-1", "lastUpdate": "5",
      "options": {"updateInterval": "7"},
      "subInfo": {"webPageUrl": "https://p.example/", "supportUrl": "/help"},
      "overrideQuarnvpnOptions": {}})"));
  auto back = json.get<ProfileEntityRecord>();
  // The record's key is not a separate JSON member; it is taken from the entity's "id".
  EXPECT_EQ(back.Id, "id-1");
  EXPECT_EQ(back.entity.SerializeAsString(), entity.SerializeAsString());
  // "soon" is no integer. The failure has to arrive as the JSON library's own exception type, like
  // other bad conversions.
  EXPECT_THROW((void)nlohmann::json({{"lastUpdate", "soon"}}).get<ProfileEntityRecord>(),
               nlohmann::json::exception);

  // Looks the service up by name in the descriptor pool of the profile messages, so it needs no
  // running server.
  const auto* service = ::profile::ProfileEntity::descriptor()->file()->pool()->FindServiceByName(
      std::string(::profile::ProfileService::service_full_name()));
  ASSERT_NE(service, nullptr);
  std::vector<std::string> methods;
  // Descriptors list methods in the order of their declaration, so the comparison pins the order
  // as well as the names.
  for (int i = 0; i < service->method_count(); ++i) methods.push_back(service->method(i)->name());
  EXPECT_EQ(methods, (std::vector<std::string>{"GetProfile", "UpdateProfile", "GetAllProfiles",
                                               "GetActiveProfile", "SetActiveProfile", "AddProfile",
                                               "DeleteProfile"}));
  EXPECT_EQ(
      ::profile::AddProfileRequest::descriptor()->FindFieldByName("mark_as_active")->json_name(),
      "markAsActive");
}

}  // namespace
}  // namespace core::v2::qcore::profile
