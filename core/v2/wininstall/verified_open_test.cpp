/*
 * Tests the three checks that stand between a path and trusted bytes: SafeRelative judges the text
 * of a relative path, VerifyContent compares an open descriptor with a listed digest and size, and
 * OpenVerifiedLinks opens an absolute path while judging the object it reaches. Refusals are
 * mostly tables of cases that each carry a label, so a failure names its case. The opener's tests
 * use the real file system and need root, since they give a file away to another owner.
 */
#include "core/v2/wininstall/verified_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/v2/wininstall/errors.h"
#include "tarvex/testing/bytes_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::wininstall {
namespace {

using tarvex::testing::Sha256Hex;
using tarvex::testing::TempDir;
using tarvex::testing::WriteText;

TEST(SafeRelativeTest, TakesOnlyCleanRelativePaths) {
  // A leading dot is fine, as in ".hidden", but two dots in a row are refused below even inside a
  // name, as in "a..b".
  for (const char* ok : {"a", "a/b.so", "lib/x/y.txt", "QuarnVPN", ".hidden", "a.b/c"}) {
    EXPECT_TRUE(SafeRelative(ok)) << ok;
  }
  // The explicit length keeps the NUL and the "b"; without it the string would end at "a", which
  // is an accepted path.
  const std::string with_nul("a\0b", 3);
  for (const std::string bad :
       {std::string(""), std::string("./a"), std::string("a//b"), std::string("a/"),
        std::string(".."), std::string("a/../b"), std::string("a..b"), std::string("a/./b"),
        std::string("/a"), std::string("."), std::string("a\\b"), std::string("c:a"), with_nul}) {
    EXPECT_FALSE(SafeRelative(bad)) << bad;
  }
}

class VerifyContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(dir_.File("f"), "hello");
    fd_.Reset(::open(dir_.File("f").c_str(), O_RDONLY | O_CLOEXEC));
    // A fatal failure here keeps the test body from running on an invalid descriptor.
    ASSERT_TRUE(fd_.valid());
  }
  TempDir dir_;
  UniqueFd fd_;
};

TEST_F(VerifyContentTest, ChecksSizeAndDigest) {
  const std::string digest = Sha256Hex(std::string_view("hello"));
  EXPECT_TRUE(VerifyContent(fd_.get(), digest, 5));
  // Read from the start whatever the file offset.
  ASSERT_EQ(::lseek(fd_.get(), 3, SEEK_SET), 3);
  EXPECT_TRUE(VerifyContent(fd_.get(), digest, 5));
  // The first case pairs size 4 with the digest of "hell", so hashing just the listed size would
  // match; the fifth byte has to be noticed.
  struct Case {
    const char* what;
    std::string digest;
    int64_t size;
  } cases[] = {
      {"longer file than listed", Sha256Hex(std::string_view("hell")), 4},
      {"shorter file than listed", digest, 6},
      {"another digest", Sha256Hex(std::string_view("hellO")), 5},
      {"an upper-case digest",
       [&] {
         std::string d = digest;
         for (char& c : d) c = static_cast<char>(std::toupper(c));
         return d;
       }(),
       5},
      {"a short digest", digest.substr(1), 5},
      {"a negative size", digest, -1},
      {"a size above 1 GiB", digest, kMaxFileSize + 1},
  };
  // The cases share one descriptor with no rewinding between them, so each relies on reading from
  // the start.
  for (const auto& c : cases) EXPECT_FALSE(VerifyContent(fd_.get(), c.digest, c.size)) << c.what;
  // Digest and size agree with each other here, but the file holds five bytes.
  EXPECT_TRUE(VerifyContent(fd_.get(), Sha256Hex(std::string_view("")), 0) == false);
}

TEST(OpenVerifiedLinksTest, OpensRootOwnedObjectsUnderTheirOwnNames) {
  FileInfo info;
  // The flags after the path are: expect a folder, expect the root folder, allow several hard
  // links.
  auto root = OpenVerifiedLinks("/", true, true, false, &info);
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(S_ISDIR(info.mode));
  auto file = OpenVerifiedLinks("/usr/bin/sleep", false, false, false, &info);
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(S_ISREG(info.mode));
  char byte = 0;
  EXPECT_EQ(::pread(file->get(), &byte, 1, 0), 1);  // open for reading
  EXPECT_TRUE(OpenVerifiedLinks("/usr/bin", true, false, false, nullptr).ok());
}

TEST(OpenVerifiedLinksTest, RefusesLinksMountsWritableFoldersAndWrongKinds) {
  // The opener judges the object itself; the folders above it are the caller's to open.
  TempDir dir;
  // Each file starts as an acceptable 0644 file and then gets a single defect, so a refusal points
  // to that defect.
  for (const char* name : {"group-writable", "other-writable", "users", "acl", "linked"}) {
    WriteText(dir.File(name), "x");
    ::chmod(dir.File(name).c_str(), 0644);
  }
  ::chmod(dir.File("group-writable").c_str(), 0664);
  ::chmod(dir.File("other-writable").c_str(), 0646);
  ASSERT_EQ(::chown(dir.File("users").c_str(), 1000, 1000), 0);
  // The mode still reads 0644 after this, so the mode bits alone do not show the added entry.
  ASSERT_TRUE(tarvex::testing::Shell("setfacl -m u:1000:r " + dir.File("acl")));
  ASSERT_EQ(::link(dir.File("linked").c_str(), dir.File("second").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/bin/sleep", dir.File("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.File("real").c_str(), 0755), 0);
  // This file is acceptable by itself; only reaching it through "alias" makes the path refused.
  WriteText(dir.File("real/f"), "x");
  ::chmod(dir.File("real/f").c_str(), 0644);
  ASSERT_EQ(::symlink("real", dir.File("alias").c_str()), 0);
  struct Case {
    const char* what;
    std::string path;
    bool folder;
    bool root;
  } cases[] = {
      {"a group-writable file", dir.File("group-writable"), false, false},
      {"an other-writable file", dir.File("other-writable"), false, false},
      {"a file of another owner", dir.File("users"), false, false},
      {"a file with an extended access list", dir.File("acl"), false, false},
      {"a file with a second hard link", dir.File("linked"), false, false},
      {"a folder others may write", "/tmp", true, false},
      {"a symbolic link", dir.File("link"), false, false},
      {"a file below a symbolically linked folder", dir.File("alias/f"), false, false},
      {"a symbolically linked folder", dir.File("alias"), true, false},
      {"a path through a symbolic link", "/proc/self/root/usr/bin/sleep", false, false},
      {"a mount point on the way", "/proc/self/status", false, false},
      {"a folder asked as a file", "/usr/bin", false, false},
      {"a file asked as a folder", "/usr/bin/sleep", true, false},
      {"a relative path", "usr/bin/sleep", false, false},
      {"a path with a dot part", "/usr/./bin/sleep", false, false},
      {"a path with a parent part", "/usr/lib/../bin/sleep", false, false},
      {"the root flag on another folder", "/usr", true, true},
      {"a missing file", "/usr/bin/no-such-file-here", false, false},
  };
  for (const auto& c : cases) {
    auto fd = OpenVerifiedLinks(c.path, c.folder, c.root, false, nullptr);
    // Must be fatal, because the next line reads the error, which exists only after a refusal.
    ASSERT_FALSE(fd.ok()) << c.what;
    EXPECT_TRUE(fd.error().Is(ErrReleaseValidation())) << c.what;
  }
  // Several links only when allowed.
  EXPECT_TRUE(OpenVerifiedLinks(dir.File("linked"), false, false, true, nullptr).ok());
}

}  // namespace
}  // namespace core::v2::wininstall
