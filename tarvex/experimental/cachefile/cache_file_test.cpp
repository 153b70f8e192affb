/*
 * Exercises the cache file from outside, through its public calls, and from below, by reading and
 * writing the raw store. A test typically opens a file in its own temporary folder, saves values,
 * closes, then reopens the same path or looks at the stored buckets and bytes. That order matters,
 * because an open cache file holds an exclusive lock and the raw store can be opened only once it
 * is closed. Other tests cover what happens around an open: a held lock, a damaged file, refused
 * paths, calls without an open file, and threads racing a close.
 */
#include "tarvex/experimental/cachefile/cache_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvex/common/service_registry.h"
#include "tarvex/experimental/cachefile/internal/store.h"
#include "tarvex/experimental/servers.h"
#include "tarvex/log/factory.h"

namespace tarvex::experimental::cachefile {
namespace {

using namespace std::string_literals;
using internal::Path;
using internal::Txn;
using ::testing::HasSubstr;

// Dereferences the parse result unchecked, so the text must be a valid address literal.
IPAddr Addr(const char* text) { return *ParseAddr(text); }

// A file service rooted at a folder, as the engine facade registers one.
class FolderFiles : public log::FileService {
 public:
  explicit FolderFiles(std::string base) : base_(std::move(base)) {}
  // An absolute path comes back as it is; any other is joined to the base, so "cache.db" under
  // "/tmp/a" becomes "/tmp/a/cache.db".
  std::string ResolvePath(std::string_view path) const override {
    if (!path.empty() && path.front() == '/') return std::string(path);
    return base_ + "/" + std::string(path);
  }
  Result<int> OpenFile(std::string_view path, int flags, mode_t mode) const override {
    std::string resolved = ResolvePath(path);
    // Records the name as the caller gave it, not the resolved one, and does so before the open,
    // so a failed open is recorded too.
    opened.push_back(std::string(path));
    int fd = ::open(resolved.c_str(), flags, mode);
    if (fd < 0) return Error::New("open " + resolved + ": " + std::strerror(errno));
    return fd;
  }
  // Mutable because OpenFile is const. No lock guards it, so read it once the opens are done.
  mutable std::vector<std::string> opened;

 private:
  std::string base_;
};

// Keeps log lines in memory. The mutex lets a logger write from one thread while the test reads
// from another.
class CaptureWriter : public log::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  // Returns a copy made under the lock, so matchers work on a list that later writes cannot
  // change.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Gives each test a fresh folder. TearDown runs after the test body has returned, so cache files
// held in its local variables are already destroyed when the folder is removed.
class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array: mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/cachefile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Two calls with the same name give the same path, which is how a test reopens the file it has
  // just closed.
  option::CacheFileOptions Options(const std::string& name = "cache.db") {
    option::CacheFileOptions o;
    o.enabled = true;
    o.path = dir_ + "/" + name;
    return o;
  }
  // Absolute paths in these tests come from the test itself, not from a configuration.
  Context Allowed() { return WithValue(Context::Background(), PathPolicy{true}); }

  std::unique_ptr<CacheFile> Open(const option::CacheFileOptions& o) {
    auto file = std::make_unique<CacheFile>(Allowed(), o);
    auto status = file->PreStart();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The file is handed back even when the open failed.
    EXPECT_TRUE(status.ok()) << status.error().message();
    return file;
  }

  // Looks at the file as stored, with the cache file closed.
  void Inspect(const std::string& path, const std::function<void(const Txn&)>& fn) {
    // Opens the raw store without PreStart, so the buckets are seen as they were left and no
    // clean-up of unknown names runs first. A failed ASSERT here leaves only this helper, not the
    // calling test.
    auto store = internal::Store::Open(path, {});
    ASSERT_TRUE(store.ok()) << store.error().message();
    ASSERT_TRUE((*store)->View(fn).ok());
  }
  // Writes raw buckets before a cache file opens the path. The store is a local, so its lock is
  // gone on return and the following Open can take it.
  void Prepare(const std::string& path, const internal::WriteFn& fn) {
    auto store = internal::Store::Open(path, {});
    ASSERT_TRUE(store.ok()) << store.error().message();
    ASSERT_TRUE((*store)->Batch(fn).ok());
  }

  std::string dir_;
};

TEST_F(CacheFileTest, ScopeAndModeKeys) {
  auto o = Options();
  o.cache_id = "p1";
  auto file = Open(o);
  ASSERT_TRUE(file->StoreSelected("proxy", "node-a").ok());
  ASSERT_TRUE(file->StoreMode("Global").ok());
  ASSERT_TRUE(file->StoreGroupExpand("proxy", true).ok());
  EXPECT_EQ(file->LoadSelected("proxy"), "node-a");
  EXPECT_EQ(file->LoadMode(), "Global");
  EXPECT_EQ(file->LoadGroupExpand("proxy"), std::optional<bool>(true));
  ASSERT_TRUE(file->Close().ok());

  Inspect(o.path, [](const Txn& t) {
    // The s suffix keeps the leading zero byte: as a plain C string the scope name would end
    // before its first character.
    EXPECT_EQ(t.Get({"\0p1"s, "selected"}, "proxy"), std::optional<std::string_view>("node-a"));
    EXPECT_FALSE(t.Get({"selected"}, "proxy").has_value());
    // The mode is the one value here that is not nested in the scope bucket: it stays in the
    // top-level bucket and the scope name becomes its key.
    EXPECT_EQ(t.Get({"clash_mode"}, "\0p1"s), std::optional<std::string_view>("Global"));
    EXPECT_EQ(t.Get({"\0p1"s, "group_expand"}, "proxy"), std::optional<std::string_view>("\x01"));
  });

  // Without a cache id everything is at the top level and the mode key is "default"; the other
  // profile's values are not seen.
  auto plain = Open(Options());
  // Same path as before, only without the id, so the empty answers come from the separation of
  // scopes and not from a new file.
  EXPECT_EQ(plain->LoadSelected("proxy"), "");
  EXPECT_EQ(plain->LoadMode(), "");
  ASSERT_TRUE(plain->StoreMode("Rule").ok());
  ASSERT_TRUE(plain->Close().ok());
  Inspect(o.path, [](const Txn& t) {
    EXPECT_EQ(t.Get({"clash_mode"}, "default"), std::optional<std::string_view>("Rule"));
  });
}

TEST_F(CacheFileTest, OpenDeletesUnknownBuckets) {
  auto path = dir_ + "/cache.db";
  Prepare(path, [](Txn& t) -> Status {
    // The list mixes names to keep with names to drop. "fakeip_future" is kept for its prefix
    // alone, while "fakeip_address" inside the scope must go, since the prefix exception holds
    // only at the top level.
    for (Path p :
         {Path{"older_layout"}, Path{"fakeip_address"}, Path{"fakeip_domain6"},
          Path{"fakeip_future"}, Path{"selected"}, Path{"rdrc2", "dns-remote"},
          Path{"\0p1"s, "junk"}, Path{"\0p1"s, "selected"}, Path{"\0p1"s, "fakeip_address"}}) {
      TVX_RETURN_IF_ERROR(t.CreateBucketIfNotExists(p));
      TVX_RETURN_IF_ERROR(t.Put(p, "k", "v"));
    }
    return Ok();
  });
  // Opening and closing is all that is needed: the deletion is part of PreStart, so no other call
  // is made between Prepare and Inspect.
  ASSERT_TRUE(Open(Options())->Close().ok());
  Inspect(path, [](const Txn& t) {
    auto top = t.Buckets({});
    ASSERT_TRUE(top.ok());
    // The vectors compare in order, so this also expects names sorted by byte, with the scope
    // bucket first because it starts with 0x00.
    EXPECT_EQ(*top, (std::vector<std::string>{"\0p1"s, "fakeip_address", "fakeip_domain6",
                                              "fakeip_future", "rdrc2", "selected"}));
    auto nested = t.Buckets({"\0p1"s});
    ASSERT_TRUE(nested.ok());
    EXPECT_EQ(*nested, (std::vector<std::string>{"selected"}));
    EXPECT_TRUE(t.Get({"rdrc2", "dns-remote"}, "k").has_value());
  });
}

TEST_F(CacheFileTest, LockHeldByAnotherProcessTimesOut) {
  auto o = Options();
  // The child writes to "ready" once it holds the lock; the parent ends the child by closing its
  // end of "release".
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes its own copy of the write end of "release"; while that copy stayed open, its
  // read below would never see end of file. It leaves through _exit so that no test framework code
  // runs in the second process.
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    int fd = ::open(o.path.c_str(), O_RDWR | O_CREAT, 0600);
    // Exit codes 2 and 3 tell a failed lock from a failed write; the parent expects 0 when it
    // collects the child.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(3);
    // Blocks until the parent closes the pipe, when read returns 0. The lock lasts as long as this
    // process keeps the descriptor open.
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c;
  // Waits for the child's byte, so that the timed open cannot start before the lock is taken.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  CacheFile file(Allowed(), o);
  auto start = std::chrono::steady_clock::now();
  auto status = file.PreStart();
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status.error().message(), "timeout");
  EXPECT_TRUE(status.error().Is(internal::ErrCacheFileTimeout()));
  // Ten tries of about a second each.
  EXPECT_GE(elapsed, std::chrono::milliseconds(9500));
  EXPECT_EQ(file.LoadSelected("g"), "");

  ::close(release[1]);
  int wstatus = 0;
  // Waiting for the child to end guarantees that its descriptor, and the lock with it, is gone
  // before the next PreStart.
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  // With the other holder gone the file opens.
  EXPECT_TRUE(file.PreStart().ok());
}

TEST_F(CacheFileTest, SecondOpenInTheSameProcessIsRefusedByTheLock) {
  // Only checks that the lock is per open file, not per process; the full wait runs above.
  auto o = Options();
  // Must stay in scope until the flock below, since the file's lock is what makes that call fail.
  auto first = Open(o);
  int fd = ::open(o.path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description, so a second open in the same process
  // conflicts as another process would. LOCK_NB makes the call fail at once instead of blocking.
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(CacheFileTest, DamagedFileIsReplacedByAnEmptyOne) {
  auto o = Options();
  {
    // The fixed seed writes the same 64 KiB on every run. The inner block closes the stream, so
    // the bytes are flushed before the cache file opens.
    std::mt19937 rng(7);
    std::ofstream out(o.path, std::ios::binary);
    for (int i = 0; i < 64 * 1024; ++i) out.put(static_cast<char>(rng()));
  }
  auto file = Open(o);
  EXPECT_EQ(file->LoadSelected("g"), "");
  ASSERT_TRUE(file->StoreSelected("g", "m").ok());
  ASSERT_TRUE(file->Close().ok());
  // A second open finds the value, so the replacement is a lasting database and is not itself
  // thrown away as damaged.
  EXPECT_EQ(Open(o)->LoadSelected("g"), "m");
}

TEST_F(CacheFileTest, MissingFolderFailsEveryTry) {
  auto o = Options("absent/cache.db");
  CacheFile file(Allowed(), o);
  auto start = std::chrono::steady_clock::now();
  auto status = file.PreStart();
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(status.error().message(), HasSubstr("No such file or directory"));
  // Nine pauses of 100 ms between the ten tries.
  EXPECT_GE(elapsed, std::chrono::milliseconds(850));
  // The upper bound shows that these tries fail straight away: ten lock waits of 1 s would take
  // about 10 s.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(CacheFileTest, FilesAreOwnerOnlyAndResolvedByTheFileService) {
  auto registry = std::make_shared<ServiceRegistry>();
  auto files = std::make_shared<FolderFiles>(dir_);
  registry->Register<log::FileService>(files);
  auto ctx = WithRegistry(Context::Background(), registry);
  // No path is set, so the default name is used, and the context carries no PathPolicy: a relative
  // name needs none.
  option::CacheFileOptions o;
  CacheFile file(ctx, o);
  EXPECT_EQ(file.path(), dir_ + "/cache.db");
  ASSERT_TRUE(file.PreStart().ok());
  // Checks the exact order and number of opens. The names are relative, so it is the file service
  // that resolves them.
  EXPECT_THAT(files->opened, ::testing::ElementsAre("cache.db", "cache.db-lock"));
  for (auto name : {"/cache.db", "/cache.db-lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + name).c_str(), &st), 0);
    // The mask drops the file type bits of st_mode, leaving just the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(CacheFileTest, ConfiguredPathsStayInsideTheWorkingFolder) {
  struct Case {
    std::string path;
    bool refused;
  };
  // Relative paths resolve in the test's own folder, as they do in the engine's working folder.
  auto registry = std::make_shared<ServiceRegistry>();
  registry->Register<log::FileService>(std::make_shared<FolderFiles>(dir_));
  auto ctx = WithRegistry(Context::Background(), registry);
  // An absolute path is judged by where it leads: under the folder it passes, even by way of
  // "data/..", but "/../x.db" leaves the folder and the folder itself is no file inside it.
  // "x..db" and "..x/y.db" pass because their two dots are only part of a name, not a whole
  // component.
  for (const auto& c : std::vector<Case>{{"/etc/x.db", true},
                                         {"../x.db", true},
                                         {"data/../../x.db", true},
                                         {"data/..", true},
                                         {"x..db", false},
                                         {"..x/y.db", false},
                                         {dir_ + "/x.db", false},
                                         {dir_ + "/data/../x.db", false},
                                         {dir_ + "/../x.db", true},
                                         {dir_, true}}) {
    option::CacheFileOptions o;
    o.path = c.path;
    CacheFile file(ctx, o);
    // The constructor accepts every path; a refusal shows up only as the result of PreStart.
    auto status = file.PreStart();
    if (c.refused) {
      EXPECT_EQ(status.error().message(),
                "cache file path must stay inside the working folder: " + c.path);
    } else {
      // Not refused by the check (it fails later, for the missing folder, or opens).
      if (!status.ok()) {
        EXPECT_THAT(status.error().message(), ::testing::Not(HasSubstr("working folder")));
      }
      (void)file.Close();
    }
  }
  // The host's own settings can allow it.
  auto file = Open(Options("x.db"));
  // Options gives an absolute path and there is no file service here; the PathPolicy in the
  // context of Open is what lets it through.
  EXPECT_TRUE(file->StoreMode("m").ok());
}

TEST_F(CacheFileTest, StoredValuesOfTheWrongSizeReadAsAbsent) {
  auto o = Options();
  o.store_rdrc = true;
  Prepare(o.path, [](Txn& t) -> Status {
    TVX_RETURN_IF_ERROR(t.CreateBucketIfNotExists({"group_expand"}));
    TVX_RETURN_IF_ERROR(t.Put({"group_expand"}, "two", "\x01\x01"));
    // The suffix makes this one zero byte, which reads as "not expanded". Without it the literal
    // would be an empty string.
    TVX_RETURN_IF_ERROR(t.Put({"group_expand"}, "zero", "\x00"s));
    TVX_RETURN_IF_ERROR(t.CreateBucketIfNotExists({"rdrc2", "dns"}));
    // The key is well formed, type 1 in two bytes and then the name, so the lookup finds the entry
    // and rejects it for its value: 2 bytes where an expiry takes 8.
    TVX_RETURN_IF_ERROR(t.Put({"rdrc2", "dns"}, "\x00\x01short.example"s, "\x7f\xff"));
    TVX_RETURN_IF_ERROR(t.CreateBucketIfNotExists({"rule_set"}));
    TVX_RETURN_IF_ERROR(t.Put({"rule_set"}, "empty", ""));
    // The literal is split because a hex escape takes every hex digit that follows, and "ab" would
    // be read as part of it.
    TVX_RETURN_IF_ERROR(t.Put({"rule_set"}, "cut",
                              "\x01\x05"
                              "ab"));
    TVX_RETURN_IF_ERROR(t.CreateBucketIfNotExists({"fakeip_domain4"}));
    // Three bytes, where an IPv4 address needs four.
    return t.Put({"fakeip_domain4"}, "odd.example", "\x01\x02\x03");
  });
  auto file = Open(o);
  EXPECT_EQ(file->LoadGroupExpand("two"), std::nullopt);
  EXPECT_EQ(file->LoadGroupExpand("zero"), std::optional<bool>(false));
  EXPECT_EQ(file->LoadGroupExpand("none"), std::nullopt);
  EXPECT_FALSE(file->LoadRDRC("dns", "short.example", 1));
  EXPECT_FALSE(file->LoadRuleSet("empty").has_value());
  EXPECT_FALSE(file->LoadRuleSet("cut").has_value());
  EXPECT_FALSE(file->FakeIPLoadDomain("odd.example", false).has_value());
}

TEST_F(CacheFileTest, RuleSetRoundTrip) {
  auto o = Options();
  o.cache_id = "p";
  auto file = Open(o);
  adapter::SavedRuleSet saved;
  // The 0 and 255 bytes check that content is kept as binary data and does not end at a zero. The
  // time is in whole seconds, so equality does not depend on any finer precision.
  saved.content = {1, 2, 3, 0, 255};
  saved.last_updated = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  saved.last_etag = "\"abc\"";
  ASSERT_TRUE(file->SaveRuleSet("geosite-cn", saved).ok());
  EXPECT_EQ(file->LoadRuleSet("geosite-cn"), std::optional<adapter::SavedRuleSet>(saved));
  EXPECT_FALSE(file->LoadRuleSet("other").has_value());
}

TEST_F(CacheFileTest, RejectedResponses) {
  auto o = Options();
  o.store_rdrc = true;
  o.rdrc_timeout = option::Duration(std::chrono::minutes(5));
  // Shared and atomic, because the clock function keeps its own reference and may be called from
  // another thread while the test moves the time.
  auto now = std::make_shared<std::atomic<int64_t>>(1700000000);
  auto file = std::make_unique<CacheFile>(Allowed(), o);
  // Built by hand rather than with Open, so that the clock is in place before PreStart.
  file->SetClockForTesting(
      [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now->load())); });
  ASSERT_TRUE(file->PreStart().ok());
  EXPECT_EQ(file->RDRCTimeout(), std::chrono::minutes(5));

  file->SaveRDRCAsync("dns-remote", "ads.example", 1, nullptr);
  // Nothing waits for the background write: the answer may come from the pending entry or from the
  // file, and must be true in both cases.
  EXPECT_TRUE(file->LoadRDRC("dns-remote", "ads.example", 1));
  EXPECT_FALSE(file->LoadRDRC("dns-remote", "ads.example", 28));
  EXPECT_FALSE(file->LoadRDRC("dns-local", "ads.example", 1));
  ASSERT_TRUE(file->SaveRDRC("dns-remote", "ads.example", 28).ok());
  EXPECT_TRUE(file->LoadRDRC("dns-remote", "ads.example", 28));

  // The expiry second itself still counts; one second later the entry is gone.
  now->fetch_add(300);
  EXPECT_TRUE(file->LoadRDRC("dns-remote", "ads.example", 28));
  // Saved at 1700000000 with 300 s to live, the entry expires at 1700000300. This step moves the
  // clock to 1700000301, the first second at which it no longer counts.
  now->fetch_add(1);
  EXPECT_FALSE(file->LoadRDRC("dns-remote", "ads.example", 28));
  ASSERT_TRUE(file->Close().ok());
  Inspect(o.path, [](const Txn& t) {
    // The failed lookup above deleted this entry. 28 is 0x1c, and the literal is split so that the
    // "ad" of the name is not read as hex digits.
    EXPECT_FALSE(t.Get({"rdrc2", "dns-remote"},
                       "\x00\x1c"
                       "ads.example"s));
    // The type 1 entry has expired as well but was not looked up after that, so it is still
    // stored: expiry alone removes nothing.
    auto kept = t.Get({"rdrc2", "dns-remote"},
                      "\x00\x01"
                      "ads.example"s);
    ASSERT_TRUE(kept.has_value());
    // 8 bytes, big-endian Unix seconds of the save time plus the timeout.
    EXPECT_EQ(*kept, "\x00\x00\x00\x00\x65\x53\xf2\x2c"s);
  });
}

TEST(RDRCTimeoutTest, DefaultsAndSwitch) {
  option::CacheFileOptions o;
  o.store_rdrc = true;
  EXPECT_EQ(CacheFile(Context::Background(), o).RDRCTimeout(), std::chrono::hours(24 * 7));
  // A negative timeout falls back to the default of seven days instead of making entries expire at
  // once.
  o.rdrc_timeout = option::Duration(std::chrono::seconds(-3));
  EXPECT_EQ(CacheFile(Context::Background(), o).RDRCTimeout(), std::chrono::hours(24 * 7));
  o.store_rdrc = false;
  o.rdrc_timeout = option::Duration(std::chrono::seconds(30));
  CacheFile off(Context::Background(), o);
  // The switch wins over the value: 30 s is configured, yet the lifetime is 0 with the cache off.
  EXPECT_EQ(off.RDRCTimeout(), std::chrono::nanoseconds(0));
  EXPECT_FALSE(off.StoreRDRC());
}

TEST_F(CacheFileTest, FakeIPPairs) {
  auto o = Options();
  o.store_fakeip = true;
  auto file = Open(o);
  EXPECT_TRUE(file->StoreFakeIP());
  auto a = Addr("198.18.0.5");
  ASSERT_TRUE(file->FakeIPStore(a, "one.example").ok());
  ASSERT_TRUE(file->FakeIPStore(a, "two.example").ok());
  EXPECT_EQ(file->FakeIPLoad(a), std::optional<std::string>("two.example"));
  EXPECT_EQ(file->FakeIPLoadDomain("two.example", false), std::optional<IPAddr>(a));
  // The address's first domain is gone from the domain bucket.
  EXPECT_FALSE(file->FakeIPLoadDomain("one.example", false).has_value());

  // An IPv4-mapped IPv6 address is an IPv6 key of 16 bytes.
  auto mapped = Addr("::ffff:198.18.0.5");
  ASSERT_TRUE(file->FakeIPStore(mapped, "six.example").ok());
  EXPECT_EQ(file->FakeIPLoad(mapped), std::optional<std::string>("six.example"));
  EXPECT_EQ(file->FakeIPLoad(a), std::optional<std::string>("two.example"));
  EXPECT_EQ(file->FakeIPLoadDomain("six.example", true), std::optional<IPAddr>(mapped));
  // The flag picks the domain bucket, so a domain stored with an IPv6 address is not found among
  // the IPv4 ones.
  EXPECT_FALSE(file->FakeIPLoadDomain("six.example", false).has_value());

  // Pending background pairs are seen at once; the later call for an address wins.
  auto b = Addr("fc00::9");
  file->FakeIPStoreAsync(b, "async.example", nullptr);
  file->FakeIPStoreAsync(b, "async2.example", nullptr);
  EXPECT_EQ(file->FakeIPLoad(b), std::optional<std::string>("async2.example"));
  EXPECT_EQ(file->FakeIPLoadDomain("async2.example", true), std::optional<IPAddr>(b));
  ASSERT_TRUE(file->Close().ok());

  auto reopened = Open(o);
  EXPECT_EQ(reopened->FakeIPLoad(b), std::optional<std::string>("async2.example"));
  // The second pair replaced the first in the file too, which holds only if the background writes
  // keep the order of the calls.
  EXPECT_FALSE(reopened->FakeIPLoadDomain("async.example", true).has_value());

  ASSERT_TRUE(reopened->FakeIPReset().ok());
  EXPECT_FALSE(reopened->FakeIPLoad(a).has_value());
  EXPECT_FALSE(reopened->FakeIPLoadDomain("six.example", true).has_value());
}

TEST_F(CacheFileTest, FakeIPResetWithSomeBucketsMissing) {
  auto file = Open(Options());
  // Only the IPv4 buckets exist.
  ASSERT_TRUE(file->FakeIPStore(Addr("198.18.0.1"), "a.example").ok());
  EXPECT_TRUE(file->FakeIPReset().ok());
  EXPECT_FALSE(file->FakeIPLoad(Addr("198.18.0.1")).has_value());
  // Now none of the three buckets is left, and the reset still succeeds.
  EXPECT_TRUE(file->FakeIPReset().ok());
}

TEST_F(CacheFileTest, MetadataIsTakenOutByTheReader) {
  auto o = Options();
  adapter::FakeIPMetadata m{*ParsePrefix("198.18.0.0/15"), *ParsePrefix("fc00::/18"),
                            Addr("198.18.0.9"), Addr("fc00::3")};
  {
    // The block destroys the cache file, and so releases its lock, before Prepare opens the same
    // path.
    auto file = Open(o);
    ASSERT_TRUE(file->FakeIPSaveMetadata(m).ok());
    EXPECT_EQ(file->FakeIPMetadata(), std::optional<adapter::FakeIPMetadata>(m));
    EXPECT_EQ(file->FakeIPMetadata(), std::nullopt);
  }
  // A record that does not decode stays where it is.
  Prepare(o.path, [](Txn& t) -> Status {
    TVX_RETURN_IF_ERROR(t.CreateBucketIfNotExists({"fakeip_address"}));
    return t.Put({"fakeip_address"}, "fakeip_metadata", "\x00\x09"s);
  });
  {
    auto file = Open(o);
    EXPECT_EQ(file->FakeIPMetadata(), std::nullopt);
  }
  Inspect(o.path, [](const Txn& t) {
    // The raw bytes are unchanged, so the failed read did not take the record out.
    EXPECT_EQ(t.Get({"fakeip_address"}, "fakeip_metadata"),
              std::optional<std::string_view>("\x00\x09"s));
  });
}

TEST_F(CacheFileTest, DelayedMetadataWriteCoalesces) {
  auto file = std::make_unique<CacheFile>(Allowed(), Options());
  // Calls at 0 and 300 ms with a delay of 600 ms make the write due at 900 ms. The check at 750 ms
  // falls after the first call's deadline and before the second's; the one at 1400 ms leaves 500
  // ms for the write to finish. Sleeping until fixed points from one start keeps delays from
  // adding up.
  file->SetMetadataDelayForTesting(std::chrono::milliseconds(600));
  ASSERT_TRUE(file->PreStart().ok());
  adapter::FakeIPMetadata first{*ParsePrefix("198.18.0.0/15"), {}, Addr("198.18.0.1"), {}};
  adapter::FakeIPMetadata second{*ParsePrefix("198.18.0.0/15"), {}, Addr("198.18.0.2"), {}};
  auto start = std::chrono::steady_clock::now();
  file->FakeIPSaveMetadataAsync(first);
  std::this_thread::sleep_until(start + std::chrono::milliseconds(300));
  file->FakeIPSaveMetadataAsync(second);
  // The first call's delay has passed, but the second call restarted it.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(750));
  EXPECT_EQ(file->FakeIPMetadata(), std::nullopt);
  std::this_thread::sleep_until(start + std::chrono::milliseconds(1400));
  EXPECT_EQ(file->FakeIPMetadata(), std::optional<adapter::FakeIPMetadata>(second));
  // A single write came from the two calls: once its record is taken, none is left.
  EXPECT_EQ(file->FakeIPMetadata(), std::nullopt);
}

TEST_F(CacheFileTest, CloseWritesEverythingHandedOver) {
  auto o = Options();
  o.store_rdrc = true;
  adapter::FakeIPMetadata pending{*ParsePrefix("198.18.0.0/15"), {}, Addr("198.18.0.7"), {}};
  {
    auto file = Open(o);
    for (int i = 1; i <= 200; ++i) {
      file->FakeIPStoreAsync(Addr(("198.18.1." + std::to_string(i)).c_str()),
                             "d" + std::to_string(i) + ".example", nullptr);
      file->SaveRDRCAsync("dns", "r" + std::to_string(i) + ".example", 1, nullptr);
    }
    // The default delay of 10 s is in force, so the record can be in the file after this test's
    // reopen only if Close writes it early.
    file->FakeIPSaveMetadataAsync(pending);
    ASSERT_TRUE(file->Close().ok());
    // After the close nothing is pending any more: the lookups find nothing.
    EXPECT_FALSE(file->FakeIPLoad(Addr("198.18.1.1")).has_value());
    EXPECT_FALSE(file->LoadRDRC("dns", "r1.example", 1));
  }
  auto file = Open(o);
  for (int i = 1; i <= 200; ++i) {
    // Each address is checked against its own domain, so a lost or swapped pair among the 200
    // would show.
    EXPECT_EQ(file->FakeIPLoad(Addr(("198.18.1." + std::to_string(i)).c_str())),
              std::optional<std::string>("d" + std::to_string(i) + ".example"));
    EXPECT_TRUE(file->LoadRDRC("dns", "r" + std::to_string(i) + ".example", 1));
  }
  EXPECT_EQ(file->FakeIPMetadata(), std::optional<adapter::FakeIPMetadata>(pending));
}

TEST_F(CacheFileTest, SavingMetadataNowSupersedesTheDelayedWrite) {
  auto o = Options();
  adapter::FakeIPMetadata older{*ParsePrefix("198.18.0.0/15"), {}, Addr("198.18.0.1"), {}};
  adapter::FakeIPMetadata newer{*ParsePrefix("198.18.0.0/15"), {}, Addr("198.18.0.8"), {}};
  {
    auto file = Open(o);
    file->FakeIPSaveMetadataAsync(older);
    // Saved while the older record still waits for its delay. If that write stayed armed, closing
    // the file would put the older record over this one.
    ASSERT_TRUE(file->FakeIPSaveMetadata(newer).ok());
  }
  EXPECT_EQ(Open(o)->FakeIPMetadata(), std::optional<adapter::FakeIPMetadata>(newer));
}

TEST_F(CacheFileTest, NotOpenReadsAbsentWritesFailAndLogs) {
  auto writer = std::make_shared<CaptureWriter>();
  log::Formatter formatter;
  // Without colours and timestamps the level and message stand side by side, as the matchers below
  // expect.
  formatter.disable_colors = true;
  formatter.disable_timestamp = true;
  auto factory =
      log::NewDefaultFactory(Context::Background(), formatter, writer, "", nullptr, false);
  auto logger = factory->Logger();

  CacheFile file(Allowed(), Options());
  EXPECT_EQ(file.LoadSelected("g"), "");
  EXPECT_EQ(file.LoadMode(), "");
  EXPECT_FALSE(file.FakeIPMetadata().has_value());
  EXPECT_EQ(file.StoreSelected("g", "m").error().message(), "database not open");
  EXPECT_EQ(file.FakeIPReset().error().message(), "database not open");
  file.FakeIPStoreAsync(Addr("198.18.0.1"), "a.example", logger);
  file.SaveRDRCAsync("dns", "a.example", 1, logger);
  // A failed background write leaves no pending entry behind; otherwise the lookup would still
  // report the pair.
  EXPECT_FALSE(file.FakeIPLoad(Addr("198.18.0.1")).has_value());
  EXPECT_FALSE(file.LoadRDRC("dns", "a.example", 1));
  // The lines are read without any wait, so with no open file the failures must be logged before
  // the calls return.
  EXPECT_THAT(writer->Lines(),
              ::testing::ElementsAre(HasSubstr("WARN save FakeIP cache: database not open"),
                                     HasSubstr("WARN save RDRC: database not open")));
  EXPECT_TRUE(file.Close().ok());
  EXPECT_TRUE(file.Start().ok());
}

TEST_F(CacheFileTest, ConcurrentSelectionsWithOneFailing) {
  auto file = Open(Options());
  constexpr int kThreads = 100;
  std::vector<std::thread> threads;
  // Sized up front, so each thread writes only its own element and needs no lock; the results are
  // read after the joins.
  std::vector<Status> results(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // One group tag is longer than a key may be.
      std::string group = i == 50 ? std::string(600, 'g') : "group-" + std::to_string(i);
      results[i] = file->StoreSelected(group, "member-" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    if (i == 50) {
      // Writes made at the same time can share a transaction, so this checks that the one refused
      // key fails its own caller and leaves the other 99 writes intact.
      EXPECT_EQ(results[i].error().message(), "key too long for the cache file");
      continue;
    }
    EXPECT_TRUE(results[i].ok()) << i;
    EXPECT_EQ(file->LoadSelected("group-" + std::to_string(i)), "member-" + std::to_string(i));
  }
}

TEST_F(CacheFileTest, LookupsAndWritesRacingClose) {
  auto file = Open(Options());
  ASSERT_TRUE(file->StoreSelected("g", "m").ok());
  std::atomic<bool> closed{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!closed.load()) {
        std::string seen = file->LoadSelected("g");
        // A lookup that meets the close may return the value or nothing, but no other text.
        EXPECT_TRUE(seen == "m" || seen.empty());
        Status stored = file->StoreGroupExpand("g" + std::to_string(i), true);
        // The error is read only when the write failed, and the one failure allowed is that of a
        // closed file.
        EXPECT_TRUE(stored.ok() || stored.error().message() == "database not open");
        file->SaveRDRCAsync("dns", "x.example", 1, nullptr);
      }
    });
  }
  // Gives the threads time to enter their loops, so that Close meets calls in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(file->Close().ok());
  // Set only after Close has returned, so the threads keep calling during the close and can go on
  // for a moment after it.
  closed = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(file->LoadSelected("g"), "");
}

TEST(RegisterConstructorTest, EngineBuildsThroughIt) {
  RegisterConstructor();
  // The second call checks that registering again does no harm.
  RegisterConstructor();
  option::CacheFileOptions o;
  o.path = "x.db";
  auto built = experimental::NewCacheFile(Context::Background(), o);
  ASSERT_TRUE(built.ok());
  auto* file = dynamic_cast<CacheFile*>(built->get());
  ASSERT_NE(file, nullptr);
  // With no file service in the context the configured path stays as written. PreStart is not
  // called, so no file is created in the current folder.
  EXPECT_EQ(file->path(), "x.db");
}

}  // namespace
}  // namespace tarvex::experimental::cachefile
