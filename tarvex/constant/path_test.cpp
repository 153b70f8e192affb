/*
 * Checks the search for resource files, variable expansion and path joining. Search tests start
 * this same binary again with a chosen environment and working folder, because the folder list
 * cannot change inside a running process. The fixture lays out a temporary tree, a test creates
 * files in it, and the child's answer comes back through a pipe to be compared as a ProbeResult.
 * Expansion and joining take no folders into account, so their tests call the functions directly.
 */
#include "tarvex/constant/path.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvex::constant {
namespace {

namespace fs = std::filesystem;

constexpr char kProbeVariable[] = "TVX_FIND_PATH_PROBE";

// The resource folders are fixed when the program loads, so a search under a prepared
// environment runs in a fresh copy of this binary. When started with kProbeVariable set, the
// copy searches for that name, prints "<found>\n<path>" and exits before any test runs.
[[maybe_unused]] const bool kProbeRun = [] {
  const char* name = std::getenv(kProbeVariable);
  if (name == nullptr) return false;
  FoundPath result = FindPath(name);
  std::printf("%d\n%s", result.found ? 1 : 0, result.path.c_str());
  // _Exit does not flush stdio buffers, so without this flush the parent would read an empty pipe.
  std::fflush(stdout);
  std::_Exit(0);
}();

struct ProbeResult {
  bool found = false;
  std::string path;
  bool operator==(const ProbeResult&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show both sides of a failed
// comparison.
void PrintTo(const ProbeResult& r, std::ostream* os) {
  *os << "{found=" << r.found << ", path=\"" << r.path << "\"}";
}

// Runs the probe with exactly the given environment, in the folder `cwd`.
ProbeResult RunProbe(const std::string& name, const fs::path& cwd,
                     const std::vector<std::string>& env) {
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  // The pointers in envp refer to the buffers of these strings, so every push_back must come
  // before they are collected: a reallocation would leave them dangling.
  std::vector<std::string> env_strings = env;
  env_strings.push_back(std::string(kProbeVariable) + "=" + name);
  // The sanitizers must not stop the child over leaks at _Exit.
  env_strings.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{exe.data(), nullptr};
  std::string dir = cwd.string();

  int fds[2];
  // O_CLOEXEC closes both original ends at exec. The copy that dup2 puts on stdout does not
  // inherit the flag and stays open in the child.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent holds a write end, read never reports end of file and the loop below would
  // hang.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
  // exit.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;
  // Only the first newline separates the fields: "1\n/tmp/a" gives found = true and path "/tmp/a".
  size_t newline = out.find('\n');
  if (newline == std::string::npos) {
    ADD_FAILURE() << "probe printed: " << out;
    return {};
  }
  return {out.substr(0, newline) == "1", out.substr(newline + 1)};
}

class FindPathTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running at the same time out of each
    // other's trees.
    root_ =
        fs::temp_directory_path() / ("find_path_test." + std::to_string(getpid()) + "." +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(home());
    fs::create_directories(work());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path home() const { return root_ / "home"; }
  fs::path work() const { return root_ / "work"; }

  static void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // probe starts.
    std::ofstream(p) << "x";
  }

  // HOME set, XDG_CONFIG_HOME and XDG_CACHE_HOME unset.
  ProbeResult Find(const std::string& name) {
    return RunProbe(name, work(), {"HOME=" + home().string()});
  }

  fs::path root_;
};

TEST_F(FindPathTest, FileInTarvexFolderOfConfigFolder) {
  Touch(home() / ".config/tarvex/geoip.db");
  EXPECT_EQ(Find("geoip.db"), (ProbeResult{true, (home() / ".config/tarvex/geoip.db").string()}));
}

TEST_F(FindPathTest, TarvexFolderWinsOverPlainFolder) {
  Touch(home() / ".config/tarvex/geoip.db");
  Touch(home() / ".config/geoip.db");
  EXPECT_EQ(Find("geoip.db"), (ProbeResult{true, (home() / ".config/tarvex/geoip.db").string()}));
}

TEST_F(FindPathTest, FileInWorkingFolderIsTheBareName) {
  Touch(work() / "geoip.db");
  Touch(home() / ".config/tarvex/geoip.db");
  // Joining "." and the name cleans to "geoip.db", which the child resolves against its own
  // working folder.
  EXPECT_EQ(Find("geoip.db"), (ProbeResult{true, "geoip.db"}));
}

TEST_F(FindPathTest, FolderIsNotFound) {
  fs::create_directories(work() / "geoip.db");
  fs::create_directories(home() / ".config/tarvex/geoip.db");
  fs::create_directories(home() / ".cache/geoip.db");
  EXPECT_EQ(Find("geoip.db"), (ProbeResult{false, "geoip.db"}));
}

TEST_F(FindPathTest, SearchOrderOfResourceFolders) {
  // Working folder's tarvex sub-folder before HOME, HOME before the cache folder.
  Touch(home() / ".cache/tarvex/a.db");
  Touch(home() / "a.db");
  EXPECT_EQ(Find("a.db"), (ProbeResult{true, (home() / "a.db").string()}));
  Touch(work() / "tarvex/a.db");
  EXPECT_EQ(Find("a.db"), (ProbeResult{true, "tarvex/a.db"}));
  Touch(home() / ".cache/b.db");
  EXPECT_EQ(Find("b.db"), (ProbeResult{true, (home() / ".cache/b.db").string()}));
}

TEST_F(FindPathTest, XdgFoldersReplaceTheDefaults) {
  Touch(root_ / "cfg/tarvex/geoip.db");
  Touch(home() / ".config/tarvex/geoip.db");
  std::vector<std::string> env{"HOME=" + home().string(),
                               "XDG_CONFIG_HOME=" + (root_ / "cfg").string()};
  EXPECT_EQ(RunProbe("geoip.db", work(), env),
            (ProbeResult{true, (root_ / "cfg/tarvex/geoip.db").string()}));
  // Without HOME the default folders cannot be determined.
  EXPECT_EQ(RunProbe("geoip.db", work(), {}), (ProbeResult{false, "geoip.db"}));
}

TEST_F(FindPathTest, EnvironmentReferencesAreExpanded) {
  Touch(home() / ".config/tarvex/geoip.db");
  Touch(home() / "data/site.db");
  EXPECT_EQ(Find("${TVX_SURELY_UNSET_VARIABLE}geoip.db"),
            (ProbeResult{true, (home() / ".config/tarvex/geoip.db").string()}));
  // Here the expanded name is itself an existing file, so it is returned before any resource
  // folder is tried.
  EXPECT_EQ(Find("$HOME/data/site.db"), (ProbeResult{true, (home() / "data/site.db").string()}));
  EXPECT_EQ(Find("$TVX_SURELY_UNSET_VARIABLE/missing.db"), (ProbeResult{false, "/missing.db"}));
}

TEST(ExpandEnvTest, Forms) {
  setenv("TVX_EXPAND_TEST", "val", 1);
  unsetenv("TVX_EXPAND_UNSET");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"$TVX_EXPAND_TEST/x", "val/x"},
      {"${TVX_EXPAND_TEST}x", "valx"},
      {"a$TVX_EXPAND_UNSET.b", "a.b"},
      {"${TVX_EXPAND_UNSET}", ""},
      {"cost $", "cost $"},
      {"$-x", "$-x"},
      {"${unterminated", "${unterminated"},
      {"no refs", "no refs"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandEnv(c.in), c.want) << c.in;
}

TEST(JoinPathTest, CleansLexically) {
  EXPECT_EQ(JoinPath({".", "tarvex", "geoip.db"}), "tarvex/geoip.db");
  // The ".." cancels "tarvex" and the doubled slash collapses, leaving "/home/u/x/y.db".
  EXPECT_EQ(JoinPath({"/home/u/", "tarvex", "../x//y.db"}), "/home/u/x/y.db");
  EXPECT_EQ(JoinPath({"/home/u", "/abs.db"}), "/home/u/abs.db");
  EXPECT_EQ(JoinPath({".", ""}), ".");
}

}  // namespace
}  // namespace tarvex::constant
