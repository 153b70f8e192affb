#pragma once

// The binding of the core library's C exports. The application and the core run in one
// process; everything but these five calls goes over the core's local gRPC channel.
//
// The library is "libquarnvpn-core.so" in the folder of the running program, loaded by that
// absolute path only: neither the loader's search path nor the current folder can choose the
// code that later holds the system proxy and the bridge's private key. It is opened on first
// use (a failed open is tried again next time), each export is resolved on its first call, and
// nothing is ever unloaded. Every text an export returns is read as strict UTF-8 and handed back
// with `freeString`, on failure paths too. Calls block the calling thread while the core works.

#include <QString>

#include <cstdint>
#include <mutex>
#include <string>

#include "tarvex/common/error.h"

namespace app::gen {

class QuarnVPNCoreNativeLibrary {
 public:
  // The file name of the library on this system.
  static constexpr const char* kFileName = "libquarnvpn-core.so";

  // The process's one binding, over the library in the program's folder.
  static QuarnVPNCoreNativeLibrary& Instance();

  // A binding over the library at `absolute_path` (tests load fakes this way; a relative path
  // fails every call).
  explicit QuarnVPNCoreNativeLibrary(std::string absolute_path);
  QuarnVPNCoreNativeLibrary(const QuarnVPNCoreNativeLibrary&) = delete;
  QuarnVPNCoreNativeLibrary& operator=(const QuarnVPNCoreNativeLibrary&) = delete;

  // The program's folder joined with `kFileName`.
  static std::string DefaultPath();
  const std::string& path() const { return path_; }

  // The core's answer: "" on success, otherwise its error text.
  tarvex::Result<QString> Setup(const QString& base_dir, const QString& working_dir,
                                const QString& temp_dir, int32_t mode, const QString& listen,
                                const QString& secret, int64_t status_port, bool debug);
  tarvex::Status Cleanup();
  tarvex::Status CloseGrpc(int32_t mode);
  // The credentials JSON text as the core returned it; the outdated-library error when the
  // library does not export the call.
  tarvex::Result<QString> GetGrpcClientCredentials();

 private:
  using SetupFn = char* (*)(const char*, const char*, const char*, int32_t, const char*,
                            const char*, int64_t, uint8_t);
  using VoidFn = void (*)();
  using CloseGrpcFn = void (*)(int32_t);
  using FreeStringFn = void (*)(char*);
  using TextFn = char* (*)();

  tarvex::Status Open();
  // The address of `name`, resolved once and kept.
  tarvex::Result<void*> Resolve(const char* name, void*& slot);
  // Reads and releases a returned text.
  tarvex::Result<QString> TakeText(char* text);

  std::string path_;
  std::mutex mu_;
  void* handle_ = nullptr;
  void* setup_ = nullptr;
  void* cleanup_ = nullptr;
  void* close_grpc_ = nullptr;
  void* free_string_ = nullptr;
  void* credentials_ = nullptr;
};

}  // namespace app::gen
