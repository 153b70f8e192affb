// quarn-appctl: the subscription download (profile parse-remote) runs here, in a program that
// loads no more than Qt's core and network libraries, the database and the parser; every other
// command goes to quarn-appctl-full beside this program, which holds the core facade, the RPC
// libraries and the screens' models.

#include <QCoreApplication>

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "app/features/settings/data/config_options.h"
#include "parse_remote.h"

namespace {

// Replaces this process by quarn-appctl-full with the same words; returns only on failure.
int RunFullProgram(char** argv) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::cerr << "quarn-appctl: cannot find this program: " << error.message() << "\n";
    return 1;
  }
  const std::string full = (self.parent_path() / "quarn-appctl-full").string();
  argv[0] = const_cast<char*>(full.c_str());
  execv(full.c_str(), argv);
  std::cerr << "quarn-appctl: cannot run " << full << ": " << std::strerror(errno) << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 4 || args[0] != "--data-dir" || args[2] != "profile" ||
      args[3] != "parse-remote") {
    return RunFullProgram(argv);
  }
  // The run is a burst of downloads on two threads: a heap that grows in large steps, is never
  // trimmed and also holds the read buffers and nested bodies spares the UI thread most changes
  // to the memory map, each of which waits for the page faults of a large body's reader. The
  // threads share that one heap: a heap of its own for a thread (made at its first allocation,
  // by the body's reader while the body arrives) is a large mapping made and trimmed again.
  mallopt(M_TOP_PAD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_ARENA_MAX, 1);
  quarn_appctl::UseDataFolder(args[1]);
  // Qt's own event loop rather than GLib's (here and on the download's threads): the run needs no
  // GLib sources, and GLib, which this program links through a first-use stand-in, is then never
  // loaded.
  qputenv("QT_NO_GLIB", "1");
  QCoreApplication application(argc, argv);
  auto folder = quarn_appctl::OpenDataFolder();
  if (!folder.ok()) {
    std::cerr << "quarn-appctl: " << folder.error().message() << "\n";
    return 1;
  }
  auto command = quarn_appctl::ReadCommand({args.begin() + 3, args.end()});
  if (!command) {
    std::cerr << "usage: " << quarn_appctl::ParseRemoteUsage();
    return 2;
  }
  quarn_appctl::LogToStandardError();
  app::features::settings::data::ConfigOptions options(folder->store);
  const int code = quarn_appctl::ParseRemote(options, *command);
  // The run has written all it writes (its work file is gone, nothing is stored): once the
  // output is out, the process ends without taking down Qt and the libraries piece by piece.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(code);
}
