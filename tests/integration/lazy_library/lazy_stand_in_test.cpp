// A program linked with stand-ins for libz, ICU and SQLite (cmake/lazy_library.cmake): a
// stand-in answers for its SONAME at load, and the real library's file is mapped on the first
// call, which reaches it with every argument.
#include <dlfcn.h>
#include <link.h>
#include <sqlite3.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

bool Mapped(const std::string& file) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= file.size() &&
        line.compare(line.size() - file.size(), file.size(), file) == 0) {
      return true;
    }
  }
  return false;
}

// The file the loader took for a SONAME this program names.
std::string LoadedFile(const char* soname) {
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return "";
  link_map* map = nullptr;
  std::string file;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0) file = map->l_name;
  dlclose(handle);
  return file;
}

TEST(LazyStandInTest, TheStandInAnswersForTheSonameAndTheFirstCallLoadsTheLibrary) {
  const std::string real = QUARN_TEST_ZLIB_FILE;
  const std::string stand_in = LoadedFile("libz.so.1");
  EXPECT_NE(stand_in.find("/stand_ins_test/libz.so.1"), std::string::npos) << stand_in;
  ASSERT_FALSE(Mapped(real)) << "loaded before any call";

  // compress2 takes five arguments, uncompress four; the round trip gives the bytes back.
  const std::string text(10000, 'q');
  std::vector<Bytef> packed(compressBound(text.size()));
  uLongf packed_size = packed.size();
  ASSERT_EQ(compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(text.data()),
                      text.size(), Z_BEST_COMPRESSION),
            Z_OK);
  EXPECT_TRUE(Mapped(real));
  EXPECT_LT(packed_size, text.size() / 10);
  std::string back(text.size(), '\0');
  uLongf back_size = back.size();
  ASSERT_EQ(
      uncompress(reinterpret_cast<Bytef*>(back.data()), &back_size, packed.data(), packed_size),
      Z_OK);
  EXPECT_EQ(back_size, text.size());
  EXPECT_EQ(back, text);
  EXPECT_STREQ(zlibVersion(), ZLIB_VERSION);
}

// The collation library's stand-in loads the common library first: the collation library's
// classes derive from the common library's, which its stand-in alone does not define.
TEST(LazyStandInTest, AStandInLoadsTheLibrariesItsLibraryNeedsThatHaveStandInsFirst) {
  ASSERT_FALSE(Mapped(QUARN_TEST_ICUUC_FILE)) << "loaded before any call";
  ASSERT_FALSE(Mapped(QUARN_TEST_ICUI18N_FILE)) << "loaded before any call";
  UErrorCode status = U_ZERO_ERROR;
  UCollator* german = ucol_open("de", &status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  EXPECT_TRUE(Mapped(QUARN_TEST_ICUUC_FILE));
  EXPECT_TRUE(Mapped(QUARN_TEST_ICUI18N_FILE));
  // German sorts a-umlaut with a, before b; by code point it comes after z.
  const UChar a_umlaut[] = {0x00e4}, b[] = {'b'}, z[] = {'z'};
  EXPECT_EQ(ucol_strcoll(german, a_umlaut, 1, b, 1), UCOL_LESS);
  EXPECT_EQ(ucol_strcoll(german, z, 1, a_umlaut, 1), UCOL_GREATER);
  ucol_close(german);
}

// The program sets SQLite's folder for temporary files as the database code does (after a first
// call); SQLite, loaded by then, reads the stand-in's variable as its own.
TEST(LazyStandInTest, TheLibraryUsesTheVariablesItsStandInDefines) {
  ASSERT_FALSE(Mapped(QUARN_TEST_SQLITE_FILE)) << "loaded before any call";
  sqlite3_temp_directory = sqlite3_mprintf("%s", "/tmp/quarn-stand-in-folder");
  EXPECT_TRUE(Mapped(QUARN_TEST_SQLITE_FILE));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA temp_store_directory", -1, &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
               "/tmp/quarn-stand-in-folder");
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

}  // namespace
