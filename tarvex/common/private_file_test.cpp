/*
 * Exercises the private file writer on a real filesystem, each test in a fresh temporary folder
 * that is removed afterwards. The tests look at what is left on disk: contents, permission bits,
 * whether a link is still a link, and the number of entries, which would give away a leftover
 * temporary file.
 */
#include "tarvex/common/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tarvex::common {
namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "private-file-XXXXXX").string();
    // mkdtemp fills in the X's inside `pattern`, so root_ can be set only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // lstat reports on a link itself, not on its target; the mask drops the file type and keeps the
  // permission bits.
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path root_;
};

TEST_F(PrivateFileTest, NewFileIsOwnerOnlyInNewOwnerOnlyFolders) {
  const fs::path file = root_ / "a" / "b" / "secret.json";
  const mode_t old_mask = ::umask(0);  // a permissive umask must not widen anything
  // The mask belongs to the whole process, so it is restored before an assertion can leave the
  // test.
  Status s = WritePrivateFile(file.string(), "{\"k\":1}\n");
  ::umask(old_mask);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(Read(file), "{\"k\":1}\n");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(root_ / "a"), 0700u);
  EXPECT_EQ(Mode(root_ / "a" / "b"), 0700u);
}

TEST_F(PrivateFileTest, ReplacesWholeAndLeavesNoTemporaryFile) {
  const fs::path file = root_ / "f";
  ASSERT_TRUE(WritePrivateFile(file.string(), std::string(10000, 'x')).ok());
  // Shorter than the first text: writing over the old file without truncating it would leave x's
  // at the end.
  ASSERT_TRUE(WritePrivateFile(file.string(), "short").ok());
  EXPECT_EQ(Read(file), "short");
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(root_)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(PrivateFileTest, WidelyReadableTargetBecomesOwnerOnly) {
  const fs::path file = root_ / "f";
  std::ofstream(file) << "old";
  fs::permissions(file, fs::perms(0644));
  // The rename puts a new file under the name, so mode 0644 goes away with the old one.
  ASSERT_TRUE(WritePrivateFile(file.string(), "new").ok());
  EXPECT_EQ(Mode(file), 0600u);
}

TEST_F(PrivateFileTest, SymbolicLinkIsReplacedNotFollowed) {
  const fs::path victim = root_ / "victim";
  std::ofstream(victim) << "keep";
  const fs::path link = root_ / "link";
  fs::create_symlink(victim, link);
  ASSERT_TRUE(WritePrivateFile(link.string(), "new").ok());
  EXPECT_EQ(Read(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(Read(link), "new");
}

TEST_F(PrivateFileTest, FailuresNameTheStepAndLeaveTheTargetAlone) {
  const fs::path blocker = root_ / "plain";
  std::ofstream(blocker) << "x";
  // The parent of this path is a plain file, so the call fails before a temporary file exists.
  Status s = WritePrivateFile((blocker / "f").string(), "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "create folder " + blocker.string() + ": not a folder");

  const fs::path dir = root_ / "dir";
  fs::create_directory(dir);
  s = WritePrivateFile(dir.string(), "x");  // a folder cannot be replaced by a file
  ASSERT_FALSE(s.ok());
  // The temporary file is made beside `dir`, not in it, so the steps before the rename succeed.
  EXPECT_TRUE(s.error().message().starts_with("rename ")) << s.error().message();
  EXPECT_TRUE(fs::is_directory(dir));
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(root_)) {
    (void)entry;
    ++entries;
  }
  // Just `plain` and `dir`.
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace tarvex::common
