/*
 * Lets C callers drive the C++ core. Each call copies its C arguments into strings or request
 * records, runs the matching core function and turns the outcome into a malloc'd text. For the
 * calls that report a status, "" means success and other text is the error, which has already been
 * logged. This layer keeps no state between calls, so which modes run and which keys are accepted
 * is held by the core behind it.
 */
#include "core/platform/desktop/exports.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cmd/cmd.h"
#include "core/v2/qcore/core.h"
#include "core/v2/qcore/local_server.h"
#include "core/v2/qcore/mtls.h"
#include "core/v2/qcore/setup.h"
#include "tarvex/log/std_logger.h"

namespace {

// Building a std::string from a null pointer is undefined behaviour, so null is mapped first. The
// core therefore can't tell a null argument from "".
std::string Text(const char* p) { return p != nullptr ? std::string(p) : std::string(); }

// Uses malloc because freeString releases with free. Even "" takes one byte for the terminator, so
// success is a non-null pointer and null means that the allocation failed. A C reader sees the
// text only up to its first zero byte.
char* CText(const std::string& text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// "" on success; else the error's text, written to the engine's standard log first.
char* EmptyOrErrorC(const tarvex::Status& status) {
  if (status.ok()) return CText("");
  tarvex::log::Error(status.error().message());
  return CText(status.error().message());
}

::qcore::StartRequest StartRequestOf(const char* config_path, uint8_t disable_memory_limit) {
  ::qcore::StartRequest request;
  request.set_config_path(Text(config_path));
  request.set_disable_memory_limit(disable_memory_limit != 0);
  request.set_enable_old_command_server(true);
  return request;
}

}  // namespace

extern "C" {

char* setup(const char* baseDir, const char* workingDir, const char* tempDir, int32_t mode,
            const char* listen, const char* secret, int64_t statusPort, uint8_t debug) {
  core::v2::qcore::InstallLocalGrpcServers();
  ::qcore::SetupRequest request;
  request.set_base_path(Text(baseDir));
  request.set_working_dir(Text(workingDir));
  request.set_temp_dir(Text(tempDir));
  request.set_ui_status_port(statusPort);
  request.set_listen(Text(listen));
  request.set_secret(Text(secret));
  request.set_debug(debug != 0);
  request.set_mode(static_cast<::qcore::SetupMode>(mode));
  // A repeated setup of a running mode succeeds at once, as the service method does.
  return EmptyOrErrorC(core::v2::qcore::SetupMethod(request).status);
}

char* start(const char* configPath, uint8_t disableMemoryLimit) {
  auto request = StartRequestOf(configPath, disableMemoryLimit);
  return EmptyOrErrorC(core::v2::qcore::StartService(&request).status);
}

char* stop(void) { return EmptyOrErrorC(core::v2::qcore::Stop().status); }

char* restart(const char* configPath, uint8_t disableMemoryLimit) {
  auto request = StartRequestOf(configPath, disableMemoryLimit);
  return EmptyOrErrorC(core::v2::qcore::Restart(&request).status);
}

char* parseCli(int32_t argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program's name: {"app", "run", "-c"} gives {"run", "-c"}.
  // With argc 0 or 1 the list is empty and argv is not read.
  for (int32_t i = 1; i < argc; ++i) args.push_back(Text(argv[i]));
  // A failing command ends the process inside the call; what comes back is empty.
  auto status = core::cmd::ParseCli(args);
  return CText(status.ok() ? std::string() : status.error().message());
}

char* getGrpcClientCredentials(void) {
  auto json = core::v2::qcore::GetGrpcClientCredentialsJSON();
  // The result is a JSON document, not an error text, so a failure can't be reported in it. The
  // caller gets "" and the cause is only in the log.
  if (!json.ok()) {
    tarvex::log::Error(json.error().message());
    return CText("");
  }
  return CText(*json);
}

char* GetServerPublicKey(void) { return CText(core::v2::qcore::GetGrpcServerPublicKey()); }

char* AddGrpcClientPublicKey(const char* pem) {
  return EmptyOrErrorC(core::v2::qcore::AddGrpcClientPublicKey(Text(pem)));
}

char* StartCoreGrpcServer(const char* listen) {
  // The handle is moved into a heap shared_ptr that nothing deletes, which holds a reference after
  // this call returns. A local one would give it up at the closing brace.
  auto server = core::v2::qcore::StartGrpcServer(Text(listen), "core");
  if (!server.ok()) return EmptyOrErrorC(server.error());
  // Runs until the process ends.
  new std::shared_ptr<core::v2::qcore::LocalGrpcServer>(*std::move(server));
  return CText("");
}

void closeGrpc(int32_t mode) {
  (void)core::v2::qcore::Close(static_cast<::qcore::SetupMode>(mode));
}

void cleanup(void) {}

// free accepts null, so a result whose allocation failed can be passed here like any other.
void freeString(char* p) { std::free(p); }

}  // extern "C"
