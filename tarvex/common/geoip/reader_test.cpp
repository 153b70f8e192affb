/*
 * Runs the reader against database files that a Perl script writes into a temporary folder made
 * for the test and removed after it. One test looks up addresses before and after closing; the
 * other feeds `Open` a wrong database type and a file that is no database.
 */
#include "tarvex/common/geoip/reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarvex::common::geoip {
namespace {

// Writes a database with the MaxMind writer: 203.0.113.0/24 is "de", 2001:db8::/32 is "fr".
std::string WriteDatabase(const std::string& dir, const std::string& type) {
  // Tests run in their source folder.
  std::string script = std::filesystem::absolute("testdata/write_mmdb.pl").string();
  std::string out = dir + "/" + type + ".mmdb";
  std::string command = "perl '" + script + "' '" + out + "' '" + type + "'";
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns a string.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return out;
}

class GeoIPReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tvx-geoip-XXXXXX").string();
    // `mkdtemp` replaces the X characters in place, so it needs the string's writable buffer.
    dir_ = mkdtemp(pattern.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(GeoIPReaderTest, LooksUpCountryCodes) {
  auto opened = Reader::Open(WriteDatabase(dir_, "tarvex-geoip"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->codes, (std::vector<std::string>{"de", "fr"}));
  auto& reader = *opened->reader;
  EXPECT_EQ(reader.Lookup(*ParseAddr("203.0.113.5")), "de");
  EXPECT_EQ(reader.Lookup(*ParseAddr("2001:db8::1")), "fr");
  // This address lies in neither of the two networks written.
  EXPECT_EQ(reader.Lookup(*ParseAddr("198.51.100.1")), "unknown");
  EXPECT_EQ(reader.Lookup(IPAddr()), "unknown");
  EXPECT_TRUE(reader.Close().ok());
  // The same address gave "de" above, so the change comes from closing alone.
  EXPECT_EQ(reader.Lookup(*ParseAddr("203.0.113.5")), "unknown");
}

TEST_F(GeoIPReaderTest, RefusesOtherFiles) {
  auto other = Reader::Open(WriteDatabase(dir_, "GeoLite2-Country"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(),
            "incorrect database type, expected tarvex-geoip, got GeoLite2-Country");

  std::ofstream(dir_ + "/page.html") << "<html>404 Not Found</html>";
  auto page = Reader::Open(dir_ + "/page.html");
  ASSERT_FALSE(page.ok());
  // Only the start is compared, because the reason after it is the library's own wording.
  EXPECT_NE(page.error().message().find("open " + dir_ + "/page.html: "), std::string::npos);
}

}  // namespace
}  // namespace tarvex::common::geoip
