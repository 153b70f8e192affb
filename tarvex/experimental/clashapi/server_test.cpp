/*
 * Tests how a control API server is built from its options, how it switches, stores and restores
 * its mode, and how a dashboard archive is unpacked. The server tests go through Build, which
 * yields either a server or an error, and look at the mode, the update hook, the cache file and
 * the router's DNS cache counter. The dashboard tests make small zip archives in a temporary
 * folder, pass their bytes to UnpackDashboard and inspect the resulting files. A recording file
 * service shows which paths were opened during unpacking.
 */
#include "tarvex/experimental/clashapi/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/dns/message/message.h"
#include "tarvex/experimental/cachefile/cache_file.h"
#include "tarvex/experimental/clashapi/internal/api.h"
#include "tarvex/experimental/clashapi/internal/server_test_support.h"
#include "tarvex/experimental/clashapi/trafficontrol/trafficontrol_test_support.h"
#include "tarvex/log/file_service.h"
#include "tarvex/testing/files_test_support.h"

namespace tarvex::experimental::clashapi {
namespace {

using namespace testing;  // NOLINT(build/namespaces)

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using tarvex::testing::TempDir;

// Places relative paths under one base folder, leaves absolute paths alone, and records what it
// was asked to open.
class FolderFiles final : public log::FileService {
 public:
  explicit FolderFiles(std::string base) : base_(std::move(base)) {}
  std::string ResolvePath(std::string_view path) const override {
    return !path.empty() && path.front() == '/' ? std::string(path)
                                                : base_ + "/" + std::string(path);
  }
  Result<int> OpenFile(std::string_view path, int flags, mode_t mode) const override {
    std::string p = ResolvePath(path);
    // Recorded before the open call, so a path whose open fails is listed too.
    opened.push_back(p);
    int fd = ::open(p.c_str(), flags, mode);
    if (fd < 0) return Error::New("open " + p + ": " + std::strerror(errno));
    return fd;
  }

  // Mutable because OpenFile is const in the interface yet has to append here.
  mutable std::vector<std::string> opened;

 private:
  std::string base_;
};

TEST(ServerTest, ModesListRestoreAndSwitch) {
  TempDir dir;
  auto registry = std::make_shared<ServiceRegistry>();
  registry->Register<log::FileService>(std::make_shared<FolderFiles>(dir.path()));
  Context ctx = WithRegistry(Context(), registry);
  option::CacheFileOptions cache_options;
  cache_options.enabled = true;
  auto cache = cachefile::New(ctx, cache_options);
  ASSERT_TRUE(cache->PreStart().ok());
  // The context shares this registry, so servers built from ctx below can find the cache file
  // although it is registered after the context was made.
  registry->Register<adapter::CacheFile>(cache);
  OrderedRouter router;

  option::ClashAPIOptions options;
  // With no modes configured the server falls back to a list holding just "Rule".
  auto plain = Build(ctx, &router, options).server;
  EXPECT_EQ(plain->Mode(), "Rule");
  EXPECT_EQ(plain->ModeList(), std::vector<std::string>{"Rule"});

  // The default mode "Global" is missing from this list, so the server is expected to put it in
  // front and leave the order of the rest unchanged.
  options.mode_list = {"a", "b", "Rule", "Direct"};
  options.default_mode = "Global";
  auto server = Build(ctx, &router, options).server;
  EXPECT_EQ(server->ModeList(), (std::vector<std::string>{"Global", "a", "b", "Rule", "Direct"}));
  auto hook = std::make_shared<common::Channel<int>>(4);
  server->SetModeUpdateHook(hook);
  // Matching ignores case and the list's spelling wins: "direct" selects "Direct".
  server->SetMode("direct");
  EXPECT_EQ(server->Mode(), "Direct");
  // Neither naming the current mode again nor naming an unknown one counts as a switch.
  server->SetMode("Direct");
  server->SetMode("nothing");
  EXPECT_EQ(server->Mode(), "Direct");
  EXPECT_TRUE(hook->TryPop());
  // One value was popped for three SetMode calls; an empty hook here proves that the two ignored
  // calls sent no signal. The single DNS cache clear below shows the same.
  EXPECT_FALSE(hook->TryPop());
  EXPECT_EQ(cache->LoadMode(), "Direct");
  EXPECT_EQ(router.dns_cache_clears, 1);

  // The stored text is kept as stored when it matches an entry ignoring case.
  ASSERT_TRUE(cache->StoreMode("DIRECT").ok());
  // A stored mode takes effect in PreStart, so each restored server has to be started before its
  // mode is checked.
  auto restored = Build(ctx, &router, options).server;
  ASSERT_TRUE(restored->PreStart().ok());
  EXPECT_EQ(restored->Mode(), "DIRECT");
  // This text matches no list entry, so the configured default stays in force.
  ASSERT_TRUE(cache->StoreMode("elsewhere").ok());
  auto kept = Build(ctx, &router, options).server;
  ASSERT_TRUE(kept->PreStart().ok());
  EXPECT_EQ(kept->Mode(), "Global");
  EXPECT_TRUE(cache->Close().ok());
}

TEST(ServerTest, RefusedConfigurations) {
  common::dialer::testing::FakeRouter router;
  option::ClashAPIOptions options;
  // Setting this one deprecated field is enough for Build to return an error instead of a server.
  options.store_selected = true;
  EXPECT_EQ(Build(Context(), &router, options).error.message(),
            "cache_file and related fields in Clash API is deprecated in Tarvex 1.8.0, use "
            "experimental.cache_file instead.");
  // Cleared so that the deprecated field cannot cause the errors expected below.
  options = {};
  // An address with no host, such as ":9090", and a host name other than localhost are refused
  // like any outside address.
  for (const char* open : {"0.0.0.0:9090", ":9090", "192.168.1.2:9090", "example.com:1"}) {
    options.external_controller = open;
    EXPECT_THAT(Build(Context(), &router, options).error.message(),
                HasSubstr("is not a loopback address"))
        << open;
    // A secret lifts the refusal for the same address. It is cleared again afterwards so that the
    // next address starts without one.
    options.secret = "x";
    EXPECT_TRUE(Build(Context(), &router, options).server) << open;
    options.secret = "";
  }
  // The last of these addresses stays in the options, so the folder checks below start from a
  // configuration that is already accepted.
  for (const char* local : {"127.0.0.1:9090", "[::1]:9090", "localhost:9090"}) {
    options.external_controller = local;
    EXPECT_TRUE(Build(Context(), &router, options).server) << local;
  }
  // The dashboard folder is served without authentication: it stays in the working folder.
  setenv("CLASHAPI_TEST_DIR", "/etc", 1);
  // The check works on the resolved path: "ui/../../x" goes down one folder and up two, ending
  // beside the working folder, and the variable expands to "/etc".
  for (const char* outside : {"/etc", "../x", "ui/../../x", "$CLASHAPI_TEST_DIR", ".."}) {
    options.external_ui = outside;
    EXPECT_THAT(Build(Context(), &router, options).error.message(),
                HasSubstr("external_ui must stay inside the working folder"))
        << outside;
    // The same folders are accepted once the context carries this path policy.
    EXPECT_TRUE(Build(WithValue(Context(), PathPolicy{true}), &router, options).server) << outside;
  }
  // "ui..x" has two dots inside a name, which is not a step to the parent folder.
  for (const char* inside : {"ui", "a/b", "ui..x"}) {
    options.external_ui = inside;
    EXPECT_TRUE(Build(Context(), &router, options).server) << inside;
  }
}

// Builds an archive from name and content pairs, in the order given, and returns its bytes. An
// entry whose name equals `symlink` is marked as a symbolic link, with its content as the link
// target.
std::string Zip(const std::string& dir,
                const std::vector<std::pair<std::string, std::string>>& files,
                const std::string& symlink = "") {
  std::string path = dir + "/a.zip";
  fs::remove(path);
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, content] : files) {
    // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so `files`
    // has to stay alive until then.
    auto* src = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
    if (name == symlink) {
      // For Unix entries the upper 16 bits hold the file mode: 0120000 marks a symbolic link and
      // 0777 gives its permissions.
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                       (0120777u) << 16);
    }
  }
  // The archive reaches the disk here, so it must be closed before it is read back.
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DashboardTest, UnpackedFilesAreCreatedThroughTheFileService) {
  // The engine's file service gives every file it creates the configured owner.
  TempDir dir;
  std::string ui = dir.path() + "/ui";
  fs::create_directories(ui);
  FolderFiles files(dir.path());
  ASSERT_TRUE(internal::UnpackDashboard(
                  Zip(dir.path(), {{"dist/index.html", "i"}, {"dist/js/a.js", "a"}}), ui, &files)
                  .ok());
  // Equality on the whole list checks that both files went through the service, in archive order,
  // with "dist" removed and nothing else opened.
  EXPECT_EQ(files.opened, (std::vector<std::string>{ui + "/index.html", ui + "/js/a.js"}));
  std::ifstream in(ui + "/js/a.js");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a");
}

TEST(DashboardTest, UnpackingStripsOneTopFolderAndRefusesEscapes) {
  TempDir dir;
  std::string ui = dir.path() + "/ui";
  fs::create_directories(ui);
  ASSERT_TRUE(internal::UnpackDashboard(
                  Zip(dir.path(), {{"dist/index.html", "i"}, {"dist/js/a.js", "a"}}), ui)
                  .ok());
  EXPECT_TRUE(fs::exists(ui + "/index.html"));
  EXPECT_TRUE(fs::exists(ui + "/js/a.js"));
  // Emptied so that files from the previous archive cannot satisfy the next checks.
  fs::remove_all(ui);
  fs::create_directories(ui);
  // "index.html" and "js" are separate top entries, so there is no common folder to strip and the
  // names stay as they are.
  ASSERT_TRUE(
      internal::UnpackDashboard(Zip(dir.path(), {{"index.html", "i"}, {"js/a.js", "a"}}), ui).ok());
  EXPECT_TRUE(fs::exists(ui + "/index.html"));
  EXPECT_TRUE(fs::exists(ui + "/js/a.js"));
  // A lone top-level file is not a folder: its name must survive.
  ASSERT_TRUE(internal::UnpackDashboard(Zip(dir.path(), {{"only.html", "o"}}), ui).ok());
  EXPECT_TRUE(fs::exists(ui + "/only.html"));

  // The second entry "b" means there is no single top folder to strip. Unstripped, "a/../../x"
  // would land beside ui, which is the path checked next.
  EXPECT_FALSE(
      internal::UnpackDashboard(Zip(dir.path(), {{"a/../../x", "x"}, {"b", "b"}}), ui).ok());
  EXPECT_FALSE(fs::exists(dir.path() + "/x"));
  EXPECT_FALSE(internal::UnpackDashboard(Zip(dir.path(), {{"/abs", "x"}, {"b", "b"}}), ui).ok());
  // Entry "l" is a symbolic link that points outside the folder, and the whole unpacking must fail
  // on it.
  EXPECT_FALSE(
      internal::UnpackDashboard(Zip(dir.path(), {{"l", "/etc/passwd"}, {"b", "b"}}, "l"), ui).ok());
  EXPECT_FALSE(internal::UnpackDashboard("not a zip", ui).ok());
}

}  // namespace
}  // namespace tarvex::experimental::clashapi
