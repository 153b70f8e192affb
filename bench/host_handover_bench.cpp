// A later start's hand-over, from exec to the link delivered in the running instance: the
// `QuarnVPN` program with a link beside a bare QLocalSocket client program doing the same round
// trip. This process is the running instance (its socket served on a thread of its own).

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/single_instance.h"

extern char** environ;

namespace {

const char* kLink = "clash://install-config?url=http%3A%2F%2F127.0.0.1%3A8000%2Fs";

struct RunningInstance {
  RunningInstance() {
    ::mkdir(QFile::encodeName(dir.filePath("runtime")).constData(), 0700);
    folder = dir.filePath("runtime");
    thread.start();
    instance = new host::SingleInstance(host::SingleInstance::Options{folder});
    instance->moveToThread(&thread);
    QMetaObject::invokeMethod(
        instance,
        [this] {
          instance->TryLock();
          (void)instance->Listen();
          QObject::connect(instance, &host::SingleInstance::handOver, instance,
                           [this](const QStringList&) { delivered.fetch_add(1); });
        },
        Qt::BlockingQueuedConnection);
  }
  ~RunningInstance() {
    QMetaObject::invokeMethod(instance, [this] { delete instance; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
  }

  QTemporaryDir dir;
  QString folder;
  QThread thread;
  host::SingleInstance* instance = nullptr;
  std::atomic<int> delivered{0};
};

RunningInstance& Instance() {
  static RunningInstance instance;
  return instance;
}

// Spawns `argv` with XDG_RUNTIME_DIR set to the instance's folder and waits for it to end and
// for the link to be delivered.
void RunOnce(benchmark::State& state, const std::vector<std::string>& argv) {
  RunningInstance& running = Instance();
  std::vector<std::string> env_storage;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0) env_storage.emplace_back(*e);
  }
  env_storage.push_back("XDG_RUNTIME_DIR=" + running.folder.toStdString());
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);

  for (auto _ : state) {
    const int before = running.delivered.load();
    pid_t pid = 0;
    if (::posix_spawn(&pid, c_args[0], nullptr, nullptr, c_args.data(), envp.data()) != 0) {
      state.SkipWithError("spawn failed");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (running.delivered.load() == before) std::this_thread::yield();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the later start failed");
      return;
    }
  }
}

void BM_QuarnVPNSecondStart(benchmark::State& state) {
  RunOnce(state, {QUARN_HOST_PROGRAM, kLink});
}
BENCHMARK(BM_QuarnVPNSecondStart)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BareQLocalSocketClient(benchmark::State& state) {
  const std::string socket =
      QDir(Instance().folder).filePath(host::kSocketName).toStdString();
  RunOnce(state, {QUARN_HANDOVER_CLIENT, socket, kLink});
}
BENCHMARK(BM_BareQLocalSocketClient)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
