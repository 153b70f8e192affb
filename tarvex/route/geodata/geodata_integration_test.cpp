/*
 * Runs the database preparation against real files and a local HTTP server. The fixture generates
 * a small GeoIP file, serves it together with an HTML page, and gives the code under test a base
 * folder, a thread pool and an outbound through the registry and the router. The tests then cover
 * the download, the refused answers, and turning a present geosite file into a rule. They need
 * perl and python3 on the machine.
 */
#include "tarvex/route/geodata/geodata.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/log/file_service.h"
#include "tarvex/route/rule/item.h"
#include "tarvex/route/rule/rule.h"
#include "tarvex/route/ruleset/router_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace tarvex::route::geodata {
namespace {

using ruleset::testing::BaseFolder;
using tarvex::testing::FreePort;
using tarvex::testing::Process;
using tarvex::testing::TempDir;
using tarvex::testing::WaitForPort;

class GeoDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.File("www"));
    std::filesystem::create_directory(dir_.File("base"));
    // Tests run in their source folder.
    std::string root = std::filesystem::absolute("../..").lexically_normal().string();
    std::string writer = root + "/common/geoip/testdata/write_mmdb.pl";
    ASSERT_EQ(
        std::system(
            ("perl '" + writer + "' '" + dir_.File("www/geoip.mmdb") + "' tarvex-geoip").c_str()),
        0);
    // Served with status 200, so the status check lets it through and just the opening as a
    // database can refuse it.
    std::ofstream(dir_.File("www/page.html")) << "<html>sign in to the network</html>";
    port_ = FreePort();
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"python3", root + "/route/ruleset/testdata_server.py",
                                 dir_.File("www"), dir_.File("requests.log"),
                                 std::to_string(port_)},
        dir_.File("server.out"));
    // A request sent before the server listens would fail, so the set-up waits for the port.
    ASSERT_TRUE(WaitForPort(port_));
    // Download falls back on this outbound whenever `download_detour` is empty.
    router_.default_outbound = std::make_shared<ruleset::testing::LoopbackOutbound>();
    registry_->Register<log::FileService>(std::make_shared<BaseFolder>(dir_.File("base")));
    registry_->Register<common::IoPool>(pool_);
    ctx_ = WithRegistry(Context(), registry_);
  }

  // The relative path ends up at base/data/geoip.db through the registered file service.
  option::GeoResourceOptions Options(const std::string& url_path) {
    option::GeoResourceOptions o;
    o.path = "data/geoip.db";
    o.download_url = "http://geo.test:" + std::to_string(port_) + url_path;
    return o;
  }

  // Declared first and so destroyed last, after the server process that serves files from it.
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
  ruleset::testing::TestRouter router_;
  std::shared_ptr<ServiceRegistry> registry_ = std::make_shared<ServiceRegistry>();
  std::shared_ptr<common::IoPool> pool_ = std::make_shared<common::IoPool>(2);
  Context ctx_;
};

// A missing or empty file is downloaded into the base folder, checked and then renamed.
TEST_F(GeoDataTest, DownloadsIntoTheBaseFolder) {
  std::filesystem::create_directory(dir_.File("base/data"));
  std::ofstream(dir_.File("base/data/geoip.db")).close();  // empty: deleted, then downloaded
  auto db = PrepareGeoIP(ctx_, &router_, nullptr, Options("/geoip.mmdb"));
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ(db->code_count, 2u);
  EXPECT_EQ(LookupCountry(*db->reader, *ParseAddr("203.0.113.5")), "de");
  // An address without an entry gives "unknown", not an error.
  EXPECT_EQ(LookupCountry(*db->reader, *ParseAddr("192.0.2.1")), "unknown");
  EXPECT_TRUE(std::filesystem::file_size(dir_.File("base/data/geoip.db")) > 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("base/data/geoip.db.download")));

  // A rule with `geoip: [de]` matches through the database.
  rule::RegisterGeoIPLookup(&LookupCountry);
  // The rule matches through the registered function and this reader, so both are set before it is
  // used.
  router_.geoip_reader = db->reader;
  option::DefaultRule options;
  options.geoip = {"de"};
  options.outbound = "direct";
  auto rule = rule::NewDefaultRule(ctx_, &router_, nullptr, options);
  ASSERT_TRUE(rule.ok()) << rule.error().message();
  adapter::InboundContext in_de, in_other;
  in_de.destination = Destination(*ParseAddr("203.0.113.5"), 443);
  in_other.destination = Destination(*ParseAddr("198.51.100.5"), 443);
  EXPECT_TRUE((*rule)->Match(in_de));
  EXPECT_FALSE((*rule)->Match(in_other));
  (void)db->reader->Close();
}

// Error pages, with either status, never become the database.
TEST_F(GeoDataTest, ErrorPagesAreNotKept) {
  // Stops at the status, before a temporary file is created. The three attempts fail alike, and
  // the last error is the one returned.
  auto missing = PrepareGeoIP(ctx_, &router_, nullptr, Options("/missing.mmdb"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "unexpected status: 404 Not Found");
  // Here the body does reach the temporary file; the check fails to open it and Download removes
  // it.
  auto page = PrepareGeoIP(ctx_, &router_, nullptr, Options("/page.html"));
  ASSERT_FALSE(page.ok());
  EXPECT_FALSE(std::filesystem::exists(dir_.File("base/data/geoip.db")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("base/data/geoip.db.download")));

  auto o = Options("/geoip.mmdb");
  o.download_detour = "nope";
  // The detour is looked up before any request is made.
  auto detour = PrepareGeoIP(ctx_, &router_, nullptr, o);
  ASSERT_FALSE(detour.ok());
  EXPECT_EQ(detour.error().message(), "detour outbound not found: nope");

  std::filesystem::create_directories(dir_.File("base/dir.db"));
  // The unknown detour is still set, yet the directory error comes back: that test runs ahead of
  // the download.
  o.path = "dir.db";
  auto dir = PrepareGeoIP(ctx_, &router_, nullptr, o);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "geoip path is a directory: " + dir_.File("base/dir.db"));
}

// The file is in place, so nothing is downloaded and no URL is needed.
TEST_F(GeoDataTest, GeositeCodesBecomeRules) {
  auto bytes =
      common::geosite::Write({{"test", {{common::geosite::kItemDomainSuffix, "example.org"}}}});
  std::ofstream(dir_.File("base/geosite.db"), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  option::GeoResourceOptions o;
  o.path = "geosite.db";
  auto opened = PrepareGeosite(ctx_, &router_, nullptr, o);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto rule = LoadGeositeRule(ctx_, &router_, *opened->reader, "test");
  ASSERT_TRUE(rule.ok()) << rule.error().message();
  adapter::InboundContext m;
  m.destination = Destination(std::string("www.example.org"), 443);
  EXPECT_TRUE((*rule)->Match(m));
  auto missing = LoadGeositeRule(ctx_, &router_, *opened->reader, "nope");
  ASSERT_FALSE(missing.ok());
  // The reader's error comes through unwrapped.
  EXPECT_EQ(missing.error().message(), "code nope not exists!");
}

}  // namespace
}  // namespace tarvex::route::geodata
