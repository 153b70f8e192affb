#include "core/cmd/static_files.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvex/testing/files_test_support.h"

namespace core::cmd {
namespace {

namespace fs = std::filesystem;
using tarvex::testing::TempDir;
using tarvex::testing::WriteText;

// A pages folder beside files that no request may reach: a secret next to it, a sibling folder
// whose name starts like it, and a link inside that points out.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.File("html/a"));
    fs::create_directories(tmp_.File("html/sub"));
    fs::create_directories(tmp_.File("html2"));
    WriteText(tmp_.File("html/index.html"), "root page");
    WriteText(tmp_.File("html/a/b.js"), "script");
    WriteText(tmp_.File("html/sub/index.html"), "sub page");
    WriteText(tmp_.File("html/%2e"), "odd name");
    WriteText(tmp_.File("secret.txt"), "secret");
    WriteText(tmp_.File("html2/f.txt"), "sibling");
    fs::create_symlink("../secret.txt", tmp_.File("html/out"));
    fs::create_symlink("a/b.js", tmp_.File("html/in"));
    root_ = tmp_.File("html/");
  }
  TempDir tmp_;
  std::string root_;
};

TEST_F(StaticFilesTest, ServesFilesBelowTheFolderOnly) {
  struct Case {
    std::string target;
    std::string file;  // below html/; empty: not found
  };
  const std::vector<Case> cases = {
      {"/index.html", "index.html"},
      {"/", "index.html"},
      {"", "index.html"},
      {"/sub", "sub/index.html"},
      {"/sub/", "sub/index.html"},
      {"/a/b.js?v=1#top", "a/b.js"},
      {"/a/./b.js", "a/b.js"},
      {"//a//b.js", "a/b.js"},
      {"/a%2Fb.js", "a/b.js"},
      {"/%61/b.js", "a/b.js"},
      {"/in", "a/b.js"},           // a link that stays inside
      {"/%252e", "%2e"},           // decoded once: the file named "%2e"
      {"/missing.html", ""},
      {"/a", ""},                  // a folder without its index
      {"/../secret.txt", ""},
      {"/a/../../secret.txt", ""},
      {"/a/../index.html", ""},    // ".." is refused even where it would stay inside
      {"/%2e%2e/secret.txt", ""},
      {"/%2E%2E%2Fsecret.txt", ""},
      {"/..%2fsecret.txt", ""},
      {"/%252e%252e/secret.txt", ""},
      {"/../html2/f.txt", ""},
      {"/out", ""},                // a link that leads out
      {"/..\\secret.txt", ""},
      {"/a%5c..%5c..%5csecret.txt", ""},
      {"/index.html%00.js", ""},
      {"/%zz", ""},
      {"/%2", ""},
  };
  for (const auto& c : cases) {
    auto got = ResolveStaticFile(root_, c.target);
    if (c.file.empty()) {
      EXPECT_FALSE(got.ok()) << c.target << " -> " << (got.ok() ? got->string() : "");
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.target << ": " << got.error().message();
    EXPECT_EQ(*got, fs::canonical(root_ + c.file)) << c.target;
  }
  // The folder's own absolute path in the target names a path below the folder, not the file.
  EXPECT_FALSE(ResolveStaticFile(root_, "/" + tmp_.File("secret.txt")).ok());
  // Without the folder nothing is found.
  EXPECT_FALSE(ResolveStaticFile(tmp_.File("none/"), "/index.html").ok());
}

TEST_F(StaticFilesTest, ContentTypesFollowTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"m.wasm", "application/wasm"},
      {"noext", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [file, type] : cases) EXPECT_EQ(StaticContentType(file), type) << file;
}

}  // namespace
}  // namespace core::cmd
