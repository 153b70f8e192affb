// Calls into libraries linked through first-use stubs: libsodium, GLib and GnuTLS are not
// named in this program's dynamic section and load on their first call.
#include <dlfcn.h>
#include <glib.h>
#include <gnutls/gnutls.h>
#include <sodium.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// libbz2's, called through stubs that look for it in libz.
extern "C" const char* BZ2_bzlibVersion(void);

namespace {

bool Loaded(const char* soname) {
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

std::string Hex(const unsigned char* data, size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, size);
  out.pop_back();
  return out;
}

// BLAKE2b with a 32-byte output, six arguments in registers; several threads make the first
// call at once.
TEST(LazyLibraryTest, FirstCallsFromManyThreadsLoadTheLibraryOnceAndKeepEveryArgument) {
  ASSERT_FALSE(Loaded("libsodium.so.23")) << "loaded before any call";
  struct Case {
    std::string input;
    std::string key;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "", "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
      {"abc", "", "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
  };
  std::vector<std::thread> threads;
  std::vector<std::array<std::string, 2>> results(8);
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < cases.size(); ++i) {
        unsigned char out[32];
        const auto& c = cases[i];
        int rc = crypto_generichash(
            out, sizeof out, reinterpret_cast<const unsigned char*>(c.input.data()),
            c.input.size(), c.key.empty() ? nullptr : reinterpret_cast<const unsigned char*>(c.key.data()),
            c.key.size());
        results[t][i] = rc == 0 ? Hex(out, sizeof out) : "failed";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(result[i], cases[i].digest) << i;
  }
  EXPECT_TRUE(Loaded("libsodium.so.23"));
}

// A variadic call with integer and floating-point arguments: the stub's first call goes through
// the resolver, which must keep the vector registers and the count in rax.
TEST(LazyLibraryTest, VariadicCallsKeepFloatingPointArguments) {
  struct Case {
    double a;
    double b;
    const char* expected;
  };
  const Case cases[] = {{2.5, -0.125, "x 7 2.500 -0.125 y"}, {1e3, 3.0, "x 7 1000.000 3.000 y"}};
  for (const auto& c : cases) {
    gchar* text = g_strdup_printf("%s %d %.3f %.3f %s", "x", 7, c.a, c.b, "y");
    EXPECT_STREQ(text, c.expected);
    g_free(text);
  }
  EXPECT_TRUE(Loaded("libglib-2.0.so.0"));
}

// gnutls_free is a variable of the library that holds a function; the program's copy calls
// whatever the library's variable holds at the time.
TEST(LazyLibraryTest, FunctionPointerVariablesCallTheLibrarysCurrentValue) {
  EXPECT_STRNE(gnutls_check_version(nullptr), "");
  void* real = dlsym(RTLD_DEFAULT, "gnutls_free");
  ASSERT_NE(real, nullptr);
  EXPECT_NE(static_cast<void*>(&gnutls_free), real) << "the program's own variable";
  gnutls_datum_t datum{};
  const gnutls_datum_t hex{reinterpret_cast<unsigned char*>(const_cast<char*>("00ff")), 4};
  ASSERT_EQ(gnutls_hex_decode2(&hex, &datum), 0);
  ASSERT_EQ(datum.size, 2u);
  EXPECT_EQ(datum.data[1], 0xff);
  gnutls_free(datum.data);  // freed by the library's free function
  EXPECT_TRUE(Loaded("libgnutls.so.30"));
}

// zlib's functions here stand for a library under a SONAME that cannot be found; libbz2's for
// functions that the library found under their SONAME (libz) does not have.
TEST(LazyLibraryDeathTest, AMissingLibraryOrFunctionStopsTheProgramNamingIt) {
  EXPECT_DEATH(zlibVersion(), "cannot load libquarn-absent.so.0 \\(.*\\), which it needs now");
  EXPECT_DEATH(BZ2_bzlibVersion(), "libz.so.1 has no BZ2_bzlibVersion");
}

}  // namespace
