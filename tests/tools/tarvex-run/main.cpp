// tarvex-run -c CONFIG.json
//
// Builds an engine instance from the configuration, starts it and runs until SIGINT or SIGTERM,
// then closes it and exits with status 0. A configuration that cannot be read, built or started
// has its error written to standard error and exits with status 1.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tarvex/box/box.h"
#include "tarvex/option/options.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

int Usage() { return Fail("usage: tarvex-run -c CONFIG.json"); }

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-c") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else {
      return Usage();
    }
  }
  if (path.empty()) return Usage();

  auto text = tarvex::option::ReadDocumentFile(path);
  if (!text.ok()) return Fail("read config " + path + ": " + text.error().message());
  auto options = tarvex::option::ParseOptions(*text);
  if (!options.ok()) return Fail("decode config " + path + ": " + options.error().message());

  // The signals are taken before any thread starts, so that every thread leaves them to
  // sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tarvex::box::BoxOptions box_options;
  box_options.options = std::move(*options);
  auto box = tarvex::box::New(std::move(box_options));
  if (!box.ok()) return Fail(box.error().message());
  if (auto started = (*box)->Start(); !started.ok()) {
    return Fail(started.error().message());
  }

  int received = 0;
  sigwait(&signals, &received);
  auto closed = (*box)->Close();
  if (!closed.ok()) std::fprintf(stderr, "close service: %s\n", closed.error().message().c_str());
  return 0;
}
