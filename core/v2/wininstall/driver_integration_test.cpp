// The driver checks over real root-owned folders: the release's package, the store, the
// service key file and the system driver folder, each staged below the tests' secure folder.

#include "core/v2/wininstall/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "core/v2/wininstall/errors.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::wininstall {
namespace {

using tarvex::testing::ReadText;
using tarvex::testing::Shell;
using tarvex::testing::WriteText;

// Stages a release and a driver root side by side in one folder named after the running test. The
// helpers copy from the relative folder "driver", so the tests depend on being run from the
// directory that holds it.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What a test writes has to belong to root for the verified opener to accept it. A fatal
    // failure in `SetUp` also keeps the test body from running.
    ASSERT_EQ(::geteuid(), 0u) << "runs as root";
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string secure = QUARN_TEST_SECURE_ROOT;
    root_ = secure + "/" + test;
    places_.root = root_ + "/windows";
    release_ = root_ + "/release";
    // The first rm clears what an interrupted run left behind. The secure folder and its two
    // parents are set to 755 because the opener checks every ancestor folder, not just the staged
    // tree. No store folder is made, so a test that stages no package starts with the store
    // missing, not merely empty.
    ASSERT_TRUE(Shell("rm -rf " + root_ + " && mkdir -p " + release_ + "/driver " + places_.root +
                      "/System32/drivers && cp driver/wintun.inf driver/wintun.cat driver/wintun.sys " +
                      release_ + "/driver/ && chmod -R u=rwX,go=rX " + root_ + " && chmod 755 " + secure +
                      " $(dirname " + secure + ") $(dirname $(dirname " + secure + "))"));
  }
  void TearDown() override { Shell("rm -rf " + root_); }

  // Writes the service key file (mode 0644, root's).
  void WriteKey(const std::string& text, mode_t mode = 0644) {
    ::mkdir((places_.root + "/Services").c_str(), 0755);
    // The mode is set by chmod after the write, because the umask does not narrow chmod; modes
    // such as 0664 and 0646 in the service table thus reach the file unchanged.
    WriteText(places_.ServiceKey(), text);
    ::chmod(places_.ServiceKey().c_str(), mode);
  }
  // Relies on `SetUp` having made System32/drivers; the explicit 644 keeps the copy's mode
  // independent of the umask.
  void InstallBinary() {
    ASSERT_TRUE(Shell("cp driver/wintun.sys " + places_.Binary() + " && chmod 644 " + places_.Binary()));
  }
  // A store package folder holding the stand-ins, its INF rewritten by `sed`.
  void StorePackage(const std::string& name, const std::string& sed = "") {
    const std::string dir = places_.StoreDir() + "/" + name;
    // The chmod covers the whole driver root, so it also resets modes a test set there earlier.
    // `sed` is spliced in between single quotes and so cannot contain one itself; an INF it
    // changes no longer matches its pinned digest.
    ASSERT_TRUE(Shell("mkdir -p " + dir + " && cp driver/wintun.* " + dir + "/ && chmod -R u=rwX,go=rX " +
                      places_.root + (sed.empty() ? "" : " && sed -i '" + sed + "' " + dir + "/wintun.inf")));
  }
  // Empty both for a missing store and for one without packages: the shell creates the output file
  // even when ls fails, and the error text is dropped. The listing lies beside the driver root, so
  // it never shows up among the driver places.
  std::string StoreListing() {
    const std::string out = root_ + "/listing";
    Shell("ls " + places_.StoreDir() + " > " + out + " 2>/dev/null");
    return ReadText(out);
  }

  std::string root_;
  std::string release_;
  DriverPlaces places_;
};

// Needs neither root nor the fixture: it reads the files in "driver" directly and ties them to the
// digest table and the version and hardware id that the store count looks for.
TEST(DriverTableTest, PinsTheStandInsAndReadsTheirInf) {
  EXPECT_EQ(kDriverDigests.size(), 3u);
  for (const char* name : {"wintun.inf", "wintun.cat", "wintun.sys"}) {
    EXPECT_TRUE(IsLowerHex64(ExpectedDigest(name))) << name;
    const std::string text = ReadText(std::string("driver/") + name);
    int fd = ::open((std::string("driver/") + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(VerifyContent(fd, ExpectedDigest(name), static_cast<int64_t>(text.size()))) << name;
    ::close(fd);
  }
  EXPECT_EQ(ExpectedDigest("wintun.sys"), kWintunSysSha256);
  EXPECT_EQ(ExpectedDigest("other"), "");
  InfDetails inf = ParseInf(ReadText("driver/wintun.inf"));
  EXPECT_EQ(inf.version, "0.14.0.0");
  ASSERT_EQ(inf.hardware_ids.size(), 1u);
  EXPECT_EQ(inf.hardware_ids[0], "Wintun");
}

TEST_F(DriverTest, AnEmptyStoreGetsTheReleasePackageThenFindsItPreexisting) {
  auto first = PrepareVerifiedDriver(release_, places_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->origin(), "installed");
  EXPECT_EQ(first->held(), 6u);  // the release's three and the store's three
  // Only the start of the published folder's name is checked, so the test does not depend on what
  // follows it.
  EXPECT_NE(StoreListing().find("wintun.inf_amd64_"), std::string::npos);
  first->Close();
  EXPECT_EQ(first->held(), 0u);

  // There is still no key file, so the service check looks at the binary without requiring it. In
  // the first start it was missing and passed; now it is verified and held, which takes the count
  // from 6 to 7.
  InstallBinary();
  auto second = PrepareVerifiedDriver(release_, places_);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->origin(), "preexisting");
  EXPECT_EQ(second->held(), 7u);  // and the system folder's binary
  // Nothing more was published.
  std::string listing = StoreListing();
  // Written to a file, ls puts one name on each line, so one newline means one package folder.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1);
}

TEST_F(DriverTest, AReleaseFileOneByteOffFailsBeforeAnythingIsPublished) {
  std::string sys = ReadText(release_ + "/driver/wintun.sys");
  // Flips the lowest bit of the first byte and leaves the length as it was, so only the digest can
  // tell the files apart.
  sys[0] ^= 1;
  WriteText(release_ + "/driver/wintun.sys", sys);
  auto driver = PrepareVerifiedDriver(release_, places_);
  ASSERT_FALSE(driver.ok());
  EXPECT_TRUE(driver.error().Is(ErrDriverIdentity()));
  EXPECT_EQ(StoreListing(), "");
}

TEST_F(DriverTest, AStorePackageOfAnotherVersionFailsEveryStart) {
  // A good package stays beside the bad one throughout: a single match does not rescue the count.
  StorePackage("wintun.inf_amd64_good");
  StorePackage("wintun.inf_amd64_other", "s/0\\.14\\.0\\.0/0.13.0.0/");
  // The second pass repeats the start on the same store: a failed start must not clear the way for
  // the next one.
  for (int i = 0; i < 2; ++i) {
    auto driver = PrepareVerifiedDriver(release_, places_);
    ASSERT_FALSE(driver.ok()) << i;
    // Compares the text, unlike the identity checks elsewhere, so rewording the message in
    // errors.cpp breaks this test.
    EXPECT_EQ(driver.error().message(), "Windows TUN driver identity or signature rejected");
  }
  // Packages of other drivers are passed over.
  Shell("rm -rf " + places_.StoreDir() + "/wintun.inf_amd64_other");
  // Changes the INF's models line so that its hardware id becomes "Other". The edited INF matches
  // no pinned digest, yet the start succeeds, because a package is passed over by its hardware id;
  // the good package left in the store gives "preexisting".
  StorePackage("other.inf_amd64_x", "s/= Wintun.Install, Wintun/= Other.Install, Other/");
  auto driver = PrepareVerifiedDriver(release_, places_);
  ASSERT_TRUE(driver.ok());
  EXPECT_EQ(driver->origin(), "preexisting");
}

// In the link and renamed-INF cases the bytes are exact copies of the pinned files, so a matching
// digest alone is not enough: the route to the package and the INF's name count too.
TEST_F(DriverTest, StorePackagesThatAreNotPlainRootFoldersFail) {
  struct Case {
    const char* what;
    std::string make;
  } cases[] = {
      {"a package reached through a link",
       "mkdir -p " + root_ + "/elsewhere && cp driver/wintun.* " + root_ + "/elsewhere/ && ln -s " +
           root_ + "/elsewhere " + places_.StoreDir() + "/wintun.inf_amd64_link"},
      {"a package file writable by its group",
       "mkdir -p " + places_.StoreDir() + "/p && cp driver/wintun.* " + places_.StoreDir() +
           "/p/ && chmod 664 " + places_.StoreDir() + "/p/wintun.sys"},
      {"a package file one byte off",
       "mkdir -p " + places_.StoreDir() + "/p && cp driver/wintun.* " + places_.StoreDir() +
           "/p/ && printf x >> " + places_.StoreDir() + "/p/wintun.cat"},
      {"an INF under another name",
       "mkdir -p " + places_.StoreDir() + "/p && cp driver/wintun.* " + places_.StoreDir() +
           "/p/ && mv " + places_.StoreDir() + "/p/wintun.inf " + places_.StoreDir() + "/p/oem7.inf"},
  };
  for (const Case& c : cases) {
    // The link case keeps its files outside the store, so that folder has to be removed
    // separately.
    Shell("rm -rf " + places_.StoreDir() + " " + root_ + "/elsewhere");
    ASSERT_TRUE(Shell("mkdir -p " + places_.StoreDir() + " && " + c.make)) << c.what;
    // Not recursive on purpose of the table: a recursive chmod would undo the 664 that the
    // group-writable case has just set.
    Shell("chmod 755 " + places_.StoreDir());
    VerifiedDriver driver(places_);
    // Counts the store directly instead of starting a driver, so nothing is published and a
    // failure can only come from the staged package.
    EXPECT_FALSE(driver.InstalledPackages().ok()) << c.what;
  }
}

TEST_F(DriverTest, TheServiceEntryRules) {
  // The baseline entry; most failing rows change one thing in it. The row that gives a value twice
  // repeats the same "Type=1", so even a duplicate that agrees is refused.
  const std::string good = "Type=1\nStart=3\nImagePath=" + places_.Binary() + "\n";
  struct Case {
    const char* what;
    std::string key;  // empty: no key file
    mode_t mode;
    bool binary;
    bool required;
    bool ok;
  } cases[] = {
      {"no key, not required", "", 0644, false, false, true},
      {"no key, required", "", 0644, false, true, false},
      {"a sound key and binary", good, 0644, true, true, true},
      {"a sound key without the binary", good, 0644, false, true, false},
      {"a key writable by its group", good, 0664, true, true, false},
      {"a key writable by others", good, 0646, true, true, false},
      {"the SystemRoot form", "Type=1\nStart=3\nImagePath=\\SystemRoot\\System32\\drivers\\wintun.sys\n",
       0644, true, true, true},
      {"the relative form in other letter case",
       "Type=1\nStart=3\nImagePath=system32\\DRIVERS\\Wintun.sys\n", 0644, true, true, true},
      {"the full path in other letter case", "Type=1\nStart=3\nImagePath=" +
                                                 places_.root + "/SYSTEM32/drivers/WINTUN.SYS\n",
       0644, true, true, true},
      {"a path to another folder", "Type=1\nStart=3\nImagePath=" + root_ + "/wintun.sys\n", 0644,
       true, true, false},
      {"another type", "Type=2\nStart=3\nImagePath=" + places_.Binary() + "\n", 0644, true, true,
       false},
      {"started at boot", "Type=1\nStart=0\nImagePath=" + places_.Binary() + "\n", 0644, true,
       true, false},
      {"a type given as text", "Type=one\nStart=3\nImagePath=" + places_.Binary() + "\n", 0644,
       true, true, false},
      {"a value twice", good + "Type=1\n", 0644, true, true, false},
      {"no image path", "Type=1\nStart=3\n", 0644, true, true, false},
  };
  for (const Case& c : cases) {
    ::unlink(places_.ServiceKey().c_str());
    ::unlink(places_.Binary().c_str());
    // Both files were removed just before, so each row sees only what it stages; an empty `key`
    // leaves the key file missing instead of writing an empty one.
    if (!c.key.empty()) WriteKey(c.key, c.mode);
    if (c.binary) InstallBinary();
    VerifiedDriver driver(places_);
    EXPECT_EQ(driver.VerifyService(c.required).ok(), c.ok) << c.what;
  }
  // A binary one byte off fails even when not required.
  ::unlink(places_.ServiceKey().c_str());
  InstallBinary();
  // Not being required excuses only a missing binary, not one with the wrong content.
  Shell("printf x >> " + places_.Binary());
  VerifiedDriver driver(places_);
  EXPECT_FALSE(driver.VerifyBinary(false).ok());
}

TEST_F(DriverTest, DriverFilesAreRootsAndAtMostOneMebibyte) {
  const std::string big = root_ + "/big";
  // The shift binds before the bitwise or, giving 1048576 | 1 = 1048577 bytes, one more than
  // `kMaxDriverFileBytes`.
  WriteText(big, std::string(size_t{1} << 20 | 1, 'x'));
  EXPECT_FALSE(VerifyDriverFile(big, ExpectedDigest("wintun.sys")).ok());
  auto file = OpenSystemDriverFile(release_ + "/driver/wintun.sys");
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->Close().ok());
  EXPECT_FALSE(file->Close().ok());  // no file any more
  // Each path leads to a real file, so it is the form that is refused: relative, with an empty
  // component, or with "..".
  for (const std::string bad : {std::string("driver/wintun.sys"), release_ + "//driver/wintun.sys",
                                release_ + "/driver/../driver/wintun.sys"}) {
    auto opened = OpenSystemDriverFile(bad);
    ASSERT_FALSE(opened.ok()) << bad;
    EXPECT_TRUE(opened.error().Is(ErrReleaseValidation())) << bad;
    // The same bad path gives a different error here: `VerifyDriverFile` reports the opener's
    // failure as a driver identity failure.
    auto verified = VerifyDriverFile(bad, ExpectedDigest("wintun.sys"));
    ASSERT_FALSE(verified.ok()) << bad;
    EXPECT_TRUE(verified.error().Is(ErrDriverIdentity())) << bad;
  }
}

}  // namespace
}  // namespace core::v2::wininstall
