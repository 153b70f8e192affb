// A program linked with a stand-in for libz (cmake/lazy_library.cmake): the stand-in answers
// for the SONAME at load, and the real library's file is mapped on the first call, which reaches
// it with every argument.
#include <dlfcn.h>
#include <link.h>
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
    if (line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0) {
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
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &back_size, packed.data(),
                       packed_size),
            Z_OK);
  EXPECT_EQ(back_size, text.size());
  EXPECT_EQ(back, text);
  EXPECT_STREQ(zlibVersion(), ZLIB_VERSION);
}

}  // namespace
