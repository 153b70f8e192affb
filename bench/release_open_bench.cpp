// Opening a protected release of 2,048 files (1 GiB in all: 512 KiB each, in 16 folders): every
// folder and file through the verified opener and every byte through SHA-256, against
// `sha256sum` over the same files. Goal: at least 0.9 times sha256sum's throughput. Both run
// with the files in the page cache. The release is staged beside this program (its folders
// must be root's and not writable by others) and removed at the end.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/v2/qcommon/build_id.h"
#include "core/v2/wininstall/release.h"

namespace {

namespace wininstall = core::v2::wininstall;

// Builds a tree of pseudo-random files with a JSON manifest of their paths, hashes and sizes, then
// times two readers of it: the release opener and the sha256sum command. The tree is created once,
// on the first call to Release, and both benchmarks share it, so its cost stays outside the timed
// loops. A plain text list of the same paths feeds sha256sum, which keeps the two byte counts
// equal.
constexpr int kFiles = 2048;
constexpr size_t kFileSize = size_t{512} << 10;

// Writes the high four bits first, so the byte 0xA7 becomes "a7".
std::string Hex(const unsigned char* d, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

class Staged {
 public:
  Staged() {
    char exe[PATH_MAX + 1] = {};
    ssize_t n = ::readlink("/proc/self/exe", exe, PATH_MAX);
    // readlink adds no terminator and returns -1 on failure, so the length comes from n.
    std::string self(exe, n > 0 ? static_cast<size_t>(n) : 0);
    root_ = self.substr(0, self.rfind('/')) + "/release-open-root";
    auto dir = wininstall::ReleaseDir(root_, core::v2::qcommon::kBuildIdentifier);
    if (!dir.ok()) std::abort();
    dir_ = *dir;
    // Clears what an earlier run left behind, then sets the modes explicitly because mkdir -p
    // follows the umask.
    std::system(
        ("rm -rf '" + root_ + "' && mkdir -p '" + dir_ + "' && chmod -R 755 '" + root_ + "'")
            .c_str());
    ::mkdir((dir_ + "/data").c_str(), 0755);
    for (int f = 0; f < 16; ++f) ::mkdir((dir_ + "/data/" + std::to_string(f)).c_str(), 0755);
    // The fixed seed gives the same file contents on every run.
    std::mt19937_64 rng(42);
    std::vector<char> bytes(kFileSize);
    std::string files = "[";
    std::ofstream list(root_ + "/list");
    // The first three files take the fixed names from the release header; the rest are spread over
    // the 16 folders, so i = 35 becomes data/3/f35.
    for (int i = 0; i < kFiles; ++i) {
      std::string path = i == 0   ? std::string(wininstall::kHelperName)
                         : i == 1 ? std::string(wininstall::kAppName)
                         : i == 2 ? std::string(wininstall::kCoreLibraryName)
                                  : "data/" + std::to_string(i % 16) + "/f" + std::to_string(i);
      // Fills eight bytes per draw, which needs a file size divisible by eight: 524,288 bytes take
      // 65,536 draws.
      for (size_t k = 0; k < kFileSize; k += 8) {
        uint64_t v = rng();
        std::memcpy(&bytes[k], &v, 8);
      }
      // The temporary stream closes at the end of the statement, so the file is flushed before the
      // next one is made.
      std::ofstream(dir_ + "/" + path, std::ios::binary).write(bytes.data(), kFileSize);
      unsigned char md[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), kFileSize, md);
      files += std::string(i ? "," : "") + R"({"path":")" + path + R"(","sha256":")" +
               Hex(md, sizeof md) + R"(","size":)" + std::to_string(kFileSize) + "}";
      list << dir_ << "/" << path << "\n";
    }
    files += "]";
    std::ofstream(dir_ + "/release.json")
        << R"({"version":1,"build":")" << core::v2::qcommon::kBuildIdentifier << R"(","files":)"
        << files << "}";
  }
  ~Staged() { std::system(("rm -rf '" + root_ + "'").c_str()); }

  const std::string& root() const { return root_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string root_;
  std::string dir_;
};

Staged& Release() {
  static Staged staged;
  return staged;
}

void BM_OpenRelease(benchmark::State& state) {
  Staged& r = Release();
  for (auto _ : state) {
    // The result lives inside the loop body, so releasing it is timed together with opening it.
    auto locked = wininstall::OpenReleaseIn(r.root(), core::v2::qcommon::kBuildIdentifier,
                                            r.dir() + "/QuarnVPNHelper", false);
    if (!locked.ok()) {
      state.SkipWithError("the staged release was refused (are its folders root's?)");
      return;
    }
    benchmark::DoNotOptimize(locked->held());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFiles * kFileSize));
}
BENCHMARK(BM_OpenRelease)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Sha256sum(benchmark::State& state) {
  Staged& r = Release();
  // xargs may split the list over several sha256sum processes, but without a parallel option they
  // run one after another.
  const std::string command = "xargs -a '" + r.root() + "/list' sha256sum > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sha256sum failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFiles * kFileSize));
}
// The hashing happens in child processes, whose CPU time is not this process's own, so only wall
// time is meaningful.
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
