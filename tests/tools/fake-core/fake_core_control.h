#pragma once

// A test's handle on a fake core library that a binding has loaded (or will load): the same
// file opened again gives the same instance, whose controls this calls.

#include <dlfcn.h>

#include <filesystem>
#include <memory>
#include <string>

namespace quarn_fake_core {

class FakeCore {
 public:
  explicit FakeCore(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW)) {
    if (!handle_) return;
    set_ = reinterpret_cast<void (*)(const char*, const char*)>(dlsym(handle_, "fakeCoreSet"));
    count_ = reinterpret_cast<int (*)(const char*)>(dlsym(handle_, "fakeCoreCount"));
    get_ = reinterpret_cast<const char* (*)(const char*)>(dlsym(handle_, "fakeCoreGet"));
  }
  // The library stays loaded: the binding under test holds it for the process's life.

  bool ok() const { return set_ && count_ && get_; }
  void Set(const std::string& key, const std::string& value) { set_(key.c_str(), value.c_str()); }
  void Unset(const std::string& key) { set_(key.c_str(), nullptr); }
  int Count(const std::string& name) const { return count_(name.c_str()); }
  // The calls so far, e.g. "getGrpcClientCredentials,setup,closeGrpc(1),cleanup".
  std::string Calls() const { return get_("calls"); }
  // "base|working|temp|mode|listen|secret|status port|debug" of the last setup.
  std::string LastSetup() const { return get_("last_setup"); }
  // The fake's own folder (certificates, the peer's log and default record and script files).
  std::string Dir() const { return get_("dir"); }

 private:
  void* handle_ = nullptr;
  void (*set_)(const char*, const char*) = nullptr;
  int (*count_)(const char*) = nullptr;
  const char* (*get_)(const char*) = nullptr;
};

// A private copy of the fake library at `dir`/libquarnvpn-core.so (a fresh instance whatever
// ran before in this process), recording into `dir`/record.jsonl and scripted by
// `dir`/script.json.
struct FakeCoreCopy {
  FakeCoreCopy(const std::string& original, const std::string& dir)
      : path(dir + "/libquarnvpn-core.so") {
    std::filesystem::copy_file(original, path);
    control = std::make_unique<FakeCore>(path);
    if (!control->ok()) return;
    control->Set("record", dir + "/record.jsonl");
    control->Set("script", dir + "/script.json");
  }
  std::string path;
  std::unique_ptr<FakeCore> control;
};

}  // namespace quarn_fake_core
