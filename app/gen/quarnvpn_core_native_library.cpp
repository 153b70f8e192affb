/*
 * Loads the core's shared library with dlopen and turns its C exports into typed calls that return
 * a value or an error. A public call takes mu_, gets the export's address, opening the library
 * first if need be, and calls through the cast pointer. Open, Resolve and TakeText use the shared
 * handle and slots without locking, so they must run with mu_ held. Calls that yield text also
 * need free_string_ filled before the export runs, since TakeText releases through it.
 */
#include "app/gen/quarnvpn_core_native_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <QStringDecoder>

#include <climits>
#include <cstring>

#include "app/core/logger/logger.h"

namespace app::gen {
namespace {

const app::core::logger::Logger& FfiLogger() {
  static const app::core::logger::Logger logger("QuarnVPNCoreFFI");
  return logger;
}

// dlerror gives null when no error is pending, and a std::string must not be built from null,
// hence the fallback. Reading the error also clears it.
std::string DlError(const char* fallback) {
  const char* text = dlerror();
  return text ? text : fallback;
}

}  // namespace

QuarnVPNCoreNativeLibrary& QuarnVPNCoreNativeLibrary::Instance() {
  // Never deleted, so no destructor at exit takes the mutex away from a thread still inside a
  // call.
  static QuarnVPNCoreNativeLibrary* instance = new QuarnVPNCoreNativeLibrary(DefaultPath());
  return *instance;
}

QuarnVPNCoreNativeLibrary::QuarnVPNCoreNativeLibrary(std::string absolute_path)
    : path_(std::move(absolute_path)) {}

std::string QuarnVPNCoreNativeLibrary::DefaultPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string("/nonexistent/") + kFileName;
  std::string exe(buf, static_cast<size_t>(n));
  // A program at /opt/app/run gives /opt/app/libquarnvpn-core.so.
  return exe.substr(0, exe.rfind('/')) + "/" + kFileName;
}

tarvex::Status QuarnVPNCoreNativeLibrary::Open() {
  if (handle_) return tarvex::Ok();
  FfiLogger().Debug("quarnvpn-core native libs path: \"" + path_ + "\"");
  if (path_.empty() || path_.front() != '/') {
    return tarvex::Error::New(path_ + ": the core library is loaded by absolute path only");
  }
  // RTLD_NOW makes unresolved function references fail here instead of in the middle of a later
  // call. On failure handle_ stays null, which is what lets the next call retry.
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) return tarvex::Error::New(DlError("cannot open the core library"));
  return tarvex::Ok();
}

tarvex::Result<void*> QuarnVPNCoreNativeLibrary::Resolve(const char* name, void*& slot) {
  if (slot) return slot;
  if (auto opened = Open(); !opened) return opened.error();
  // Drops any older loader error, so a failed lookup below reports its own.
  dlerror();
  void* address = dlsym(handle_, name);
  if (!address) return tarvex::Error::New(DlError("undefined symbol"));
  slot = address;
  return address;
}

tarvex::Result<QString> QuarnVPNCoreNativeLibrary::TakeText(char* text) {
  if (!text) return tarvex::Error::New("the core returned no text");
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // Converting to QString runs the lazy decoding, so hasError means something only after this
  // line. Stateless makes a sequence cut off at the end an error instead of input to be continued.
  QString value = decode(QByteArrayView(text, static_cast<qsizetype>(std::strlen(text))));
  const bool bad = decode.hasError();
  // free_string_ is resolved before any export that returns text is called.
  reinterpret_cast<FreeStringFn>(free_string_)(text);
  if (bad) return tarvex::Error::New("the core returned a text that is not valid UTF-8");
  return value;
}

tarvex::Result<QString> QuarnVPNCoreNativeLibrary::Setup(const QString& base_dir,
                                                         const QString& working_dir,
                                                         const QString& temp_dir, int32_t mode,
                                                         const QString& listen,
                                                         const QString& secret,
                                                         int64_t status_port, bool debug) {
  std::lock_guard lock(mu_);
  auto fn = Resolve("setup", setup_);
  if (!fn) return fn.error();
  // Checked before the export runs, so a library without freeString fails with nothing set up and
  // no text left to release.
  if (auto free_fn = Resolve("freeString", free_string_); !free_fn) return free_fn.error();
  const QByteArray base = base_dir.toUtf8(), working = working_dir.toUtf8(),
                   temp = temp_dir.toUtf8(), address = listen.toUtf8(), key = secret.toUtf8();
  char* text = reinterpret_cast<SetupFn>(*fn)(base.constData(), working.constData(),
                                              temp.constData(), mode, address.constData(),
                                              key.constData(), status_port, debug ? 1 : 0);
  return TakeText(text);
}

tarvex::Status QuarnVPNCoreNativeLibrary::Cleanup() {
  std::lock_guard lock(mu_);
  auto fn = Resolve("cleanup", cleanup_);
  if (!fn) return fn.error();
  reinterpret_cast<VoidFn>(*fn)();
  return tarvex::Ok();
}

tarvex::Status QuarnVPNCoreNativeLibrary::CloseGrpc(int32_t mode) {
  std::lock_guard lock(mu_);
  auto fn = Resolve("closeGrpc", close_grpc_);
  if (!fn) return fn.error();
  reinterpret_cast<CloseGrpcFn>(*fn)(mode);
  return tarvex::Ok();
}

tarvex::Result<QString> QuarnVPNCoreNativeLibrary::GetGrpcClientCredentials() {
  std::lock_guard lock(mu_);
  if (auto opened = Open(); !opened) return opened.error();
  // Looked up here and not through Resolve, so a missing symbol gives the rebuild hint in place of
  // the loader's message; a failed Open keeps its own text.
  if (!credentials_) {
    dlerror();
    credentials_ = dlsym(handle_, "getGrpcClientCredentials");
    if (!credentials_) {
      return tarvex::Error::New(
          "quarnvpn-core library is outdated: it does not export getGrpcClientCredentials. "
          "Rebuild it (make build-macos-libs / make build-linux-libs)");
    }
  }
  if (auto free_fn = Resolve("freeString", free_string_); !free_fn) return free_fn.error();
  return TakeText(reinterpret_cast<TextFn>(credentials_)());
}

}  // namespace app::gen
