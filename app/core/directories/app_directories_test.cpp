/*
 * Checks where the application's folders are placed, with which mode they are created and how a
 * missing base folder is reported. Most tests inject a lookup that returns a folder of their own,
 * so the user's real data folder is not touched; one test reads the environment variables through
 * the static lookup.
 */
#include "app/core/directories/app_directories.h"

#include <sys/stat.h>

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace app::core::directories {
namespace {

// Gives the permission bits alone, without the file type. A path that cannot be read gives 0,
// which cannot be mistaken for the 0700 expected by the tests.
mode_t ModeOf(const QString& path) {
  struct stat st{};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(QuarnWindowsPathsTest, CreatesTheFixedFolderOwnerOnlyAtEveryAsk) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  // Neither "missing" nor "data" exists yet, so the creation of parents is covered too.
  QString roaming = root.filePath("missing/data");
  QuarnWindowsPaths paths([&] { return std::optional<QString>(roaming); });

  auto first = paths.ApplicationSupportPath();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, roaming + "/QuarnVPN/quarnvpn");
  for (const QString& dir : {root.filePath("missing"), roaming, roaming + "/QuarnVPN", *first}) {
    EXPECT_EQ(ModeOf(dir), 0700u) << dir.toStdString();
  }

  // The second ask meets a deleted inner folder and an outer one widened to 0750. It has to create
  // the first again and bring the second back to 0700.
  ASSERT_TRUE(QDir(*first).removeRecursively());
  ASSERT_TRUE(QFile::setPermissions(roaming + "/QuarnVPN", QFile::ReadOwner | QFile::WriteOwner |
                                                               QFile::ExeOwner | QFile::ReadGroup |
                                                               QFile::ExeGroup));
  auto again = paths.ApplicationSupportPath();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(QFileInfo(*again).isDir());
  EXPECT_EQ(ModeOf(roaming + "/QuarnVPN"), 0700u);
}

TEST(QuarnWindowsPathsTest, FailsWithoutTheRoamingFolder) {
  QuarnWindowsPaths paths([] { return std::optional<QString>(); });
  auto result = paths.ApplicationSupportPath();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Windows application data folder unavailable");
  // Build hands on the error of the support folder with its message unchanged.
  EXPECT_EQ(AppDirectories::Build(paths).error().message(),
            "Windows application data folder unavailable");
}

TEST(QuarnWindowsPathsTest, RoamingFolderIsTheXdgDataFolder) {
  QByteArray saved = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", "/tmp/xdg-data");
  EXPECT_EQ(QuarnWindowsPaths::RoamingAppData(), QString("/tmp/xdg-data"));
  // Without the XDG variable the lookup must fall back to the home folder plus .local/share.
  qunsetenv("XDG_DATA_HOME");
  qputenv("HOME", "/home/someone");
  EXPECT_EQ(QuarnWindowsPaths::RoamingAppData(), QString("/home/someone/.local/share"));
  qputenv("XDG_DATA_HOME", saved);
}

TEST(AppDirectoriesTest, BaseAndWorkingFolderAreTheSupportFolder) {
  QTemporaryDir root;
  QuarnWindowsPaths paths([&] { return std::optional<QString>(root.path()); });
  auto dirs = AppDirectories::Build(paths);
  ASSERT_TRUE(dirs.ok());
  EXPECT_EQ(dirs->base_dir, root.path() + "/QuarnVPN/quarnvpn");
  // The working folder and the database folder are compared with base_dir, because all three must
  // name the same place.
  EXPECT_EQ(dirs->working_dir, dirs->base_dir);
  EXPECT_EQ(dirs->GetDatabaseDirectory(), dirs->base_dir);
  EXPECT_EQ(dirs->temp_dir, QDir::tempPath());
}

}  // namespace
}  // namespace app::core::directories
