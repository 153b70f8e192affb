/*
 * Fixes what the manifest parser, the folder builder and the image path check accept and refuse.
 * Small builders assemble JSON text piece by piece, so a case can spoil one part and keep the rest
 * valid. No installed release is needed: the parser and folder builder work on strings, and the
 * image paths used here are refused before anything is opened.
 */
#include "core/v2/wininstall/release.h"

#include <string>

#include <gtest/gtest.h>

#include "core/v2/wininstall/errors.h"

namespace core::v2::wininstall {
namespace {

const std::string kId(64, 'a');
const std::string kDigest(64, '0');

std::string Entry(const std::string& path) {
  return R"({"path":")" + path + R"(","sha256":")" + kDigest + R"(","size":1})";
}

// `Files(3)` lists "f0", "f1" and "f2"; the distinct names let a test tell the entries apart.
std::string Files(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + Entry("f" + std::to_string(i));
  return out + "]";
}

// `version` goes in without quotes, so a case can pass 1.0 or a quoted "1". `extra` lands between
// the file list and the closing brace and must bring its own leading comma.
std::string Doc(const std::string& version, const std::string& build, const std::string& files,
                const std::string& extra = "") {
  return R"({"version":)" + version + R"(,"build":")" + build + R"(","files":)" + files + extra +
         "}";
}

TEST(ParseManifestTest, AcceptsTheExactShape) {
  // White space on both sides is allowed; the cases below show that any other trailing byte is
  // not.
  auto m = ParseManifest(" \n" + Doc("1", kId, Files(3)) + " \n\t", kId);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->version, 1);
  ASSERT_EQ(m->files.size(), 3u);
  EXPECT_EQ(m->files[2].path, "f2");
  EXPECT_EQ(m->files[2].size, 1);
  // The upper limit itself passes, while 2049 entries are refused below; three and two entries
  // mark the lower limit in the same way.
  EXPECT_TRUE(ParseManifest(Doc("1", kId, Files(2048)), kId).ok());
}

TEST(ParseManifestTest, RefusesEverythingElse) {
  // Stops right after the "size" key, so each case supplies the value and the closing brace. Those
  // cases put two good entries in front, which meets the minimum of three and leaves the last
  // entry as the reason for refusal.
  const std::string entry_with = R"({"path":"a","sha256":")" + kDigest + R"(","size":)";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"version 2", Doc("2", kId, Files(3))},
      {"version 1.0", Doc("1.0", kId, Files(3))},
      {"version as text", Doc(R"("1")", kId, Files(3))},
      {"another build", Doc("1", std::string(64, 'b'), Files(3))},
      {"an unknown key", Doc("1", kId, Files(3), R"(,"x":1)")},
      {"two entries", Doc("1", kId, Files(2))},
      {"2049 entries", Doc("1", kId, Files(2049))},
      {"files null", Doc("1", kId, "null")},
      {"an entry with an unknown key",
       Doc("1", kId, "[" + Entry("a") + "," + Entry("b") + "," + entry_with + R"(1,"mode":1}])")},
      {"an entry without size", Doc("1", kId,
                                    "[" + Entry("a") + "," + Entry("b") +
                                        R"(,{"path":"c","sha256":")" + kDigest + R"("}])")},
      {"a size as a fraction",
       Doc("1", kId, "[" + Entry("a") + "," + Entry("b") + "," + entry_with + "4.0}]")},
      {"a size too large for any number",
       Doc("1", kId,
           "[" + Entry("a") + "," + Entry("b") + "," + entry_with + "99999999999999999999999}]")},
      {"a path that is a number",
       Doc("1", kId,
           "[" + Entry("a") + "," + Entry("b") + R"(,{"path":5,"sha256":")" + kDigest +
               R"(","size":1}])")},
      {"bytes after the object", Doc("1", kId, Files(3)) + " x"},
      {"a second object", Doc("1", kId, Files(3)) + Doc("1", kId, Files(3))},
      {"an array", "[" + Doc("1", kId, Files(3)) + "]"},
      {"broken JSON", Doc("1", kId, Files(3)).substr(10)},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    // Malformed input must come back as an error value; an exception escaping from the JSON
    // library would fail the test.
    auto m = ParseManifest(c.text, kId);
    ASSERT_FALSE(m.ok()) << c.what;
    EXPECT_TRUE(m.error().Is(ErrReleaseValidation())) << c.what;
  }
}

TEST(ReleaseDirTest, JoinsRootAppAndBuild) {
  auto dir = ReleaseDir("/opt", kId);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, "/opt/QuarnVPN/releases/" + kId);
  // A root that already ends in a slash must not produce a doubled one.
  EXPECT_EQ(*ReleaseDir("/", kId), "/QuarnVPN/releases/" + kId);
  // The first five pairs spoil the root: relative, trailing slash, empty part, ".." and empty. The
  // last three spoil the identifier: one digit short, upper case, and a letter outside a to f.
  for (const auto& [root, id] :
       std::vector<std::pair<std::string, std::string>>{{"opt", kId},
                                                        {"/opt/", kId},
                                                        {"/opt//x", kId},
                                                        {"/opt/../etc", kId},
                                                        {"", kId},
                                                        {"/opt", std::string(63, 'a')},
                                                        {"/opt", std::string(64, 'A')},
                                                        {"/opt", std::string(63, 'a') + "g"}}) {
    EXPECT_FALSE(ReleaseDir(root, id).ok()) << root << " " << id;
  }
}

TEST(OpenReleaseTest, RefusesAnImageOutsideTheReleaseOrOfAnotherName) {
  const std::string dir = "/opt/QuarnVPN/releases/" + kId;
  // In turn: a foreign name, the helper's name in another letter case, a right name one folder too
  // deep, a right name in another folder, and a name with no slash at all.
  for (const std::string image :
       {dir + "/other", dir + "/quarnvpnhelper", dir + "/sub/QuarnVPN",
        std::string("/usr/bin/QuarnVPNHelper"), std::string("QuarnVPN")}) {
    auto locked = OpenReleaseIn("/opt", kId, image, false);
    ASSERT_FALSE(locked.ok()) << image;
    EXPECT_TRUE(locked.error().Is(ErrReleaseValidation()));
  }
}

}  // namespace
}  // namespace core::v2::wininstall
