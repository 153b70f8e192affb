/*
 * Exercises the binding against real shared libraries that stand in for the core: one with the
 * full set of exports and one without the credentials call. Most tests build their own binding, so
 * each starts with no handle and empty slots, and steer or inspect the fake through a FakeCore
 * over the same path. The last two check which file gets loaded, first through the process-wide
 * instance and then by running that same test again in a child process.
 */
#include "app/gen/quarnvpn_core_native_library.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/testing/log_recorder.h"
#include "fake_core_control.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace app::gen {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class NativeLibraryTest : public ::testing::Test {
 protected:
  // Constructed before the test body, so it is in place when the first call opens the library and
  // logs the path.
  app::testing::ScopedLogRecorder log_;
};

// Compared in full, so a change to the message in GetGrpcClientCredentials has to be made here
// too.
constexpr const char* kOutdated =
    "quarnvpn-core library is outdated: it does not export getGrpcClientCredentials. "
    "Rebuild it (make build-macos-libs / make build-linux-libs)";

TEST_F(NativeLibraryTest, CallsEveryExportAndHandsEveryTextBack) {
  QuarnVPNCoreNativeLibrary library(QUARN_FAKE_CORE);
  quarn_fake_core::FakeCore fake(QUARN_FAKE_CORE);
  ASSERT_TRUE(fake.ok());

  auto credentials = library.GetGrpcClientCredentials();
  ASSERT_TRUE(credentials) << credentials.error().message();
  EXPECT_THAT(credentials->toStdString(), HasSubstr("\"client_private_key\""));
  EXPECT_THAT(log_.lines(),
              Contains("QuarnVPNCoreFFI DEBUG quarnvpn-core native libs path: \"" +
                       std::string(QUARN_FAKE_CORE) + "\""));

  // An error text from the core is still a successful Result: the binding fails only when it
  // cannot make the call or read the answer.
  fake.Set("setup_result", "listen tcp: bind: address already in use");
  // The space and the é show that arguments arrive whole and as UTF-8; the final true arrives as
  // 1.
  auto answer = library.Setup("/base", "/work dir", "/tmp/é", 1, "127.0.0.1:18078", "s3cret", 0,
                              true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->toStdString(), "listen tcp: bind: address already in use");
  EXPECT_EQ(fake.LastSetup(), "/base|/work dir|/tmp/é|1|127.0.0.1:18078|s3cret|0|1");
  ASSERT_TRUE(library.Setup("/b", "/w", "/t", 1, "127.0.0.1:1", "x", 0, false));
  EXPECT_THAT(fake.LastSetup(), ::testing::EndsWith("|0|0"));

  ASSERT_TRUE(library.CloseGrpc(1));
  ASSERT_TRUE(library.Cleanup());
  EXPECT_EQ(fake.Calls(), "getGrpcClientCredentials,setup,setup,closeGrpc(1),cleanup");
  // One credentials text and two setup texts make three; closeGrpc and cleanup return none.
  EXPECT_EQ(fake.Count("returned"), 3);
  EXPECT_EQ(fake.Count("freeString"), 3);
}

TEST_F(NativeLibraryTest, TextsThatAreNotUtf8FailAndAreStillReleased) {
  QuarnVPNCoreNativeLibrary library(QUARN_FAKE_CORE);
  quarn_fake_core::FakeCore fake(QUARN_FAKE_CORE);
  // Counted from a baseline, so releases made before this point do not matter.
  const int freed = fake.Count("freeString");
  // Three ways to be invalid: bytes that never occur in UTF-8, a two-byte sequence cut off at the
  // end, and an encoded surrogate.
  for (const char* text : {"\xff\xfe", "caf\xc3", "\xed\xa0\x80"}) {
    fake.Set("credentials", text);
    auto credentials = library.GetGrpcClientCredentials();
    ASSERT_FALSE(credentials) << text;
    EXPECT_THAT(credentials.error().message(), HasSubstr("UTF-8"));
  }
  fake.Set("credentials", "");
  auto empty = library.GetGrpcClientCredentials();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->isEmpty());
  fake.Unset("credentials");
  // Three rejected texts and one accepted text, each released once.
  EXPECT_EQ(fake.Count("freeString"), freed + 4);
}

TEST_F(NativeLibraryTest, OutdatedLibraryLacksOnlyTheCredentials) {
  QuarnVPNCoreNativeLibrary library(QUARN_FAKE_CORE_OUTDATED);
  quarn_fake_core::FakeCore fake(QUARN_FAKE_CORE_OUTDATED);
  // The second round runs with the library already open and shows that a missing symbol is looked
  // up again and reported the same way.
  for (int i = 0; i < 2; ++i) {
    auto credentials = library.GetGrpcClientCredentials();
    ASSERT_FALSE(credentials);
    EXPECT_EQ(credentials.error().message(), kOutdated);
  }
  EXPECT_EQ(fake.Count("freeString"), 0);
  EXPECT_TRUE(library.Cleanup());
  EXPECT_EQ(fake.Calls(), "cleanup");
}

TEST_F(NativeLibraryTest, AFailedOpenIsTriedAgain) {
  tarvex::testing::TempDir dir;
  const std::string path = dir.File("libquarnvpn-core.so");
  QuarnVPNCoreNativeLibrary library(path);
  auto missing = library.GetGrpcClientCredentials();
  ASSERT_FALSE(missing);
  // The loader's own message, which names the file, has to come through.
  EXPECT_THAT(missing.error().message(), HasSubstr(path));
  EXPECT_FALSE(library.Cleanup());

  // The outdated fake is enough here because Cleanup needs only the cleanup export. The same
  // binding object must be used, as the retry is what is tested.
  std::filesystem::copy_file(QUARN_FAKE_CORE_OUTDATED, path);
  EXPECT_TRUE(library.Cleanup());
}

// A bare name, a relative path with a folder and an empty path are each turned away by Open before
// dlopen sees them.
TEST_F(NativeLibraryTest, RelativePathsAreRefused) {
  for (const char* path : {"libquarnvpn-core.so", "quarnvpn-core/libquarnvpn-core.so", ""}) {
    QuarnVPNCoreNativeLibrary library(path);
    auto result = library.CloseGrpc(1);
    ASSERT_FALSE(result) << path;
    EXPECT_THAT(result.error().message(), HasSubstr("absolute path"));
  }
}

std::string ProgramFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// The program's folder holds the fake core; its "elsewhere" folder holds an outdated one.
TEST_F(NativeLibraryTest, LoadsFromTheProgramFolderWhateverTheCurrentFolder) {
  EXPECT_EQ(QuarnVPNCoreNativeLibrary::DefaultPath(), ProgramFolder() + "/libquarnvpn-core.so");
  const auto before = std::filesystem::current_path();
  // Loading from here would pick the outdated library and fail the credentials call. The change
  // must come before the call, since Instance opens its library once and keeps it.
  std::filesystem::current_path(ProgramFolder() + "/elsewhere");
  auto credentials = QuarnVPNCoreNativeLibrary::Instance().GetGrpcClientCredentials();
  // Restored before the assertions, because a failed ASSERT leaves the test at once and later
  // tests would run in the wrong folder.
  std::filesystem::current_path(before);
  ASSERT_TRUE(credentials) << credentials.error().message();
  EXPECT_THAT(credentials->toStdString(), StartsWith("{\"ca_certificate\""));
}

// The loader reads LD_LIBRARY_PATH at program start, so setting it in this process would prove
// nothing; a child process is needed. The program name and the filtered test name are plain text
// here and must follow any rename.
TEST_F(NativeLibraryTest, LoaderSearchPathDoesNotChooseTheLibrary) {
  const std::string self = ProgramFolder() + "/app_gen_test";
  EXPECT_TRUE(tarvex::testing::Shell(
      "LD_LIBRARY_PATH=" + ProgramFolder() + "/elsewhere " + self +
      " --gtest_filter=NativeLibraryTest.LoadsFromTheProgramFolderWhateverTheCurrentFolder"
      " >/dev/null 2>&1"));
}

}  // namespace
}  // namespace app::gen
